// How every command line here writes pages: the workers' page and range
// arguments and quillmark-render's --pages. One grammar, bounded apart: a
// worker takes at most kLongestPageRange pages in one run, a parent splits
// longer ranges among its workers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmark::contract {

struct PageSpan {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  friend constexpr bool operator==(const PageSpan&, const PageSpan&) = default;
};

// An optional "+", then one or more ASCII digits, at most 4294967295.
[[nodiscard]] constexpr std::optional<std::uint32_t> page_number(std::string_view text) noexcept {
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

// "P" (the span P-P) or "first-last", each number as page_number takes it,
// first <= last, and at most `longest` pages.
[[nodiscard]] constexpr std::optional<PageSpan> page_span(std::string_view text, std::uint64_t longest) noexcept {
  // A number never holds "-", so the first one is the separator.
  const std::size_t dash = text.find('-');
  const auto first = page_number(text.substr(0, dash));
  const auto last = dash == std::string_view::npos ? first : page_number(text.substr(dash + 1));
  if (!first || !last || *first > *last || std::uint64_t{*last} - *first + 1 > longest) return std::nullopt;
  return PageSpan{*first, *last};
}

static_assert(page_span("+2-5", 4) == PageSpan{2, 5} && !page_span("2-6", 4) && !page_span("5-2", 9));

}  // namespace quillmark::contract
