// The workers' arguments: the PDFium library, its digest, a page or a range
// of pages, and for the engine worker and the pdf-worker the options of
// render_options.hpp. Every worker parses them here, the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillmark/contract/page_range.hpp"
#include "quillmark/contract/render_options.hpp"

namespace quillmark {

// First and last page, 1-based, first <= last, and every `every`th page
// between them from the first (the engine's --every). A first page of 0
// passes the command line and is refused by the job, as a page of 0 is.
struct PageRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::uint32_t every = 1;
  // The pages taken.
  [[nodiscard]] std::uint64_t size() const noexcept { return (std::uint64_t{last} - first) / every + 1; }
  friend bool operator==(const PageRange&, const PageRange&) = default;
};

// contract::page_number.
[[nodiscard]] std::optional<std::uint32_t> parse_page_number(std::string_view text) noexcept;

// contract::page_span, at most as many pages as the contract lets one run
// ask about.
[[nodiscard]] std::optional<PageRange> parse_page_range(std::string_view text) noexcept;

// What the options after the positional arguments ask for.
struct RenderOptions {
  contract::PixelScale scale;
  bool password_on_stdin = false;
  friend bool operator==(const RenderOptions&, const RenderOptions&) = default;
};

// Each of `args` one option; nothing when one is unknown, repeated or
// malformed, or --dpi comes with --fit.
[[nodiscard]] std::optional<RenderOptions> parse_render_options(std::span<const char* const> args);

// The page worker: <library> <digest> <page>.
struct CommandLine {
  std::string library_path;     // raw bytes, not decoded
  std::string expected_digest;  // valid UTF-8, unchanged
  std::uint32_t page = 0;       // 1-based; 0 passes here and is refused by the job
};

// The pdf-worker: <library> <digest> [page | first-last] [option...].
struct FactsCommandLine {
  std::string library_path;
  std::string expected_digest;
  std::optional<PageRange> pages;  // none: the page count alone
  RenderOptions options;
};

// The engine worker: <library> <digest> <first-last> [--every=N] [option...].
struct RangeCommandLine {
  std::string library_path;
  std::string expected_digest;
  PageRange pages;
  RenderOptions options;
};

// `args` without the program name. Nothing means the command line is unusable.
[[nodiscard]] std::optional<CommandLine> parse_command_line(std::span<const char* const> args);
[[nodiscard]] std::optional<FactsCommandLine> parse_facts_command_line(std::span<const char* const> args);
[[nodiscard]] std::optional<RangeCommandLine> parse_range_command_line(std::span<const char* const> args);

}  // namespace quillmark
