/*
 * Turns the workers' argument lists into structs, and gives nothing as soon as an argument does
 * not fit. Three parsers share the same path: each checks the argument count, has
 * take_library_and_digest read the first two arguments, then reads the page or pages. Two of them
 * pass what is left to parse_render_options, which refuses whatever it does not know, so every
 * other argument has to be taken out first. No state is kept between calls.
 */
#include "quillmark/job/worker_command_line.hpp"

#include <cstdint>
#include <vector>

#include "quillmark/contract/engine_worker_contract.hpp"
#include "quillmark/contract/pdf_worker_contract.hpp"
#include "quillmark/core/utf8.hpp"

namespace quillmark {
namespace {

// Library path as raw bytes and the digest as UTF-8 text.
bool take_library_and_digest(std::span<const char* const> args, std::string& library_path,
                             std::string& expected_digest) {
  // Reads two arguments without a bounds check, so callers compare args.size() first. The path is
  // copied unchecked; only the digest can make this fail.
  library_path = args[0];
  expected_digest = args[1];
  return is_valid_utf8(expected_digest);
}

bool is_option(const char* arg) { return std::string_view(arg).starts_with("--"); }

}  // namespace

std::optional<RenderOptions> parse_render_options(std::span<const char* const> args) {
  RenderOptions options;
  bool dpi_given = false;
  bool fit_given = false;
  for (const char* arg : args) {
    const std::string_view text(arg);
    if (text == contract::kPasswordOnStdinOption) {
      // A repeated option is refused, even though it would change nothing.
      if (options.password_on_stdin) return std::nullopt;
      options.password_on_stdin = true;
    } else if (text.starts_with(contract::kDpiOption)) {
      const auto dpi = contract::option_number(text.substr(contract::kDpiOption.size()), contract::kLargestDpi);
      // Dpi and fit both write options.scale, so whichever comes second is refused, in either
      // order, instead of replacing the first.
      if (!dpi || dpi_given || fit_given) return std::nullopt;
      options.scale.dpi = *dpi;
      dpi_given = true;
    } else if (text.starts_with(contract::kFitOption)) {
      const auto box = contract::fit_box(text.substr(contract::kFitOption.size()));
      if (!box || dpi_given || fit_given) return std::nullopt;
      options.scale = *box;
      fit_given = true;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

std::optional<std::uint32_t> parse_page_number(std::string_view text) noexcept { return contract::page_number(text); }

std::optional<PageRange> parse_page_range(std::string_view text) noexcept {
  const auto span = contract::page_span(text, contract::kLongestPageRange);
  if (!span) return std::nullopt;
  return PageRange{span->first, span->last};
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

// A page never begins with "-", so the pages, when given, are the argument
// after the digest that is not an option.
std::optional<FactsCommandLine> parse_facts_command_line(std::span<const char* const> args) {
  // Two arguments are enough here: pages then stays empty.
  if (args.size() < 2) return std::nullopt;
  FactsCommandLine line;
  if (!take_library_and_digest(args, line.library_path, line.expected_digest)) return std::nullopt;
  std::span<const char* const> rest = args.subspan(2);
  if (!rest.empty() && !is_option(rest.front())) {
    line.pages = parse_page_range(rest.front());
    if (!line.pages) return std::nullopt;
    rest = rest.subspan(1);
  }
  // A second page argument ends up here and is refused as an unknown option.
  auto options = parse_render_options(rest);
  if (!options) return std::nullopt;
  line.options = *options;
  return line;
}

std::optional<RangeCommandLine> parse_range_command_line(std::span<const char* const> args) {
  if (args.size() < 3) return std::nullopt;
  RangeCommandLine line;
  if (!take_library_and_digest(args, line.library_path, line.expected_digest)) return std::nullopt;
  std::optional<std::uint32_t> every;
  std::vector<const char*> others;
  // The every option may stand anywhere after the pages. It is kept from parse_render_options,
  // which would refuse it.
  for (const char* arg : args.subspan(3)) {
    const std::string_view text(arg);
    if (!text.starts_with(contract::kEveryOption)) {
      others.push_back(arg);
      continue;
    }
    if (every.has_value()) return std::nullopt;
    every = contract::option_number(text.substr(contract::kEveryOption.size()), UINT32_MAX);
    if (!every) return std::nullopt;
  }
  // The bound holds for the pages taken, not the span they are taken from.
  const auto span = contract::page_span(args[2], UINT64_MAX);
  if (!span) return std::nullopt;
  line.pages = PageRange{span->first, span->last, every.value_or(1)};
  // With a span of 1 to 10 and every 3, serve_range takes pages 1, 4, 7 and 10, so four count
  // against the bound, not ten.
  if (line.pages.size() > contract::kLongestPageRange) return std::nullopt;
  auto options = parse_render_options(others);
  if (!options) return std::nullopt;
  line.options = *options;
  return line;
}

}  // namespace quillmark
