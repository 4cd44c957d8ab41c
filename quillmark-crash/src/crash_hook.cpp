/*
 * Turns an internal failure into a crash report and supplies the text that goes into it. install
 * puts a CrashHook in the failure hook slot; on a failure it runs any chained hook, then
 * write_report, which makes sure reports are prepared, claims the writer, walks the stack and
 * passes views of the collected text to write_prepared_report. The calendar, location and JSON
 * functions work from their arguments alone, without reading the clock or the system.
 */
#include "quillmark/crash/crash_hook.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "paths.hpp"
#include "quillmark/contract/diagnostics_contract.hpp"
#include "quillmark/core/utf8.hpp"
#include "quillmark/crash/prepared_reports.hpp"
#include "reporter.hpp"

namespace quillmark::crash {
namespace {

// Creates `path` and its missing ancestors; an existing directory is fine,
// anything else in its place is not.
bool make_directory(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  // Another process may have made it meanwhile.
  return errno == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool make_directories(const std::string& path) {
  // Starting at 1 keeps the root slash from counting as an end. "/a/b" gives "/a", then "/a/b" in
  // the last round, where end is npos and substr takes the whole path.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (!prefix.ends_with('/') && !make_directory(prefix)) return false;
    if (end == std::string::npos) return true;
  }
}

// Each obstacle abandons the report without a word. A worker has prepared
// everything before confinement; any other process prepares it here.
void write_report(WorkerKind kind, const FailureRecord& record) {
  // The claim comes before the stack walk, so a caller that is refused does no further work.
  if (!prepare_reports().has_value() || !claim_report_writer()) return;
  const std::vector<Frame> walked = frames();
  std::vector<FrameText> texts;
  texts.reserve(walked.size());
  // These are views into `walked`, which has to live until the write below returns; a missing UUID
  // becomes an empty view.
  for (const Frame& frame : walked) texts.push_back({frame.image, frame.uuid ? std::string_view(*frame.uuid) : std::string_view(), frame.offset});
  std::optional<std::string> location;
  if (record.location.has_value()) location = report_location(*record.location);
  (void)write_prepared_report(
      kind, ReportCause{.kind = "panic",
                        .exception_type = "rust-panic",
                        .location = location.has_value() ? std::optional<std::string_view>(*location) : std::nullopt,
                        .frames = texts});
}

// Owned by the failure hook slot from install() until the process ends.
struct CrashHook {
  FailureHook previous;  // may be empty
  WorkerKind kind;

  void operator()(const FailureRecord& record) const {
    // The hook never fails: nothing thrown below may leave it.
    try {
      // Has a try block of its own, so that a chained hook that throws does not cost the report.
      if (previous) previous(record);
    } catch (...) {
    }
    try {
      write_report(kind, record);
    } catch (...) {
    }
  }
};

}  // namespace

std::string_view worker_kind_text(WorkerKind kind) noexcept {
  switch (kind) {
    case WorkerKind::EngineWorker: return "engine-worker";
    case WorkerKind::PdfWorker: return "pdf-worker";
    case WorkerKind::PageWorker: return "page-worker";
  }
  return "unknown-worker";
}

std::optional<std::string> diagnostics_directory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  const std::string diagnostics = join_path(home, std::string(contract::kDiagnosticsFolder));
  if (!diagnostics.starts_with('/')) return std::nullopt;
  return diagnostics;
}

std::optional<std::string> make_crash_directory() {
  auto diagnostics = diagnostics_directory();
  if (!diagnostics.has_value() || !make_directories(join_path(*diagnostics, std::string(contract::kCrashesFolder)))) return std::nullopt;
  return diagnostics;
}

void install(WorkerKind kind, bool replace_previous) {
  FailureHook previous;
  if (!replace_previous) previous = take_failure_hook();
  set_failure_hook(CrashHook{std::move(previous), kind});
}

UtcFields utc_fields(std::uint64_t seconds) noexcept {
  const std::uint64_t days = seconds / 86400;
  const std::uint64_t secs = seconds % 86400;
  // Days are counted from 0000-03-01, so that a leap day ends each year.
  const std::uint64_t z = days + 719468;
  // An era is 400 years or 146097 days, after which the leap years repeat. For 2025-01-02, days is
  // 20090, z 739558, era 5 and doe 9073.
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  // The corrections remove the leap days already passed, leaving 365 per year: (9073 - 6 + 0 - 0)
  // / 365 = 24. doy, the day counted from 1 March, is then 9073 - (8760 + 6 - 0) = 307.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Counts months from March as 0; the five months from March have 153 days. Here mp is 1537 / 153
  // = 10, so month is 1 and day is 307 - 306 + 1 = 2.
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the year that began in March, so they add one: 24 + 2000 + 1 =
  // 2025.
  return UtcFields{.year = yoe + 400 * era + (month <= 2 ? 1 : 0),
                   .month = static_cast<std::uint32_t>(month),
                   .day = static_cast<std::uint32_t>(day),
                   .hour = static_cast<std::uint32_t>(secs / 3600),
                   .minute = static_cast<std::uint32_t>(secs / 60 % 60),
                   .second = static_cast<std::uint32_t>(secs % 60)};
}

std::string timestamp_utc(const UtcFields& t) {
  char buffer[48];
  ReportText text(buffer);
  format_timestamp(text, t);
  return std::string(text.view());
}

std::string report_file_name(const UtcFields& t, WorkerKind kind, unsigned copy) {
  char buffer[96];
  ReportText text(buffer);
  format_report_file_name(text, t, kind, copy);
  return std::string(text.view());
}

std::optional<std::string> report_location(const FailureLocation& location) {
  if (location.file.starts_with('/')) return std::nullopt;
  std::string path = utf8_lossy(location.file);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path + ":" + std::to_string(location.line);
}

std::string report_json(const CrashFile& file) {
  std::vector<FrameText> texts;
  texts.reserve(file.frames.size());
  for (const Frame& frame : file.frames) texts.push_back({frame.image, frame.uuid ? std::string_view(*frame.uuid) : std::string_view(), frame.offset});
  const ReportFields fields{.schema_version = file.schema_version,
                      .timestamp_utc = file.timestamp_utc,
                      .install_id = file.install_id,
                      .os = file.os,
                      .runtime = file.runtime,
                      .kind = file.kind,
                      .exception_type = file.exception_type,
                      .location = file.location.has_value() ? std::optional<std::string_view>(*file.location)
                                                            : std::nullopt,
                      .frames = texts};
  // ReportText writes into storage it is given, so the string starts at the upper bound and is cut
  // to the length written.
  std::string out(report_length_bound(fields), '\0');
  ReportText text(out);
  format_report(text, fields);
  out.resize(text.view().size());
  return out;
}

}  // namespace quillmark::crash
