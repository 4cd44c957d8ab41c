// The crash hook: on an internal failure it leaves a JSON crash report under
// $HOME/.quillmark/diagnostics/crashes/. The report's bytes come from pure
// functions of its inputs, so they can be checked exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmark/core/failure.hpp"
#include "quillmark/crash/frames.hpp"

namespace quillmark::crash {

// Names the worker process in crash reports.
enum class WorkerKind : std::uint8_t { EngineWorker = 0, PdfWorker = 1, PageWorker = 2 };

// "engine-worker", "pdf-worker" or "page-worker".
[[nodiscard]] std::string_view worker_kind_text(WorkerKind kind) noexcept;

// Sets the crash hook as the process's failure hook. With `replace_previous`
// false the hook in place stays chained and runs first; with true it is
// destroyed.
void install(WorkerKind kind, bool replace_previous);

// $HOME/.quillmark/diagnostics, where the hook keeps the install identity and
// its reports (in crashes/); nothing unless HOME makes it an absolute path.
[[nodiscard]] std::optional<std::string> diagnostics_directory();

// Makes the crash folder as the hook does when it reports, for a process that
// cannot make it later; the diagnostics folder, or nothing when it failed.
[[nodiscard]] std::optional<std::string> make_crash_directory();

// A UTC instant in the proleptic Gregorian calendar.
struct UtcFields {
  std::uint64_t year = 1970;
  std::uint32_t month = 1;
  std::uint32_t day = 1;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
  friend bool operator==(const UtcFields&, const UtcFields&) = default;
};

// Seconds since 1970-01-01T00:00:00Z as calendar fields.
[[nodiscard]] UtcFields utc_fields(std::uint64_t seconds) noexcept;

// "2025-01-02T03:04:05Z"; the year has at least four digits.
[[nodiscard]] std::string timestamp_utc(const UtcFields& time);

// "crash-20250102T030405Z-page-worker.json"; a `copy` above 1, for a name
// already taken, goes before ".json": "crash-20250102T030405Z-page-worker-2.json".
[[nodiscard]] std::string report_file_name(const UtcFields& time, WorkerKind kind, unsigned copy = 1);

// "path:line" with backslashes turned into slashes; nothing for an absolute
// path. The column is not reported.
[[nodiscard]] std::optional<std::string> report_location(const FailureLocation& location);

// One crash report, members in the order of the file's keys.
struct CrashFile {
  std::uint32_t schema_version = 1;
  std::string timestamp_utc;
  std::string install_id;
  std::string os;
  std::string app_version = "0.1.0";
  std::string runtime;
  std::string kind = "panic";
  std::string exception_type = "rust-panic";
  std::optional<std::string> location;  // left out of the file when absent
  std::vector<Frame> frames;
};

// The report as JSON indented by two spaces, LF line ends, no final newline.
[[nodiscard]] std::string report_json(const CrashFile& file);

}  // namespace quillmark::crash
