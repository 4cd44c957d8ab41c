// The page and range arguments every worker parses the same way.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quillmark/job/worker_command_line.hpp"

namespace quillmark {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in PageRange's
// own namespace and not in the unnamed one below. A failed comparison then reads "1-9 every 2".
void PrintTo(const PageRange& range, std::ostream* os) {
  *os << range.first << "-" << range.last << " every " << range.every;
}

namespace {

// A lone number becomes a range whose two ends are equal. Each end may have its own plus sign and
// leading zeros, and spaces are refused. The bound is on last - first + 1: "0-99999" holds 100,000
// pages and passes, "0-100000" holds one more and does not. The row ending at 4294967295 also
// holds exactly 100,000, so it shows that the count works at the top of the 32-bit range.
TEST(WorkerCommandLine, PageRanges) {
  static const struct {
    const char* text;
    std::optional<PageRange> range;
  } kCases[] = {
      {"1", PageRange{1, 1}},
      {"+7", PageRange{7, 7}},
      {"1-3", PageRange{1, 3}},
      {"+1-+3", PageRange{1, 3}},
      {"007-0010", PageRange{7, 10}},
      {"5-5", PageRange{5, 5}},
      {"0", PageRange{0, 0}},      // the job refuses it, as the page worker does
      {"0-4", PageRange{0, 4}},
      {"1-100000", PageRange{1, 100000}},
      {"4294867296-4294967295", PageRange{4294867296u, 4294967295u}},
      {"1-100001", std::nullopt},  // more pages than one run may ask about
      {"0-99999", PageRange{0, 99999}},
      {"0-100000", std::nullopt},
      {"3-2", std::nullopt},
      {"4-0", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1-", std::nullopt},
      {"-3", std::nullopt},
      {"1--3", std::nullopt},
      {"1-2-3", std::nullopt},
      {"1 -3", std::nullopt},
      {"1- 3", std::nullopt},
      {"++1-3", std::nullopt},
      {"1-4294967296", std::nullopt},
      {"1,3", std::nullopt},
      {"1-3\xFF", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_page_range(c.text), c.range);
  }
}

// The same lists go to all three parsers, so the differences stand out: the page worker needs
// exactly three arguments, the facts parser two or three, the range parser three before any
// options. The word "digest" passes as a digest because parsing does not check its length or its
// digits.
TEST(WorkerCommandLine, ArgumentCountsOfEachWorker) {
  using Args = std::vector<const char*>;
  // The byte 0xFF cannot occur in UTF-8, and the other two arguments of bad_digest are usable, so
  // its refusal can only come from the digest. The hex escape ends before "g", which is no hex
  // digit; a letter from a to f there would need the literal split.
  const Args none{}, two{"lib", "digest"}, three{"lib", "digest", "2-4"}, page{"lib", "digest", "2"},
      four{"lib", "digest", "1", "2"}, bad_digest{"lib", "di\xFFgest", "1"};
  EXPECT_FALSE(parse_command_line(two).has_value());
  EXPECT_FALSE(parse_command_line(three).has_value());  // the page worker takes one page
  EXPECT_TRUE(parse_command_line(page).has_value());
  EXPECT_FALSE(parse_command_line(four).has_value());

  EXPECT_FALSE(parse_facts_command_line(none).has_value());
  ASSERT_TRUE(parse_facts_command_line(two).has_value());
  // Pages left out stay distinct from any range, so the caller can tell the two apart.
  EXPECT_EQ(parse_facts_command_line(two)->pages, std::nullopt);
  EXPECT_EQ(parse_facts_command_line(three)->pages, (PageRange{2, 4}));
  EXPECT_EQ(parse_facts_command_line(page)->pages, (PageRange{2, 2}));
  // With the third argument taken as pages, the fourth would have to be an option, and "2" is
  // none.
  EXPECT_FALSE(parse_facts_command_line(four).has_value());
  EXPECT_FALSE(parse_facts_command_line(bad_digest).has_value());

  EXPECT_FALSE(parse_range_command_line(two).has_value());
  EXPECT_EQ(parse_range_command_line(three)->pages, (PageRange{2, 4}));
  EXPECT_FALSE(parse_range_command_line(four).has_value());
  EXPECT_FALSE(parse_range_command_line(bad_digest).has_value());
}

// The options after the positional arguments, one per argument.
TEST(WorkerCommandLine, RenderOptions) {
  using contract::PixelScale;
  // A resolution runs from 1 to 9600 and each side of a fit from 1 to 65535. Leading zeros pass
  // but a plus sign does not, unlike in page numbers. "--dpi=0096" gives the same value as no
  // options at all, so 96 is the default. A resolution and a fit exclude each other in either
  // order, and repeating an option is refused even with an equal value.
  static const struct {
    std::vector<const char*> args;
    std::optional<RenderOptions> options;
  } kCases[] = {
      {{}, RenderOptions{}},
      {{"--dpi=300"}, RenderOptions{.scale = PixelScale{.dpi = 300}}},
      {{"--dpi=1"}, RenderOptions{.scale = PixelScale{.dpi = 1}}},
      {{"--dpi=9600"}, RenderOptions{.scale = PixelScale{.dpi = 9600}}},
      {{"--dpi=0096"}, RenderOptions{}},
      {{"--fit=256x128"}, RenderOptions{.scale = PixelScale{.fit_width = 256, .fit_height = 128}}},
      {{"--fit=65535x1"}, RenderOptions{.scale = PixelScale{.fit_width = 65535, .fit_height = 1}}},
      {{"--password-on-stdin"}, RenderOptions{.password_on_stdin = true}},
      {{"--password-on-stdin", "--dpi=72"}, RenderOptions{.scale = PixelScale{.dpi = 72}, .password_on_stdin = true}},
      {{"--dpi=0"}, std::nullopt},
      {{"--dpi=9601"}, std::nullopt},
      {{"--dpi=+96"}, std::nullopt},
      {{"--dpi="}, std::nullopt},
      {{"--dpi=96dpi"}, std::nullopt},
      {{"--dpi=99999999999999999999"}, std::nullopt},
      {{"--dpi", "96"}, std::nullopt},
      {{"--dpi=96", "--dpi=96"}, std::nullopt},
      {{"--dpi=96", "--fit=10x10"}, std::nullopt},
      {{"--fit=10x10", "--dpi=96"}, std::nullopt},
      {{"--fit=10x10", "--fit=10x10"}, std::nullopt},
      {{"--fit=0x10"}, std::nullopt},
      {{"--fit=10x65536"}, std::nullopt},
      {{"--fit=10"}, std::nullopt},
      {{"--fit=10X10"}, std::nullopt},
      {{"--fit=10x10x10"}, std::nullopt},
      {{"--password-on-stdin", "--password-on-stdin"}, std::nullopt},
      {{"--password"}, std::nullopt},
      {{"--quality=5"}, std::nullopt},
      {{"-r"}, std::nullopt},
  };
  for (const auto& c : kCases) {
    std::string joined;
    for (const char* arg : c.args) joined += std::string(arg) + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(parse_render_options(c.args), c.options);
    // A refused case has no options to write back, and the optional must not be dereferenced
    // below.
    if (!c.options.has_value()) continue;
    // What a parent writes for these options reads back as them.
    const auto written = contract::option_arguments(c.options->scale, c.options->password_on_stdin);
    // These pointers lead into the strings of `written`, which must stay alive and unchanged until
    // the second parse is done. The options are compared, not the text, so the spelling "0096"
    // need not survive the round trip.
    std::vector<const char*> again;
    for (const std::string& arg : written) again.push_back(arg.c_str());
    EXPECT_EQ(parse_render_options(again), c.options);
  }
}

// Where the options may stand: after the range of the engine worker, after the
// optional pages of the pdf-worker, and nowhere for the page worker.
TEST(WorkerCommandLine, OptionsFollowThePositionalArguments) {
  using Args = std::vector<const char*>;
  EXPECT_FALSE(parse_command_line(Args{"lib", "digest", "1", "--dpi=72"}).has_value());

  // The third argument may be pages or already an option; here it is an option, so the pages stay
  // empty and the resolution is still read.
  const auto facts_without_pages = parse_facts_command_line(Args{"lib", "digest", "--dpi=72"});
  ASSERT_TRUE(facts_without_pages.has_value());
  EXPECT_EQ(facts_without_pages->pages, std::nullopt);
  EXPECT_EQ(facts_without_pages->options.scale.dpi, 72u);
  const auto facts = parse_facts_command_line(Args{"lib", "digest", "2-3", "--fit=9x9", "--password-on-stdin"});
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->pages, (PageRange{2, 3}));
  EXPECT_TRUE(facts->options.password_on_stdin);
  // Once an option has been given, a later number is no longer taken as the pages.
  EXPECT_FALSE(parse_facts_command_line(Args{"lib", "digest", "--dpi=72", "2"}).has_value());

  const auto range = parse_range_command_line(Args{"lib", "digest", "1-4", "--dpi=150"});
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->options.scale.dpi, 150u);
  // The range is required here, so an option in its place is refused, where the facts parser
  // accepts the same list.
  EXPECT_FALSE(parse_range_command_line(Args{"lib", "digest", "--dpi=150"}).has_value());
  EXPECT_FALSE(parse_range_command_line(Args{"lib", "digest", "1-4", "--dpi=150", "5"}).has_value());
}

// The engine's share of a range split among engines: every Nth page, the
// bound counting the pages taken; the pdf-worker takes no --every.
TEST(WorkerCommandLine, EveryNthPageOfARange) {
  struct Case {
    std::vector<const char*> args;
    std::optional<PageRange> pages;
  };
  // The pages taken number (last - first) / every + 1, rounded down before the one is added. For
  // 1-200000 by 2 that is 99,999 + 1 = 100,000, which passes. A step wider than the range takes
  // just the first page, as in 1-4294967295 by 4294967295, where the division gives 0.
  const Case cases[] = {
      {{"1-9", "--every=2"}, PageRange{1, 9, 2}},
      {{"2-10", "--dpi=150", "--every=2"}, PageRange{2, 10, 2}},  // among the other options
      {{"1-200001", "--every=2"}, std::nullopt},                   // 100,001 pages: one past the bound
      {{"1-200000", "--every=2"}, PageRange{1, 200000, 2}},         // 100,000 pages
      {{"1-4294967295", "--every=4294967295"}, PageRange{1, 4294967295u, 4294967295u}},
      {{"3", "--every=5"}, PageRange{3, 3, 5}},
      {{"1-100001", "--every=1"}, std::nullopt},
      {{"1-9", "--every=0"}, std::nullopt},
      {{"1-9", "--every=4294967296"}, std::nullopt},
      {{"1-9", "--every=+2"}, std::nullopt},
      {{"1-9", "--every="}, std::nullopt},
      {{"1-9", "--every=2", "--every=2"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<const char*> args{"lib", "digest"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The label reads the first two arguments, so every case needs at least two; a third does not
    // show in it.
    SCOPED_TRACE(std::string(c.args[0]) + " " + c.args[1]);
    const auto line = parse_range_command_line(args);
    // A refused line becomes an empty optional, so refusals and accepted ranges go through one
    // comparison.
    std::optional<PageRange> pages = line.has_value() ? std::optional(line->pages) : std::nullopt;
    EXPECT_EQ(pages, c.pages);
  }
  EXPECT_FALSE(parse_facts_command_line(std::vector<const char*>{"lib", "digest", "1-9", "--every=2"}).has_value());
}

}  // namespace
}  // namespace quillmark
