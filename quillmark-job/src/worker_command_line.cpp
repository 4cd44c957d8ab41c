#include "quillmark/job/worker_command_line.hpp"

#include "quillmark/contract/pdf_worker_contract.hpp"
#include "quillmark/core/utf8.hpp"

namespace quillmark {
namespace {

// Library path as raw bytes and the digest as UTF-8 text.
bool take_library_and_digest(std::span<const char* const> args, std::string& library_path,
                             std::string& expected_digest) {
  library_path = args[0];
  expected_digest = args[1];
  return is_valid_utf8(expected_digest);
}

}  // namespace

std::optional<std::uint32_t> parse_page_number(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<PageRange> parse_page_range(std::string_view text) noexcept {
  // A number never holds "-", so the first one is the separator.
  const std::size_t dash = text.find('-');
  const auto first = parse_page_number(text.substr(0, dash));
  const auto last = dash == std::string_view::npos ? first : parse_page_number(text.substr(dash + 1));
  if (!first || !last || *first > *last) return std::nullopt;
  const PageRange range{*first, *last};
  if (range.size() > contract::kLongestPageRange) return std::nullopt;
  return range;
}

std::optional<CommandLine> parse_command_line(std::span<const char* const> args) {
  if (args.size() != 3) return std::nullopt;
  CommandLine line;
  if (!take_library_and_digest(args, line.library_path, line.expected_digest)) return std::nullopt;
  // Bytes that are not UTF-8 would decode to U+FFFD, which is no digit.
  const auto page = parse_page_number(args[2]);
  if (!page) return std::nullopt;
  line.page = *page;
  return line;
}

std::optional<FactsCommandLine> parse_facts_command_line(std::span<const char* const> args) {
  if (args.size() != 2 && args.size() != 3) return std::nullopt;
  FactsCommandLine line;
  if (!take_library_and_digest(args, line.library_path, line.expected_digest)) return std::nullopt;
  if (args.size() == 3) {
    line.pages = parse_page_range(args[2]);
    if (!line.pages) return std::nullopt;
  }
  return line;
}

std::optional<RangeCommandLine> parse_range_command_line(std::span<const char* const> args) {
  if (args.size() != 3) return std::nullopt;
  RangeCommandLine line;
  if (!take_library_and_digest(args, line.library_path, line.expected_digest)) return std::nullopt;
  const auto pages = parse_page_range(args[2]);
  if (!pages) return std::nullopt;
  line.pages = *pages;
  return line;
}

}  // namespace quillmark
