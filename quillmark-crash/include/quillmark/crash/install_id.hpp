// The install identity: a random UUID kept in <diagnostics>/install-id so
// that every crash report made under one home directory carries the same one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmark::crash {

// Fills 16 bytes with secure random bytes; false on failure.
using EntropySource = bool (*)(std::span<std::uint8_t, 16> bytes);

// The identity in <diagnostics_dir>/install-id, lowercased; when the file is
// missing or holds no identity, a fresh version-4 one written there. Nothing
// when no random bytes can be had or the file cannot be written.
[[nodiscard]] std::optional<std::string> load_install_id(const std::string& diagnostics_dir);
[[nodiscard]] std::optional<std::string> load_install_id(const std::string& diagnostics_dir,
                                                         EntropySource entropy);

// The identity a file's text holds: the text trimmed of Unicode white space,
// 36 bytes of 8-4-4-4-12 hexadecimal digits, returned lowercased.
[[nodiscard]] std::optional<std::string> accept_install_id(std::string_view text);

}  // namespace quillmark::crash
