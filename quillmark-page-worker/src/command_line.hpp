// The worker's three positional arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmark {

struct CommandLine {
  std::string library_path;     // raw bytes, not decoded
  std::string expected_digest;  // valid UTF-8, unchanged
  std::uint32_t page = 0;       // 1-based; 0 passes here and is refused by the job
};

// An optional "+", then one or more ASCII digits, at most 4294967295.
[[nodiscard]] std::optional<std::uint32_t> parse_page_number(std::string_view text) noexcept;

// `args` without the program name. Nothing means the command line is unusable.
[[nodiscard]] std::optional<CommandLine> parse_command_line(std::span<const char* const> args);

}  // namespace quillmark
