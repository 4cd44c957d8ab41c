/*
 * Checks the argument count, then the digest's encoding, then the page number, and gives back all
 * three values or nothing.
 */
#include "command_line.hpp"

#include "quillmark/core/utf8.hpp"

namespace quillmark {

std::optional<std::uint32_t> parse_page_number(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the value within 32 bits before the next multiplication, so
    // the 64-bit sum cannot overflow however long the text is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<CommandLine> parse_command_line(std::span<const char* const> args) {
  if (args.size() != 3) return std::nullopt;
  CommandLine line;
  line.library_path = args[0];
  line.expected_digest = args[1];
  if (!is_valid_utf8(line.expected_digest)) return std::nullopt;
  // Bytes that are not UTF-8 would decode to U+FFFD, which is no digit.
  const auto page = parse_page_number(args[2]);
  if (!page) return std::nullopt;
  line.page = *page;
  return line;
}

}  // namespace quillmark
