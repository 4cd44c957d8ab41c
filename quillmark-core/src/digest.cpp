#include "quillmark/core/digest.hpp"

#include <fcntl.h>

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

}  // namespace

std::string digest_text(std::span<const std::uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  return finish(hasher);
}

std::expected<std::string, IoError> file_digest_text(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
  FdReader reader(std::move(fd));
  // Large enough for few reads, small enough to stay in cache while hashed.
  constexpr std::size_t kPiece = 256 * 1024;
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kPiece);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (;;) {
    auto got = reader.read(std::span(buffer.get(), kPiece));
    if (!got.has_value()) {
      if (got.error().interrupted()) continue;
      return std::unexpected(std::move(got.error()));
    }
    if (*got == 0) return finish(hasher);
    blake3_hasher_update(&hasher, buffer.get(), *got);
  }
}

}  // namespace quillmark
