/*
 * Writes bytes under a fresh name in the target folder, then publishes the finished file by a
 * second hard link or by a rename; a temporary name still held is unlinked when its owner goes.
 */
#include "whole_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "paths.hpp"
#include "quillmark/core/io.hpp"

namespace quillmark::crash {

std::optional<TempFile> TempFile::write(const std::string& dir, std::string_view bytes) {
  // The process id keeps concurrent writers apart; the counter steps over
  // what a dead process of the same id left behind.
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    char name[48];
    std::snprintf(name, sizeof name, ".tmp-%ld-%u", static_cast<long>(::getpid()), attempt);
    std::string path = join_path(dir, name);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    // The owner exists before the first byte is written, so a failed write returns through its
    // destructor, which unlinks the partial file.
    TempFile file(std::move(path));
    FdWriter writer(std::move(fd));
    if (!write_all(writer, byte_view(bytes)).has_value()) return std::nullopt;
    return file;
  }
  return std::nullopt;
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

TempFile::Placed TempFile::link_to(const std::string& path) const {
  // A link leaves the temporary name beside the new one; the destructor later removes only the
  // temporary one.
  if (::link(path_.c_str(), path.c_str()) == 0) return Placed::Done;
  return errno == EEXIST ? Placed::Taken : Placed::Failed;
}

bool TempFile::replace(const std::string& path) {
  if (::rename(path_.c_str(), path.c_str()) != 0) return false;
  path_.clear();
  return true;
}

}  // namespace quillmark::crash
