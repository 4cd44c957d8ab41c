#include "quillmark/core/failure.hpp"

#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace quillmark {
namespace {

std::mutex& slot_mutex() {
  static std::mutex mutex;
  return mutex;
}

FailureHook& slot() {
  static FailureHook hook = default_failure_hook;
  return hook;
}

std::atomic<bool> failing{false};

void write_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void fail_with(FailureRecord record) {
  if (failing.exchange(true)) _exit(kInternalFailureStatus);
  FailureHook hook;
  {
    std::lock_guard lock(slot_mutex());
    hook = slot();
  }
  if (hook) hook(record);
  _exit(kInternalFailureStatus);
}

}  // namespace

void default_failure_hook(const FailureRecord& record) {
  std::string text = "quillmark-page-worker: internal failure";
  if (record.location) {
    text += " at " + record.location->file + ":" + std::to_string(record.location->line) + ":" +
            std::to_string(record.location->column);
  }
  text += ": " + record.message + "\n";
  write_stderr(text);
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
