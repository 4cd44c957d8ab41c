// The one writer of crash reports, for the failure hook and the signal
// handler alike: it formats into a buffer set aside at start-up, writes the
// prepared file and names it.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "quillmark/crash/crash_hook.hpp"
#include "report_text.hpp"

namespace quillmark::crash {

// What differs between one report and another of the same process.
struct ReportCause {
  std::string_view kind;            // "panic", "signal"
  std::string_view exception_type;  // "rust-panic", "SIGSEGV", ...
  std::optional<std::string_view> location;
  std::span<const FrameText> frames;
};

// Only the first caller in the process may write a report: a fault while a
// report is being made must not start another into the same file.
[[nodiscard]] bool claim_report_writer() noexcept;

// Writes and names one report. Needs prepare_reports() and a claim. Gives the
// report's file name (in a buffer of its own), or nothing. Async-signal-safe.
[[nodiscard]] const char* write_prepared_report(WorkerKind kind, const ReportCause& cause) noexcept;

// Whether prepare_reports has made everything a report needs.
[[nodiscard]] bool reports_prepared() noexcept;

// Seconds since the epoch, 0 for a time before it. Async-signal-safe.
[[nodiscard]] std::uint64_t seconds_now() noexcept;

}  // namespace quillmark::crash
