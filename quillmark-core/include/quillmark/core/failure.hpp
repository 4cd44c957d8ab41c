// The process-wide failure hook: what runs when the worker's own code meets a
// broken invariant, before the process ends with status 101.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "quillmark/contract/page_worker_contract.hpp"

namespace quillmark {

inline constexpr int kInternalFailureStatus = contract::kInternalFailure;

struct FailureLocation {
  std::string file;  // as the compiler recorded it: relative to the repository
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct FailureRecord {
  std::string message;
  std::optional<FailureLocation> location;  // absent for an escaped exception
};

using FailureHook = std::function<void(const FailureRecord&)>;

// Writes one line to standard error: the program's name when one was set,
// the location and the message.
void default_failure_hook(const FailureRecord& record);

// The name the default hook puts first; set once at start-up.
void set_program_name(std::string_view name);

// Removes the hook in place and returns it; the default hook takes its place.
[[nodiscard]] FailureHook take_failure_hook();

// Replaces the hook in place; the replaced hook is destroyed.
void set_failure_hook(FailureHook hook);

// Runs the hook once on this thread, then ends the process with status 101.
// A failure inside the hook ends the process at once, with the same status.
[[noreturn]] void internal_failure(std::string_view message,
                                   std::source_location where = std::source_location::current());

// Sends an exception that escapes (std::terminate) down the same path,
// without a location.
void route_terminate_to_failure_hook();

}  // namespace quillmark
