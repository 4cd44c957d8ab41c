// A file written whole: the bytes go to a new file beside the target, which
// is renamed onto it only once every byte is written and the file closed.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "quillmark/encode/encode.hpp"

namespace quillmark::encode {
namespace {

std::atomic<std::uint64_t> next_temporary{0};

WriteFailure failed(const std::filesystem::path& path, int error, std::string_view what) {
  return WriteFailure{path, error, std::string(what) + " " + path.string() + ": " + std::strerror(error)};
}

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  // Closes now, for close's own answer (a deferred write failing, on some
  // file systems).
  int close() noexcept {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// Removes the temporary file unless told it was renamed.
class Temporary {
 public:
  explicit Temporary(std::filesystem::path path) : path_(std::move(path)) {}
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    if (!renamed_) ::unlink(path_.c_str());
  }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  void renamed() noexcept { renamed_ = true; }

 private:
  std::filesystem::path path_;
  bool renamed_ = false;
};

std::expected<void, WriteFailure> write_whole(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // A dot file in the same folder, so the rename stays in one file system
  // and listings of the folder pass over it.
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = path;
    temporary.replace_filename("." + path.filename().string() + ".partial-" + std::to_string(::getpid()) + "-" +
                               std::to_string(next_temporary.fetch_add(1, std::memory_order_relaxed)));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return std::unexpected(failed(path, errno, "cannot create a file beside"));
  }
  if (fd < 0) return std::unexpected(failed(path, EEXIST, "cannot create a file beside"));
  Fd file(fd);
  Temporary removed_unless_renamed(temporary);
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failed(path, errno, "cannot write"));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  if (file.close() != 0 && errno != EINTR) return std::unexpected(failed(path, errno, "cannot write"));
  if (::rename(temporary.c_str(), path.c_str()) != 0) return std::unexpected(failed(path, errno, "cannot rename onto"));
  removed_unless_renamed.renamed();
  return {};
}

}  // namespace

std::expected<void, WriteFailure> write_file_whole(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes) {
  if (path.filename().empty()) return std::unexpected(failed(path, EISDIR, "cannot write"));
  try {
    return write_whole(path, bytes);
  } catch (const std::bad_alloc&) {
    return std::unexpected(WriteFailure{path, ENOMEM, "cannot write " + path.string() + ": out of memory"});
  }
}

}  // namespace quillmark::encode
