// The one line every worker writes to standard error when a signal ends it:
//   quillmark-page-worker: killed by SIGSEGV; crash report crash-20250102T030405Z-page-worker.json
//   quillmark-page-worker: killed by SIGSEGV; no crash report
// A process taken over by a hostile document could write anything there, so
// a parent takes from it only a bare report name of the worker's own form,
// and then only if that file exists in the crash folder
// ($HOME/.quillmark/diagnostics/crashes/). Pure functions, for any parent.
#pragma once

#include <optional>
#include <string_view>

namespace quillmark::contract {

struct SignalCrashLine {
  std::string_view program;  // "quillmark-page-worker"
  std::string_view signal;   // "SIGSEGV"
  std::string_view report;   // a bare crash report name; empty for "no crash report"
};

namespace detail {
constexpr bool all_digits(std::string_view text) noexcept {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}
}  // namespace detail

// "crash-", eight or more digits, "T", six digits, "Z-", a worker kind
// ("engine-worker", "pdf-worker", "page-worker"), optionally "-" and a copy
// number from 2 on, then ".json": a file name with no folder in it.
constexpr bool is_crash_report_name(std::string_view name) noexcept {
  constexpr std::string_view kPrefix = "crash-";
  constexpr std::string_view kSuffix = ".json";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  name.remove_prefix(kPrefix.size());
  name.remove_suffix(kSuffix.size());
  const std::size_t t = name.find('T');
  if (t == std::string_view::npos || t < 8 || !detail::all_digits(name.substr(0, t))) return false;
  name.remove_prefix(t + 1);
  if (name.size() < 8 || !detail::all_digits(name.substr(0, 6)) || name.substr(6, 2) != "Z-") return false;
  name.remove_prefix(8);
  for (const std::string_view kind : {"engine-worker", "pdf-worker", "page-worker"}) {
    if (!name.starts_with(kind)) continue;
    const std::string_view copy = name.substr(kind.size());
    if (copy.empty()) return true;
    return copy.size() >= 2 && copy[0] == '-' && copy[1] != '0' && detail::all_digits(copy.substr(1)) &&
           copy != "-1";
  }
  return false;
}

// The signal crash line among `standard_error`'s lines: the last one of the
// form above whose program is a worker's and whose report, if any, passes
// is_crash_report_name. Nothing when there is none.
constexpr std::optional<SignalCrashLine> find_signal_crash_line(std::string_view standard_error) noexcept {
  std::optional<SignalCrashLine> found;
  while (!standard_error.empty()) {
    const std::size_t end = standard_error.find('\n');
    const std::string_view line = standard_error.substr(0, end);
    standard_error.remove_prefix(end == std::string_view::npos ? standard_error.size() : end + 1);

    constexpr std::string_view kKilledBy = ": killed by ";
    const std::size_t colon = line.find(kKilledBy);
    if (colon == std::string_view::npos) continue;
    const std::string_view program = line.substr(0, colon);
    if (program != "quillmark-page-worker" && program != "quillmark-pdf-worker" &&
        program != "quillmark-engine-worker") {
      continue;
    }
    const std::string_view rest = line.substr(colon + kKilledBy.size());
    const std::size_t semicolon = rest.find("; ");
    if (semicolon == std::string_view::npos) continue;
    const std::string_view signal = rest.substr(0, semicolon);
    if (signal.size() < 4 || !signal.starts_with("SIG")) continue;
    const std::string_view tail = rest.substr(semicolon + 2);
    constexpr std::string_view kReport = "crash report ";
    if (tail == "no crash report") {
      found = SignalCrashLine{program, signal, {}};
    } else if (tail.starts_with(kReport) && is_crash_report_name(tail.substr(kReport.size()))) {
      found = SignalCrashLine{program, signal, tail.substr(kReport.size())};
    }
  }
  return found;
}

}  // namespace quillmark::contract
