// The pieces of the reference parent that need no worker: its command line
// and the page plan.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "options.hpp"
#include "end_probe.hpp"

namespace quillmark::render {
namespace {

// Tables of inputs and expected results drive the parsers for page ranges, options and memory
// limits, while made-up page outcomes drive the search for a document's last page. A refused input
// shows as a result without a value, so the tests check for one before they look inside. Loops
// label their cases with SCOPED_TRACE, so a failed check names its input. The probe cases share
// one helper that takes a batch, reports an outcome for its pages and only then asks for another.
TEST(ParsePageRange, Forms) {
  const struct {
    const char* text;
    // Empty means the text must be refused. A single number stands for both ends, so "7" would
    // equal "7-7". Pages count from 1, and 4294967295 is the largest number that fits 32 bits, so
    // 4294967296 is refused.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> range;
  } kCases[] = {
      {"1", {{1, 1}}},           {"2-5", {{2, 5}}},      {"7-7", {{7, 7}}},
      {"1-4294967295", {{1, 4294967295u}}},              {"0", std::nullopt},
      {"0-3", std::nullopt},     {"3-2", std::nullopt},  {"1-", std::nullopt},
      {"-1", std::nullopt},      {"+1", {{1, 1}}},       {"1-+2", {{1, 2}}},
      {"", std::nullopt},        {"x", std::nullopt},    {"4294967296", std::nullopt},
      {"1 ", std::nullopt},      {"1-2-3", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto range = parse_page_range(c.text);
    // A mismatch leaves the test here, so the reads below happen only when both sides hold a
    // range.
    ASSERT_EQ(range.has_value(), c.range.has_value());
    if (range.has_value()) {
      EXPECT_EQ(range->first, c.range->first);
      EXPECT_EQ(range->last, c.range->second);
    }
  }
}

TEST(ParseOptions, ValuesInBothForms) {
  const std::vector<const char*> args = {"doc.pdf", "--pages", "2-3", "--out=pngs", "--jobs", "3",
                                         "--pdfium", "lib.so", "--digest=abc", "--worker", "w", "--pdf-worker=p"};
  const auto options = parse_options(args);
  // The error is read only when the check fails, since a successful result has none to give.
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->pdf, "doc.pdf");
  ASSERT_TRUE(options->pages.has_value());
  EXPECT_EQ(options->pages->first, 2u);
  EXPECT_EQ(options->pages->last, 3u);
  EXPECT_EQ(options->out_dir, "pngs");
  EXPECT_EQ(options->jobs, 3u);
  EXPECT_EQ(options->pdfium, "lib.so");
  EXPECT_EQ(options->digest, "abc");
  EXPECT_EQ(options->worker, "w");
  EXPECT_EQ(options->pdf_worker, "p");
  EXPECT_FALSE(options->process_per_page);
  const std::vector<const char*> per_page = {"--process-per-page", "doc.pdf"};
  EXPECT_TRUE(parse_options(per_page).value().process_per_page);

  // No arguments at all still parse, so a missing document is not a parse error. Pages and jobs
  // stay unset, which keeps "not given" apart from a chosen number.
  const auto defaults = parse_options({});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->pdf, "");
  EXPECT_FALSE(defaults->pages.has_value());
  EXPECT_EQ(defaults->out_dir, "out");
  EXPECT_FALSE(defaults->jobs.has_value());
}

TEST(ParseOptions, ResolutionFitAndPasswordFile) {
  const struct {
    std::vector<const char*> args;
    // Zero marks the way of sizing that was not chosen: "--dpi 150" leaves both fit sides 0, and
    // "--fit 256x128" leaves dpi 0.
    std::uint32_t dpi, fit_width, fit_height;
    const char* password_file;
  } kCases[] = {
      {{"--dpi", "150"}, 150, 0, 0, ""},
      {{"-r", "300"}, 300, 0, 0, ""},
      {{"--dpi=9600"}, 9600, 0, 0, ""},
      {{"--fit", "256x128"}, 0, 256, 128, ""},
      {{"--fit=65535x1", "--password-file", "pw.txt"}, 0, 65535, 1, "pw.txt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.front());
    const auto options = parse_options(c.args);
    ASSERT_TRUE(options.has_value()) << options.error();
    EXPECT_EQ(options->dpi, c.dpi);
    EXPECT_EQ(options->fit_width, c.fit_width);
    EXPECT_EQ(options->fit_height, c.fit_height);
    EXPECT_EQ(options->password_file, c.password_file);
  }
  // These sit just past the accepted limits: 9600 dpi passes above and 9601 fails, a side of 65535
  // passes and 65536 fails. Resolution and fit are each valid alone but refused together.
  const std::vector<std::vector<const char*>> kRefused = {
      {"--dpi", "0"},       {"--dpi", "9601"},         {"-r", "96dpi"},  {"--fit", "256"},
      {"--fit", "0x10"},    {"--fit", "10x65536"},     {"--password-file="},
      {"--dpi", "72", "--fit", "9x9"}, {"--password", "secret"},
  };
  for (const auto& args : kRefused) {
    SCOPED_TRACE(args.front());
    EXPECT_FALSE(parse_options(args).has_value());
  }
}

TEST(ParseOptions, MemoryLimit) {
  const struct {
    const char* text;
    // The outer optional is empty when the text is refused; the inner one is empty when "none"
    // asks for no limit. So "2G" gives 2 << 30 = 2147483648 bytes, and "2" is refused for want of
    // a unit.
    std::optional<std::optional<std::uint64_t>> limit;
  } kCases[] = {
      {"512M", std::optional<std::uint64_t>(512ull << 20)},
      {"2G", std::optional<std::uint64_t>(2ull << 30)},
      {"1024G", std::optional<std::uint64_t>(1ull << 40)},
      {"none", std::optional<std::uint64_t>()},
      {"1025G", std::nullopt}, {"0M", std::nullopt}, {"2", std::nullopt}, {"2g", std::nullopt},
      {"2K", std::nullopt},    {"M", std::nullopt},  {"", std::nullopt},  {"-1G", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_memory_limit(c.text), c.limit);
  }
  const std::vector<const char*> args = {"--memory-limit=none"};
  EXPECT_EQ(parse_options(args).value().memory_limit, std::nullopt);
  // An empty limit means "none" was asked for; leaving the option out gives the default instead.
  EXPECT_EQ(parse_options({}).value().memory_limit, default_memory_limit());
}

TEST(ParseOptions, Refusals) {
  const std::vector<std::vector<const char*>> kCases = {
      {"a.pdf", "b.pdf"}, {"--pages"}, {"--pages", "0"}, {"--jobs", "0"}, {"--jobs", "1025"},
      {"--jobs=two"},     {"--out="},  {"--color"},      {"-x"}, {"--memory-limit", "2"},
  };
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(parse_options(kCases[i]).has_value());
  }
}

// Runs a probe to its end: each batch whole before the next, as the run
// calls the client; the batches it gave, and where it found the end.
struct Probed {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> batches;
  // The first page past the end, so 6 for a document of five pages; empty when no outcome said
  // where the end is.
  std::optional<std::uint32_t> end;
};

Probed probe(std::uint32_t batch, const std::function<PageOutcome(std::uint32_t)>& outcome) {
  EndProbe probe(batch);
  Probed probed;
  // The unsigned countdown inside relies on batches starting at page 1 or later: a first page of 0
  // would make it wrap.
  while (const auto pages = probe.next_batch()) {
    probed.batches.emplace_back(pages->first, pages->last);
    // The pages of a batch finish in any order.
    for (std::uint32_t page = pages->last; page >= pages->first; --page) probe.finished(page, outcome(page));
    // The longest case below takes eight batches; one needing more than ten would be cut short
    // here.
    if (probed.batches.size() > 10) break;  // a probe that never ends fails the test, not the machine
  }
  probed.end = probe.end();
  return probed;
}

TEST(EndProbe, BatchesUntilPastTheEndOrThreeFailuresAtTheTop) {
  using Batches = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // An engine counts the pages: past the fifth, it says so.
  const auto engine_five = [](std::uint32_t p) { return p <= 5 ? PageOutcome::Rendered : PageOutcome::PastTheEnd; };
  // A page worker cannot tell: past the fifth, pages fail.
  const auto failing_after_five = [](std::uint32_t p) { return p <= 5 ? PageOutcome::Rendered : PageOutcome::Failed; };
  // Three failures in a row, but split by batches of four: 3 and 4 top the first batch, then 5
  // fails while 6 to 8 render, so the probe goes on.
  const auto twelve_but_three_to_five_fail = [](std::uint32_t p) {
    if (p > 12) return PageOutcome::PastTheEnd;
    return p >= 3 && p <= 5 ? PageOutcome::Failed : PageOutcome::Rendered;
  };
  // Pages 7 and 8 fail at the top of the first batch, one short of three, so 9 to 16 are still
  // asked for.
  const auto last_two_of_a_batch_fail = [](std::uint32_t p) {
    if (p > 8) return PageOutcome::Failed;
    return p >= 7 ? PageOutcome::Failed : PageOutcome::Rendered;
  };
  const auto none = [](std::uint32_t) { return PageOutcome::Failed; };
  const struct {
    const char* name;
    std::uint32_t batch;
    std::function<PageOutcome(std::uint32_t)> outcome;
    // Failures at the top add up across batches: with one page at a time, 6, 7 and 8 fail in
    // separate batches, and the probe stops after 8.
    Batches batches;
    std::optional<std::uint32_t> end;
  } kCases[] = {
      {"an engine says where it ends", 8, engine_five, {{1, 8}}, 6},
      {"three failures at the top", 8, failing_after_five, {{1, 8}}, std::nullopt},
      {"three at the top, one page at a time", 1, failing_after_five, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}}, std::nullopt},
      {"failures in the middle do not end it", 4, twelve_but_three_to_five_fail, {{1, 4}, {5, 8}, {9, 12}, {13, 16}}, 13},
      {"two at the top are not three", 8, last_two_of_a_batch_fail, {{1, 8}, {9, 16}}, std::nullopt},
      {"no page renders", 8, none, {{1, 8}}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Probed probed = probe(c.batch, c.outcome);
    EXPECT_EQ(probed.batches, c.batches);
    EXPECT_EQ(probed.end, c.end);
  }
}

TEST(EndProbe, NoBatchPastTheLastPageNumber) {
  EndProbe probe(UINT32_MAX);
  EXPECT_EQ(probe.next_batch(), (contract::PageSpan{1, UINT32_MAX}));
  // Only the top page is reported, as rendered, so neither failures nor a known end can explain
  // the stop: no page number is left for another batch.
  probe.finished(UINT32_MAX, PageOutcome::Rendered);
  EXPECT_EQ(probe.next_batch(), std::nullopt);
}

}  // namespace
}  // namespace quillmark::render
