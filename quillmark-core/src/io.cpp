#include "quillmark/core/io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace quillmark {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) {
    // The descriptor is gone after close() whatever it reports.
    (void)::close(fd_);
    fd_ = -1;
  }
}

namespace {

// A descriptor the parent made non-blocking stays so (the flag belongs to the
// open file, which the parent shares): it is waited on until it is ready.
// False when waiting fails; the caller then reports its own call's error.
bool wait_until_ready(int fd, short events) noexcept {
  pollfd entry{.fd = fd, .events = events, .revents = 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, -1);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool would_block(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

std::expected<std::size_t, IoError> FdReader::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    const int error = errno;
    if (!would_block(error) || !wait_until_ready(fd_.get(), POLLIN)) {
      return std::unexpected(IoError::from_errno(error));
    }
  }
}

std::expected<std::size_t, IoError> FdWriter::write(std::span<const std::uint8_t> bytes) {
  for (;;) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    const int error = errno;
    if (!would_block(error) || !wait_until_ready(fd_.get(), POLLOUT)) {
      return std::unexpected(IoError::from_errno(error));
    }
  }
}

std::expected<void, IoError> FdWriter::flush() { return {}; }

std::expected<Bytes, IoError> read_capped(ByteReader& reader, std::size_t cap) {
  // Read into pieces that double and are never zeroed nor moved, then copied
  // once into a buffer of the size read: zeroing and moving a growing buffer
  // (and faulting in each new one) cost more than the reads.
  constexpr std::size_t kFirstPiece = 64 * 1024;
  struct Piece {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
  };
  std::vector<Piece> pieces;
  std::size_t filled = 0;
  std::size_t room = 0;  // left in the last piece
  while (filled < cap) {
    if (room == 0) {
      const std::size_t size = std::min(cap - filled, pieces.empty() ? kFirstPiece : 2 * pieces.back().size);
      pieces.push_back({std::make_unique_for_overwrite<std::uint8_t[]>(size), size});
      room = size;
    }
    Piece& last = pieces.back();
    auto got = reader.read(std::span(last.bytes.get() + (last.size - room), room));
    if (!got.has_value()) {
      if (got.error().interrupted()) continue;
      return std::unexpected(std::move(got.error()));
    }
    if (*got == 0) break;
    filled += *got;
    room -= *got;
  }
  Bytes buffer;
  buffer.reserve(filled);
  for (const Piece& piece : pieces) {
    const std::size_t used = std::min(piece.size, filled - buffer.size());
    buffer.insert(buffer.end(), piece.bytes.get(), piece.bytes.get() + used);
  }
  return buffer;
}

std::expected<Bytes, IoError> read_whole_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
  // The size is only a hint: one read past it confirms the end.
  struct stat info {};
  std::size_t expected = 0;
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    expected = static_cast<std::size_t>(info.st_size);
  }
  Bytes bytes(expected + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

std::expected<void, IoError> write_whole_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
  FdWriter writer(std::move(fd));
  return write_all(writer, bytes);
}

std::expected<void, IoError> write_all(ByteWriter& writer, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto wrote = writer.write(bytes);
    if (!wrote.has_value()) {
      if (wrote.error().interrupted()) continue;
      return std::unexpected(std::move(wrote.error()));
    }
    if (*wrote == 0) return std::unexpected(IoError::write_zero());
    bytes = bytes.subspan(std::min(*wrote, bytes.size()));
  }
  return {};
}

}  // namespace quillmark
