// The facts line's reader, on forged lines: each shape the contract allows,
// and each way a line can break it.
#include "facts_line.hpp"

#include <gtest/gtest.h>

namespace quillmark::client {
namespace {

const std::string kHash(64, 'c');
// Left open on purpose: each case adds its own members, starting with a comma, then the closing
// brace and the newline.
const std::string kHead = R"({"version":1,"source_hash":")" + kHash + "\"";
// A geometry that agrees with itself: the crop covers the whole media box, and both sides have the
// same ratio to their pixels, 612000 / 816 = 750 and 792000 / 1056 = 750.
const std::string kGeometry =
    R"({"media_width":612000,"media_height":792000,"crop":{"x":0,"y":0,"width":612000,"height":792000},"rotation_degrees":0,"pixel_width":816,"pixel_height":1056})";

// Three shapes are accepted: a page count alone when no page was asked about, an open_error alone,
// and a page count with one element per page asked about.
TEST(ReadFactsLine, TheShapesTheContractAllows) {
  auto count = read_facts_line(kHead + R"(,"page_count":5})" + "\n", kHash, std::nullopt);
  ASSERT_TRUE(count.has_value()) << count.error();
  EXPECT_EQ(count->page_count, 5u);
  EXPECT_FALSE(count->open_error.has_value());

  // The words an open_error may hold, each with its enum value. A word outside the list is
  // refused, as "nope" is in the next test.
  const struct {
    const char* text;
    contract::OpenError error;
  } kOpenErrors[] = {{"password", contract::OpenError::Password}, {"format", contract::OpenError::Format},
                     {"file", contract::OpenError::File},         {"security", contract::OpenError::Security},
                     {"unknown", contract::OpenError::Unknown}};
  for (const auto& c : kOpenErrors) {
    SCOPED_TRACE(c.text);
    // Pages are asked about here, yest a line without a pages array is accepted: a document that
    // did not open has no pages to describe.
    const auto facts = read_facts_line(kHead + R"(,"open_error":")" + c.text + "\"}\n", kHash, AskedPages{2, 2});
    ASSERT_TRUE(facts.has_value()) << facts.error();
    EXPECT_EQ(facts->open_error, c.error);
    EXPECT_FALSE(facts->page_count.has_value());
  }

  // One element of each kind, for pages 2 to 5 with both ends included. The document has 4 pages,
  // so page 5 must be the out_of_range one; that answer for page 2 is a breach in the next test.
  const std::string pages = kHead + R"(,"page_count":4,"pages":[{"physical":2,"geometry":)" + kGeometry +
                            R"(},{"physical":3,"refusal":"pixel limit","pixel_width":4000,"pixel_height":3300},)" +
                            R"({"physical":4,"refusal":"unsupported media origin"},{"physical":5,"out_of_range":true}]})" +
                            "\n";
  const auto facts = read_facts_line(pages, kHash, AskedPages{2, 5});
  ASSERT_TRUE(facts.has_value()) << facts.error();
  // The checks below index up to pages[3], so a shorter list has to stop the test here.
  ASSERT_EQ(facts->pages.size(), 4u);
  EXPECT_EQ(facts->pages[0].geometry->pixel_height, 1056u);
  EXPECT_EQ(facts->pages[1].refusal.refusal, contract::Refusal::PixelLimit);
  EXPECT_EQ(facts->pages[1].refusal.pixel_width, 4000u);
  EXPECT_EQ(facts->pages[1].refusal.pixel_height, 3300u);
  EXPECT_EQ(facts->pages[2].refusal.refusal, contract::Refusal::UnsupportedMediaOrigin);
  EXPECT_TRUE(facts->pages[3].refusal.out_of_range);
}

