// The pieces of the reference parent that need no worker: its command line
// and the page plan.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "options.hpp"
#include "page_plan.hpp"

namespace quillmark::render {
namespace {

TEST(ParsePageRange, Forms) {
  const struct {
    const char* text;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> range;
  } kCases[] = {
      {"1", {{1, 1}}},           {"2-5", {{2, 5}}},      {"7-7", {{7, 7}}},
      {"1-4294967295", {{1, 4294967295u}}},              {"0", std::nullopt},
      {"0-3", std::nullopt},     {"3-2", std::nullopt},  {"1-", std::nullopt},
      {"-1", std::nullopt},      {"+1", std::nullopt},   {"1-+2", std::nullopt},
      {"", std::nullopt},        {"x", std::nullopt},    {"4294967296", std::nullopt},
      {"1 ", std::nullopt},      {"1-2-3", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto range = parse_page_range(c.text);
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

// Runs a plan to its end, the workers finishing in the order they started.
struct Run {
  std::vector<std::uint32_t> started;
  std::optional<std::uint32_t> end;
};

Run simulate(PagePlan plan, std::size_t jobs, const std::function<PageOutcome(std::uint32_t)>& outcome) {
  Run run;
  std::deque<std::uint32_t> running;
  for (;;) {
    while (running.size() < jobs) {
      const auto page = plan.next(running.size());
      if (!page.has_value()) break;
      running.push_back(*page);
      run.started.push_back(*page);
    }
    if (running.empty()) break;
    plan.finished(running.front(), outcome(running.front()));
    running.pop_front();
  }
  run.end = plan.end();
  return run;
}

std::vector<std::uint32_t> pages(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> all;
  for (std::uint32_t p = first; p <= last; ++p) all.push_back(p);
  return all;
}

TEST(PagePlan, RangeStartsEveryPageWhateverHappens) {
  const auto run = simulate(PagePlan::range(2, 4), 2, [](std::uint32_t) { return PageOutcome::FailedStatus1; });
  EXPECT_EQ(run.started, pages(2, 4));
  EXPECT_EQ(run.end, std::nullopt);
}

TEST(PagePlan, ProbingEndsAfterThreeFailuresInARow) {
  const auto five = [](std::uint32_t p) { return p <= 5 ? PageOutcome::Rendered : PageOutcome::FailedStatus1; };
  const auto third_fails = [](std::uint32_t p) {
    return p <= 5 && p != 3 ? PageOutcome::Rendered : PageOutcome::FailedStatus1;
  };
  const auto none = [](std::uint32_t) { return PageOutcome::FailedStatus1; };
  const auto crashing = [](std::uint32_t) { return PageOutcome::FailedOther; };
  const struct {
    const char* name;
    std::size_t jobs;
    std::function<PageOutcome(std::uint32_t)> outcome;
    std::uint32_t last_started;
    std::uint32_t end;
  } kCases[] = {
      {"five pages, one at a time", 1, five, 8, 6},
      // Pages 6 to 9 are under way when the first failure comes back.
      {"five pages, four at a time", 4, five, 9, 6},
      {"a failure in the middle does not end the run", 1, third_fails, 8, 6},
      {"no page renders", 1, none, 3, 1},
      {"every worker crashes", 2, crashing, 4, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto run = simulate(PagePlan::until_end(), c.jobs, c.outcome);
    EXPECT_EQ(run.started, pages(1, c.last_started));
    EXPECT_EQ(run.end, c.end);
  }
}

}  // namespace
}  // namespace quillmark::render
