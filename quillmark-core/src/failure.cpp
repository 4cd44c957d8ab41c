#include "quillmark/core/failure.hpp"

#include <unistd.h>

#include <cerrno>

#include <exception>
#include <mutex>
#include <utility>

namespace quillmark {
namespace {

std::mutex& slot_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& program_name() {
  static std::string name;
  return name;
}

FailureHook& slot() {
  static FailureHook hook = default_failure_hook;
  return hook;
}

// Set on a thread while it runs the hook: a failure inside the hook must not
// run it again.
thread_local bool in_failure = false;

// Held from the first failure until the process ends: a second failing thread
// waits here instead of cutting the first one's hook short.
std::mutex& failure_mutex() {
  static std::mutex mutex;
  return mutex;
}

void write_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void fail_with(const FailureRecord& record) {
  if (in_failure) _exit(kInternalFailureStatus);
  in_failure = true;
  failure_mutex().lock();
  FailureHook hook;
  {
    std::lock_guard lock(slot_mutex());
    hook = slot();
  }
  try {
    if (hook) hook(record);
  } catch (...) {
    // The process ends the same way whatever the hook did.
  }
  _exit(kInternalFailureStatus);
}

}  // namespace

void default_failure_hook(const FailureRecord& record) {
  std::string text;
  {
    std::lock_guard lock(slot_mutex());
    if (!program_name().empty()) text = program_name() + ": ";
  }
  text += "internal failure";
  if (record.location) {
    text += " at " + record.location->file + ":" + std::to_string(record.location->line) + ":" +
            std::to_string(record.location->column);
  }
  text += ": " + record.message + "\n";
  write_stderr(text);
}

void set_program_name(std::string_view name) {
  std::lock_guard lock(slot_mutex());
  program_name() = name;
}

FailureHook take_failure_hook() {
  std::lock_guard lock(slot_mutex());
  return std::exchange(slot(), FailureHook(default_failure_hook));
}

void set_failure_hook(FailureHook hook) {
  FailureHook replaced;
  {
    std::lock_guard lock(slot_mutex());
    replaced = std::exchange(slot(), std::move(hook));
  }
}

void internal_failure(std::string_view message, std::source_location where) {
  fail_with(FailureRecord{std::string(message),
                          FailureLocation{where.file_name(), where.line(), where.column()}});
}

void route_terminate_to_failure_hook() {
  std::set_terminate([] {
    std::string message = "uncaught exception";
    if (auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        message += ": ";
        message += e.what();
      } catch (...) {
      }
    }
    fail_with(FailureRecord{std::move(message), std::nullopt});
  });
}

}  // namespace quillmark
