#include "reporter.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "paths.hpp"
#include "quillmark/contract/diagnostics_contract.hpp"
#include "quillmark/crash/install_id.hpp"
#include "quillmark/crash/os_version.hpp"
#include "quillmark/crash/prepared_reports.hpp"
#include "report_file.hpp"

namespace quillmark::crash {
namespace {

struct Prepared {
  PreparedReports paths;
  std::string install_id;
  std::string os;
  ReportFile file;
};

// Made once and kept until the process ends, so that a handler never sees
// it go.
constinit std::atomic<const Prepared*> prepared{nullptr};
constinit std::atomic<bool> claimed{false};

// Far more than a report of 64 frames needs: file names are at most 255
// bytes, each escaping to at most 6.
constexpr std::size_t kReportBufferSize = 256 * 1024;
constinit char report_buffer[kReportBufferSize] = {};
constinit char name_buffer[128] = {};

// Far more than can fail in one second; a bound all the same.
constexpr unsigned kMaxCopies = 10'000;

bool write_all_to(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A process that ends without a crash leaves no scratch name behind.
void discard_at_exit() {
  if (const Prepared* ready = prepared.load(std::memory_order_acquire)) ready->file.discard();
}

}  // namespace

std::optional<PreparedReports> prepare_reports() {
  if (const Prepared* done = prepared.load(std::memory_order_acquire)) return done->paths;
  auto diagnostics = make_crash_directory();
  if (!diagnostics.has_value()) return std::nullopt;
  auto install_id = load_install_id(*diagnostics);
  if (!install_id.has_value()) return std::nullopt;
  const std::string crash_dir = join_path(*diagnostics, std::string(contract::kCrashesFolder));
  auto file = ReportFile::create(crash_dir);
  if (!file.has_value()) return std::nullopt;
  PreparedReports paths{.crash_dir = crash_dir, .scratch_file = file->scratch_path()};
  const auto* made = new Prepared{.paths = paths, .install_id = std::move(*install_id), .os = os_text(),
                                  .file = std::move(*file)};
  prepared.store(made, std::memory_order_release);
  describe_loaded_images();
  if (!paths.scratch_file.empty()) std::atexit(discard_at_exit);
  return paths;
}

bool reports_prepared() noexcept { return prepared.load(std::memory_order_acquire) != nullptr; }

bool claim_report_writer() noexcept { return !claimed.exchange(true); }

std::uint64_t seconds_now() noexcept {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec);
}

const char* write_prepared_report(WorkerKind kind, const ReportCause& cause) noexcept {
  const Prepared* ready = prepared.load(std::memory_order_acquire);
  if (ready == nullptr) return nullptr;
  // One instant names the file and stamps the report.
  const UtcFields now = utc_fields(seconds_now());
  char timestamp_buffer[48];
  ReportText timestamp(timestamp_buffer);
  format_timestamp(timestamp, now);
  ReportText text(report_buffer);
  format_report(text, ReportFields{.timestamp_utc = timestamp.view(),
                                   .install_id = ready->install_id,
                                   .os = ready->os,
                                   .runtime = worker_kind_text(kind),
                                   .kind = cause.kind,
                                   .exception_type = cause.exception_type,
                                   .location = cause.location,
                                   .frames = cause.frames});
  if (text.overflowed() || !write_all_to(ready->file.fd(), text.view())) {
    ready->file.discard();
    return nullptr;
  }
  // A name already taken (by a worker failing in the same second) is left
  // alone: the report takes the first free copy number instead.
  for (unsigned copy = 1; copy <= kMaxCopies; ++copy) {
    ReportText name(name_buffer);
    format_report_file_name(name, now, kind, copy);
    const char* name_text = name.c_str();
    if (name.overflowed()) break;
    const ReportFile::Named named = ready->file.name_as(name_text);
    if (named == ReportFile::Named::Taken) continue;
    ready->file.discard();
    return named == ReportFile::Named::Done ? name_text : nullptr;
  }
  ready->file.discard();
  return nullptr;
}

}  // namespace quillmark::crash
