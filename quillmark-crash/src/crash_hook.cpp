#include "quillmark/crash/crash_hook.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "paths.hpp"
#include "quillmark/contract/diagnostics_contract.hpp"
#include "quillmark/core/json_text.hpp"
#include "quillmark/core/utf8.hpp"
#include "quillmark/crash/install_id.hpp"
#include "quillmark/crash/os_version.hpp"
#include "whole_file.hpp"

namespace quillmark::crash {
namespace {

std::string two_digits(std::uint32_t value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02u", static_cast<unsigned>(value % 100));
  return text;
}

std::string year_text(std::uint64_t year) {
  std::string text = std::to_string(year);
  if (text.size() < 4) text.insert(0, 4 - text.size(), '0');
  return text;
}

// Members of one object, each on its own line at `depth`.
class JsonObject {
 public:
  JsonObject(std::string& out, int depth) : out_(out), depth_(depth) { out_ += '{'; }
  void key(std::string_view name) {
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    out_.append(static_cast<std::size_t>(2 * depth_ + 2), ' ');
    append_json_string(out_, name);
    out_ += ": ";
  }
  void string(std::string_view name, std::string_view value) {
    key(name);
    append_json_string(out_, value);
  }
  void close() {
    if (!first_) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(2 * depth_), ' ');
    }
    out_ += '}';
  }

 private:
  std::string& out_;
  int depth_;
  bool first_ = true;
};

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
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (!prefix.ends_with('/') && !make_directory(prefix)) return false;
    if (end == std::string::npos) return true;
  }
}

// Far more than can fail in one second; a bound all the same.
constexpr unsigned kMaxCopies = 10'000;

std::uint64_t seconds_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Each obstacle abandons the report without a word.
void write_report(WorkerKind kind, const FailureRecord& record) {
  const auto diagnostics = diagnostics_directory();
  if (!diagnostics.has_value()) return;
  const std::string& diagnostics_dir = *diagnostics;
  const std::string crash_dir = join_path(diagnostics_dir, std::string(contract::kCrashesFolder));
  if (!make_directories(crash_dir)) return;

  // One instant names the file and stamps the report.
  const UtcFields now = utc_fields(seconds_now());
  auto install_id = load_install_id(diagnostics_dir);
  if (!install_id.has_value()) return;

  CrashFile file;
  file.timestamp_utc = timestamp_utc(now);
  file.install_id = std::move(*install_id);
  file.os = os_text();
  file.runtime = worker_kind_text(kind);
  if (record.location.has_value()) file.location = report_location(*record.location);
  file.frames = frames();

  // Written aside and linked into place whole. A name already taken (by a
  // worker failing in the same second) is left alone: the report takes the
  // first free copy number instead.
  const auto temp = TempFile::write(crash_dir, report_json(file));
  if (!temp.has_value()) return;
  for (unsigned copy = 1; copy <= kMaxCopies; ++copy) {
    if (temp->link_to(join_path(crash_dir, report_file_name(now, kind, copy))) != TempFile::Placed::Taken) return;
  }
}

// Owned by the failure hook slot from install() until the process ends.
struct CrashHook {
  FailureHook previous;  // may be empty
  WorkerKind kind;

  void operator()(const FailureRecord& record) const {
    // The hook never fails: nothing thrown below may leave it.
    try {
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
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  return UtcFields{.year = yoe + 400 * era + (month <= 2 ? 1 : 0),
                   .month = static_cast<std::uint32_t>(month),
                   .day = static_cast<std::uint32_t>(day),
                   .hour = static_cast<std::uint32_t>(secs / 3600),
                   .minute = static_cast<std::uint32_t>(secs / 60 % 60),
                   .second = static_cast<std::uint32_t>(secs % 60)};
}

std::string timestamp_utc(const UtcFields& t) {
  return year_text(t.year) + "-" + two_digits(t.month) + "-" + two_digits(t.day) + "T" + two_digits(t.hour) +
         ":" + two_digits(t.minute) + ":" + two_digits(t.second) + "Z";
}

std::string report_file_name(const UtcFields& t, WorkerKind kind, unsigned copy) {
  return "crash-" + year_text(t.year) + two_digits(t.month) + two_digits(t.day) + "T" + two_digits(t.hour) +
         two_digits(t.minute) + two_digits(t.second) + "Z-" + std::string(worker_kind_text(kind)) +
         (copy > 1 ? "-" + std::to_string(copy) : "") + ".json";
}

std::optional<std::string> report_location(const FailureLocation& location) {
  if (location.file.starts_with('/')) return std::nullopt;
  std::string path = utf8_lossy(location.file);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path + ":" + std::to_string(location.line);
}

std::string report_json(const CrashFile& file) {
  std::string out;
  JsonObject report(out, 0);
  report.key("schema_version");
  out += std::to_string(file.schema_version);
  report.string("timestamp_utc", file.timestamp_utc);
  report.string("install_id", file.install_id);
  report.string("os", file.os);
  report.string("app_version", file.app_version);
  report.string("runtime", file.runtime);
  report.string("kind", file.kind);
  report.string("exception_type", file.exception_type);
  if (file.location.has_value()) report.string("location", *file.location);
  report.key("frames");
  if (file.frames.empty()) {
    out += "[]";
  } else {
    out += '[';
    for (std::size_t i = 0; i < file.frames.size(); ++i) {
      out += i == 0 ? "\n" : ",\n";
      out += "    ";
      const Frame& frame = file.frames[i];
      JsonObject entry(out, 2);
      entry.string("image", frame.image);
      if (frame.uuid.has_value()) entry.string("uuid", *frame.uuid);
      entry.string("offset", frame.offset);
      entry.close();
    }
    out += "\n  ]";
  }
  report.close();
  return out;
}

}  // namespace quillmark::crash
