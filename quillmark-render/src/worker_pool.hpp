// Runs page workers side by side: each gets the whole PDF on its standard
// input while its standard output and standard error are drained, all from
// one thread with poll, so no pipe can fill up and stall a worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "child_limits.hpp"
#include "page_plan.hpp"
#include "quillmark/contract/page_worker_contract.hpp"

namespace quillmark::render {

inline constexpr std::size_t kLongestAnswer = contract::kLongestAnswer;
inline constexpr std::size_t kErrorLimit = 64 * 1024;

struct WorkerCommand {
  std::string worker;  // executable path
  std::string pdfium;  // library path, the worker's first argument
  std::string digest;  // its digest text, the second
  std::chrono::milliseconds time_limit{120'000};  // per worker, from its start
  ChildLimits limits;                             // set in each worker before it starts
};

// The document as the workers get it.
struct WorkerInput {
  std::span<const std::uint8_t> bytes;  // written through a pipe to each worker
  // When set, a regular file with those bytes: each worker gets its own open
  // of it as standard input instead (its own offset), and nothing is copied.
  std::optional<std::string> file;
};

struct WorkerResult {
  std::uint32_t page = 0;
  std::optional<int> exit_code;  // set when the worker exited
  std::optional<int> signal;     // set when a signal ended it
  std::string spawn_error;       // set when it could not be started
  std::string out;               // at most the longest answer a worker can give
  std::string err;               // its first kErrorLimit bytes
  bool too_much_output = false;  // standard output went past that; it was cut off
  bool timed_out = false;        // killed for running past the time limit
};

// Starts a worker for each page `plan` hands out, at most `jobs` at a time,
// and calls `on_done` as each one ends, in the order they end. Fails only when
// waiting on the pipes fails; the workers still running are then killed.
[[nodiscard]] std::expected<void, std::string> run_workers(const WorkerCommand& command, const WorkerInput& input,
                                                           unsigned jobs, PagePlan& plan,
                                                           const std::function<void(WorkerResult)>& on_done);

// The png_bytes a header line declares, read without parsing the JSON; only
// a hint for how much room the answer needs, the answer is checked later.
[[nodiscard]] std::optional<std::size_t> declared_png_bytes(std::string_view header);

}  // namespace quillmark::render
