// The page and range arguments every worker parses the same way.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quillmark/job/worker_command_line.hpp"

namespace quillmark {

void PrintTo(const PageRange& range, std::ostream* os) { *os << range.first << "-" << range.last; }

namespace {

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

TEST(WorkerCommandLine, ArgumentCountsOfEachWorker) {
  using Args = std::vector<const char*>;
  const Args none{}, two{"lib", "digest"}, three{"lib", "digest", "2-4"}, page{"lib", "digest", "2"},
      four{"lib", "digest", "1", "2"}, bad_digest{"lib", "di\xFFgest", "1"};
  EXPECT_FALSE(parse_command_line(two).has_value());
  EXPECT_FALSE(parse_command_line(three).has_value());  // the page worker takes one page
  EXPECT_TRUE(parse_command_line(page).has_value());
  EXPECT_FALSE(parse_command_line(four).has_value());

  EXPECT_FALSE(parse_facts_command_line(none).has_value());
  ASSERT_TRUE(parse_facts_command_line(two).has_value());
  EXPECT_EQ(parse_facts_command_line(two)->pages, std::nullopt);
  EXPECT_EQ(parse_facts_command_line(three)->pages, (PageRange{2, 4}));
  EXPECT_EQ(parse_facts_command_line(page)->pages, (PageRange{2, 2}));
  EXPECT_FALSE(parse_facts_command_line(four).has_value());
  EXPECT_FALSE(parse_facts_command_line(bad_digest).has_value());

  EXPECT_FALSE(parse_range_command_line(two).has_value());
  EXPECT_EQ(parse_range_command_line(three)->pages, (PageRange{2, 4}));
  EXPECT_FALSE(parse_range_command_line(four).has_value());
  EXPECT_FALSE(parse_range_command_line(bad_digest).has_value());
}

}  // namespace
}  // namespace quillmark
