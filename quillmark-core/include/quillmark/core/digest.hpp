// BLAKE3 digests written as text.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "quillmark/core/io_error.hpp"

namespace quillmark {

// The unkeyed 32-byte BLAKE3 digest of `bytes` as 64 lowercase hexadecimal
// characters, high nibble first.
[[nodiscard]] std::string digest_text(std::span<const std::uint8_t> bytes);

// The digest text of the file at `path` (raw path bytes), hashed as
// descriptor_digest_text hashes it. Fails as opening or reading it fails.
[[nodiscard]] std::expected<std::string, IoError> file_digest_text(const std::string& path);

// The digest text of the whole file open at `fd`, which stays open. A
// regular file is hashed from a read-only mapping of it, so its bytes are
// never copied, and its offset does not move; anything else is read piece by
// piece through one small buffer (a pipe to its end). A regular file must not shrink while it is hashed: the bytes
// it lost could not be read (SIGBUS), as for any mapped file.
[[nodiscard]] std::expected<std::string, IoError> descriptor_digest_text(int fd);

}  // namespace quillmark
