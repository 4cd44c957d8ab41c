#include "quillmark/core/digest.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "blake3.h"
#include "quillmark/core/hex.hpp"
#include "quillmark/core/io.hpp"

namespace quillmark {

namespace {

std::string finish(blake3_hasher& hasher) {
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());

  std::string text;
  text.reserve(2 * digest.size());
  append_hex(text, digest);
  return text;
}

// Unmaps a mapping of `size` bytes.
struct Unmap {
  std::size_t size;
  void operator()(void* address) const noexcept { (void)::munmap(address, size); }
};

// The rest of a stream that cannot be read at an offset (a pipe), in order.
std::expected<std::string, IoError> read_digest_text(int fd, blake3_hasher& hasher, std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (got == 0) return finish(hasher);
    blake3_hasher_update(&hasher, buffer.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace

std::string digest_text(std::span<const std::uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  return finish(hasher);
}

std::expected<std::string, IoError> file_digest_text(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
  return descriptor_digest_text(fd.get());
}

std::expected<std::string, IoError> descriptor_digest_text(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(IoError::from_errno(errno));
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  if (S_ISREG(status.st_mode) && status.st_size > 0) {
    const auto size = static_cast<std::size_t>(status.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return std::unexpected(IoError::from_errno(errno));
    const std::unique_ptr<void, Unmap> mapping(mapped, Unmap{size});
    blake3_hasher_update(&hasher, mapped, size);
    return finish(hasher);
  }
  // Large enough for few reads, small enough to stay in cache while hashed.
  constexpr std::size_t kPiece = 256 * 1024;
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kPiece);
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer.get(), kPiece, at);
    if (got < 0 && errno == ESPIPE) return read_digest_text(fd, hasher, std::span(buffer.get(), kPiece));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (got == 0) return finish(hasher);
    blake3_hasher_update(&hasher, buffer.get(), static_cast<std::size_t>(got));
    at += got;
  }
}

}  // namespace quillmark
