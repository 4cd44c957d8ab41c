// macOS has no unnamed file: the report is written under a scratch name made
// before confinement, linked to its real name when whole, and the scratch
// name removed. The profile lets the confined job make report names and
// remove that one scratch name; a worker killed outright leaves it behind.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "paths.hpp"
#include "report_file.hpp"

namespace quillmark::crash {
namespace {

// Search-only where the system has it, so that a kept descriptor of the
// folder cannot list it; the sandbox checks a listing only at open.
#ifdef O_SEARCH
constexpr int kFolderAccess = O_SEARCH;
#else
constexpr int kFolderAccess = O_RDONLY;
#endif

}  // namespace

std::optional<ReportFile> ReportFile::create(const std::string& crash_dir) {
  UniqueFd dir(::open(crash_dir.c_str(), kFolderAccess | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::nullopt;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    char name[48];
    std::snprintf(name, sizeof name, ".report-%ld-%u", static_cast<long>(::getpid()), attempt);
    UniqueFd file(::openat(dir.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file.valid()) return ReportFile(std::move(dir), std::move(file), name, join_path(crash_dir, name));
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

ReportFile::Named ReportFile::name_as(const char* name) const noexcept {
  if (::linkat(dir_.get(), scratch_name_.c_str(), dir_.get(), name, 0) == 0) return Named::Done;
  return errno == EEXIST ? Named::Taken : Named::Failed;
}

void ReportFile::discard() const noexcept {
  if (!scratch_name_.empty()) (void)::unlinkat(dir_.get(), scratch_name_.c_str(), 0);
}

}  // namespace quillmark::crash
