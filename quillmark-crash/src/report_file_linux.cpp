// An unnamed file (O_TMPFILE) in the crash folder. Linking it into place needs
// only the right to make a file there: the confined job keeps no right to
// write, truncate, rename or remove any file by its path. The folder is held
// with O_PATH: a base for openat and linkat that cannot be listed, since
// Landlock does not look at a descriptor opened before confinement.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "report_file.hpp"
#include "report_text.hpp"

namespace quillmark::crash {

std::optional<ReportFile> ReportFile::create(const std::string& crash_dir) {
  UniqueFd dir(::open(crash_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::nullopt;
  // Kept above the standard streams' numbers like every descriptor opened
  // after them; mode 0666 less the umask, as a report has always had.
  UniqueFd file(::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (!file.valid()) return std::nullopt;
  return ReportFile(std::move(dir), std::move(file), "", "");
}

ReportFile::Named ReportFile::name_as(const char* name) const noexcept {
  // The form open(2) documents for linking an O_TMPFILE without privilege.
  char path_buffer[32];
  ReportText path(path_buffer);
  path.append("/proc/self/fd/");
  path.append_decimal(static_cast<std::uint64_t>(file_.get()));
  int done = ::linkat(AT_FDCWD, path.c_str(), dir_.get(), name, AT_SYMLINK_FOLLOW);
  // Without /proc: the descriptor itself, which older kernels grant only to
  // a process with CAP_DAC_READ_SEARCH.
  if (done != 0 && errno == ENOENT) done = ::linkat(file_.get(), "", dir_.get(), name, AT_EMPTY_PATH);
  if (done == 0) return Named::Done;
  return errno == EEXIST ? Named::Taken : Named::Failed;
}

void ReportFile::discard() const noexcept {}

}  // namespace quillmark::crash
