#include "quillmark/core/digest.hpp"

#include <fcntl.h>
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
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  // Small enough to stay in the second-level cache between the copy and the
  // hash. Read, not mapped: mapping costs a page-table entry per 4 KiB page,
  // which measured twice the time of the copy (docs/performance.md).
  constexpr std::size_t kPiece = 64 * 1024;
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