TEST(ReadFactsLine, RefusesEachBreach) {
  // Wraps one page element in an otherwise valid line for a document of 4 pages, so that what is
  // refused is the element or its fit with the pages asked about.
  const auto one = [](const std::string& element) {
    return kHead + R"(,"page_count":4,"pages":[)" + element + "]}\n";
  };
  // Several cases sit right at an edge or would pass a looser reader. 4294967296 is 2^32, one past
  // the largest 32-bit count. A parser that keeps the last of two equal members would read the
  // doubled page_count as 5, so the compact form has to be checked as well. The 300 spaces stand
  // before the newline, and the error expected is the length, not the form.
  const struct {
    const char* name;
    std::string line;
    // The pages the caller asked about, first and last included, or nullopt for none. {2, 3} means
    // two pages, so a single element is too few, while {5, 5} asks past the count of 4. The
    // unasked element is refused for being there at all, before its false out_of_range is judged.
    std::optional<AskedPages> asked;
    // The whole message, compared exactly. Two different refusal names share one text: "render
    // failed" is turned down in a facts line just as an invented name is.
    const char* error;
  } kCases[] = {
      {"empty", "", std::nullopt, "the output is empty"},
      {"no newline", kHead + R"(,"page_count":5})", std::nullopt, "the output is not one line ending in a newline"},
      {"two lines", kHead + R"(,"page_count":5})" + "\n\n", std::nullopt, "the output is not one line ending in a newline"},
      {"too long", kHead + R"(,"page_count":5})" + std::string(300, ' ') + "\n", std::nullopt, "the line is too long"},
      {"not JSON", "{\n", std::nullopt, "the line is not a JSON object"},
      {"a count twice", kHead + R"(,"page_count":9,"page_count":5})" + "\n", std::nullopt,
       "the line is not in its compact form"},
      {"version 2", R"({"version":2,"source_hash":")" + kHash + R"(","page_count":5})" + "\n", std::nullopt,
       "the line is not of version 1"},
      {"other document", R"({"version":1,"source_hash":")" + std::string(64, 'd') + R"(","page_count":5})" + "\n",
       std::nullopt, "the line's source_hash is not the document's digest"},
      {"no count", kHead + R"(,"pages":[]})" + "\n", std::nullopt, "neither page_count nor open_error"},
      {"negative count", kHead + R"(,"page_count":-1})" + "\n", std::nullopt, "page_count is not a 32-bit count"},
      {"count too large", kHead + R"(,"page_count":4294967296})" + "\n", std::nullopt,
       "page_count is not a 32-bit count"},
      {"open error unlisted", kHead + R"(,"open_error":"nope"})" + "\n", std::nullopt,
       "an open_error the contract does not list"},
      {"open error with a count", kHead + R"(,"open_error":"password","page_count":1})" + "\n", std::nullopt,
       "a document that did not open with members after open_error"},
      {"pages not asked for", one(R"({"physical":2,"out_of_range":false})"), std::nullopt,
       "members after page_count, though no page was asked about"},
      {"no pages", kHead + R"(,"page_count":4})" + "\n", AskedPages{2, 2}, "no pages, though pages were asked about"},
      {"too few pages", one(R"({"physical":2,"geometry":)" + kGeometry + "}"), AskedPages{2, 3},
       "pages does not hold one element per page asked about"},
      {"another page", one(R"({"physical":3,"geometry":)" + kGeometry + "}"), AskedPages{2, 2},
       "the pages are not the ones asked about, in order"},
      {"two answers", one(R"({"physical":2,"geometry":)" + kGeometry + R"(,"out_of_range":true})"), AskedPages{2, 2},
       "a page element without exactly one of geometry, refusal and out_of_range"},
      {"bad geometry", one(R"({"physical":2,"geometry":{"media_width":1}})"), AskedPages{2, 2},
       "page 2: the geometry's members are not the contract's"},
      {"unlisted refusal", one(R"({"physical":2,"refusal":"too pretty"})"), AskedPages{2, 2},
       "a refusal the worker does not name"},
      {"a rendering refusal", one(R"({"physical":2,"refusal":"render failed"})"), AskedPages{2, 2},
       "a refusal the worker does not name"},
      {"pixel limit without size", one(R"({"physical":2,"refusal":"pixel limit"})"), AskedPages{2, 2},
       "a pixel-limit refusal without its pixel size"},
      {"pixel limit within it", one(R"({"physical":2,"refusal":"pixel limit","pixel_width":10,"pixel_height":10})"),
       AskedPages{2, 2}, "a pixel-limit refusal whose pixel size is within the limit"},
      {"refusal with extras", one(R"({"physical":2,"refusal":"invalid point","pixel_width":10})"), AskedPages{2, 2},
       "a refusal with members it should not have"},
      {"out of range within the count", one(R"({"physical":2,"out_of_range":true})"), AskedPages{2, 2},
       "out_of_range disagrees with the page count"},
      {"past the count but described", one(R"({"physical":5,"geometry":)" + kGeometry + "}"), AskedPages{5, 5},
       "out_of_range disagrees with the page count"},
      {"out of range false", one(R"({"physical":5,"out_of_range":false})"), AskedPages{5, 5},
       "out_of_range is not true"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The same line can be right or wrong depending on the pages asked about, so each case passes
    // its own range along with its bytes.
    const auto refused = read_facts_line(c.line, kHash, c.asked);
    // Ends the test at a line wrongly accepted, since there would be no error to compare; the
    // trace names the case.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.error);
  }
}

}  // namespace
}  // namespace quillmark::client
