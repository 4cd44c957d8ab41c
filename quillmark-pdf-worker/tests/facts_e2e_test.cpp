// The real pdf-worker with the real PDFium: the facts line of each test
// document against answers worked out by hand, and for every page of every
// fixture, agreement with what the page worker does with that page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "quillmark/core/digest.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/job/job_error.hpp"
#include "quillmark/job/serve.hpp"
#include "quillmark/pdf_fixtures/documents.hpp"
#include "quillmark/pdf_fixtures/qpdf.hpp"
#include "quillmark/testing/memory_io.hpp"
#include "quillmark/testing/files.hpp"
#include "quillmark/testing/process.hpp"

namespace quillmark {
namespace {

namespace fx = pdf_fixtures;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::run_process;

// Runs the pdf-worker as a child process with a PDF on its standard input and compares exit
// status, standard output and standard error with what is expected. The small string builders
// below write the expected JSON line by hand, so the table tests check the output as text, down to
// key order and the final newline. The last test needs no table: it runs the page worker on each
// page in turn and, where that fails, repeats the job in this process through serve to learn the
// typed error. Both workers are given the same library and digest.
const std::string kLibrary = std::string(QUILLMARK_PDFIUM_DIR) + "/libquillmark-pdfium.so";

std::string pinned_digest() { return testing::pinned_digest(kLibrary); }

// Without `pages` no third argument is passed at all, and the worker answers with the page count
// alone; an empty string would be passed on as an argument.
ProcessResult run_pdf_worker(const std::string& pdf, std::optional<std::string> pages) {
  std::vector<std::string> args = {kLibrary, pinned_digest()};
  if (pages.has_value()) args.push_back(*pages);
  return run_process(QUILLMARK_PDF_WORKER_PATH, ProcessOptions{.args = args, .input = pdf});
}

// A sample that cannot be read becomes an empty string; the sample cases then fail on their
// comparison, since no bytes give an open error and not a count of 3.
std::string sample_pdf() {
  const auto bytes = read_whole_file(QUILLMARK_SAMPLE_PDF);
  return bytes.has_value() ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::string packed_ten_pages() {
  auto bytes = fx::ten_pages_in_object_streams();
  // The error is only evaluated when the check fails, so error() is not called on a result that
  // holds a value. ASSERT_TRUE cannot be used here, because it returns without a value and this
  // function returns a string.
  EXPECT_TRUE(bytes.has_value()) << bytes.error();
  return bytes.value_or("");
}

std::string needs_password() {
  // The worker's command line is given no password, so a document that needs this one must end in
  // the open error "password".
  auto bytes = fx::encrypted(fx::square_page(0), "user-secret");
  EXPECT_TRUE(bytes.has_value()) << bytes.error();
  return bytes.value_or("");
}

struct Geometry {
  // Lengths are in thousandths of a point, so a page 612 points wide has media_width 612000. The
  // last four are the crop box, written as its origin and size and not as two corners.
  std::int64_t media_width, media_height, x, y, width, height;
  unsigned rotation_degrees;
  // Size of the crop box after rotation, at 4/3 pixel per point and in whole pixels: a crop
  // 523.276 points wide gives 697.7, written as 698.
  std::uint32_t pixel_width, pixel_height;
};

// A template, so each number reaches the std::to_string overload of its own type: page 4294967295
// stays unsigned and does not print as -1.
std::string n(auto value) { return std::to_string(value); }

// The key order and the lack of spaces are part of the expectation, because the result is compared
// as text and not as parsed JSON.
std::string geometry_page(std::uint32_t physical, const Geometry& g) {
  return "{\"physical\":" + n(physical) + ",\"geometry\":{\"media_width\":" + n(g.media_width) +
         ",\"media_height\":" + n(g.media_height) + ",\"crop\":{\"x\":" + n(g.x) + ",\"y\":" + n(g.y) +
         ",\"width\":" + n(g.width) + ",\"height\":" + n(g.height) + "},\"rotation_degrees\":" +
         n(g.rotation_degrees) + ",\"pixel_width\":" + n(g.pixel_width) + ",\"pixel_height\":" +
         n(g.pixel_height) + "}}";
}
std::string refused_page(std::uint32_t physical, const std::string& refusal) {
  return "{\"physical\":" + n(physical) + ",\"refusal\":\"" + refusal + "\"}";
}
std::string out_of_range_page(std::uint32_t physical) {
  return "{\"physical\":" + n(physical) + ",\"out_of_range\":true}";
}

// Leaves the object open: each caller adds its own members and the closing brace. The hash is
// taken over the exact bytes sent to the worker, also when there are none.
std::string head(const std::string& pdf) {
  return "{\"version\":1,\"source_hash\":\"" + digest_text(byte_view(pdf)) + "\"";
}
std::string count_line(const std::string& pdf, int count) {
  return head(pdf) + ",\"page_count\":" + n(count) + "}\n";
}
std::string pages_line(const std::string& pdf, int count, const std::vector<std::string>& pages) {
  std::string list;
  // The comma goes in front of each page but the first, which is recognised by the list still
  // being empty.
  for (const auto& page : pages) list += (list.empty() ? "" : ",") + page;
  return head(pdf) + ",\"page_count\":" + n(count) + ",\"pages\":[" + list + "]}\n";
}
// A document that does not open has neither page_count nor pages in its line, even when a page was
// asked for.
std::string open_error_line(const std::string& pdf, const char* error) {
  return head(pdf) + ",\"open_error\":\"" + error + "\"}\n";
}

// 612 by 792 points times 4/3 gives 816 by 1056 pixels.
constexpr Geometry kLetter{612000, 792000, 0, 0, 612000, 792000, 0, 816, 1056};
// Rotation by 90 degrees swaps only the pixel size; the media and crop boxes keep the page's own
// unrotated numbers.
constexpr Geometry kLetterSideways{612000, 792000, 0, 0, 612000, 792000, 90, 1056, 816};

TEST(PdfWorker, FactsOfTheTestDocuments) {
  const std::string password = needs_password();
  const std::string five = fx::five_pages();
  const std::string ten = packed_ten_pages();
  const std::string sample = sample_pdf();
  const std::string truncated = fx::square_page(0).substr(0, 40);
  const std::string oversized = fx::oversized_page();
  const std::string off_origin = fx::media_off_origin();
  std::vector<std::string> ten_geometries;
  for (std::uint32_t page = 1; page <= 10; ++page) ten_geometries.push_back(geometry_page(page, kLetter));

  const struct {
    const char* name;
    std::string pdf;
    std::optional<std::string> pages;
    // The complete expected output, newline included.
    std::string line;
  } kCases[] = {
      {"user password needed", password, std::nullopt, open_error_line(password, "password")},
      {"user password needed, page 1", password, "1", open_error_line(password, "password")},
      {"not a PDF", fx::not_a_pdf(), "1", open_error_line(fx::not_a_pdf(), "format")},
      {"no bytes at all", "", std::nullopt, open_error_line("", "format")},
      {"truncated in its header", truncated, std::nullopt, open_error_line(truncated, "format")},
      {"page past the end", five, "6", pages_line(five, 5, {out_of_range_page(6)})},
      {"largest page number", five, "4294967295", pages_line(five, 5, {out_of_range_page(4294967295u)})},
      {"over the pixel limit", oversized, "1",
       pages_line(oversized, 1,
                  {"{\"physical\":1,\"refusal\":\"pixel limit\",\"pixel_width\":13334,\"pixel_height\":13334}"})},
      {"at the pixel limit", fx::pixel_limit_page(), "1",
       pages_line(fx::pixel_limit_page(), 1,
                  {geometry_page(1, {3000000, 2250000, 0, 0, 3000000, 2250000, 0, 4000, 3000})})},
      {"media box off the origin", off_origin, "1",
       pages_line(off_origin, 1, {refused_page(1, "unsupported media origin")})},
      {"rotate 0", fx::square_page(0), "1", pages_line(fx::square_page(0), 1, {geometry_page(1, kLetter)})},
      {"rotate 90", fx::square_page(90), "1",
       pages_line(fx::square_page(90), 1, {geometry_page(1, kLetterSideways)})},
      {"rotate 180", fx::square_page(180), "1",
       pages_line(fx::square_page(180), 1,
                  {geometry_page(1, {612000, 792000, 0, 0, 612000, 792000, 180, 816, 1056})})},
      {"rotate 270", fx::square_page(270), "1",
       pages_line(fx::square_page(270), 1,
                  {geometry_page(1, {612000, 792000, 0, 0, 612000, 792000, 270, 1056, 816})})},
      {"page tree in an object stream, count", ten, std::nullopt, count_line(ten, 10)},
      {"page tree in an object stream, every page", ten, "1-10", pages_line(ten, 10, ten_geometries)},
      {"sample, count", sample, std::nullopt, count_line(sample, 3)},
      // Page 3: A4 with the crop box [36 36 559.2756 805.8898].
      {"sample, every page and one more", sample, "+1-4",
       pages_line(sample, 3,
                  {geometry_page(1, kLetter), geometry_page(2, kLetterSideways),
                   geometry_page(3, {595276, 841890, 36000, 36000, 523276, 769890, 0, 698, 1027}),
                   out_of_range_page(4)})},
      {"five pages, 2-3", five, "2-3",
       pages_line(five, 5,
                  {geometry_page(2, {210000, 200000, 0, 0, 210000, 200000, 0, 280, 267}),
                   geometry_page(3, {240000, 200000, 0, 0, 240000, 200000, 0, 320, 267})})},
      {"beyond the page index range", five, "2147483647-2147483649",
       pages_line(five, 5, {out_of_range_page(2147483647), out_of_range_page(2147483648u),
                            out_of_range_page(2147483649u)})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result = run_pdf_worker(c.pdf, c.pages);
    // Documents that do not open and pages that are refused or out of range are still answers, so
    // they too exit with 0.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, c.line);
  }
}

// The job's own failures keep status 1 and print nothing.
TEST(PdfWorker, FailuresOfTheJobItself) {
  // These arguments parse, so the status is 1 and not the 2 of an unusable command line: page 0 is
  // a well-formed number that the job itself rejects. The last input is 67108865 bytes, one more
  // than 64 MiB.
  const std::string pdf = fx::square_page(0);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  } kCases[] = {
      {"page zero", {kLibrary, pinned_digest(), "0"}, pdf},
      {"range from page zero", {kLibrary, pinned_digest(), "0-3"}, pdf},
      {"library changed", {kLibrary, std::string(64, '0')}, pdf},
      {"source too large", {kLibrary, pinned_digest()}, std::string(64 * 1024 * 1024 + 1, ' ')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result = run_process(QUILLMARK_PDF_WORKER_PATH, ProcessOptions{.args = c.args, .input = c.input});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
}

// Several cases sit just past a limit: 1-100001 asks for one page more than the widest range of
// 100000, and 4294967296 is one more than a 32-bit page number can hold.
TEST(PdfWorker, UnusableCommandLinesExitTwoWithoutReading) {
  const std::string digest = pinned_digest();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {kLibrary},
      {kLibrary, digest, "1", "2"},
      {kLibrary, "bad\xFF"},
      {kLibrary, digest, "3-2"},
      {kLibrary, digest, "1-100001"},
      {kLibrary, digest, "-1"},
      {kLibrary, digest, "1-"},
      {kLibrary, digest, "1 "},
      {kLibrary, digest, "4294967296"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string input = "%PDF-1.7 left in the pipe";
    const auto result = run_process(QUILLMARK_PDF_WORKER_PATH,
                                    ProcessOptions{.args = cases[i], .input = input, .preload_input = true});
    EXPECT_EQ(result.exit_code, 2);
    // The whole input must still be there, which shows that the worker judges its command line
    // before it takes a byte from standard input.
    EXPECT_EQ(result.input_left, input);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
}

// A wide range is one process and one line; every page past the end says so.
TEST(PdfWorker, TheWidestRangeIsOneLine) {
  const std::string pdf = fx::five_pages();
  const auto result = run_pdf_worker(pdf, "1-100000");
  // Stops here on a failed run, whose empty output would make the parser throw.
  ASSERT_EQ(result.exit_code, 0);
  const auto facts = nlohmann::json::parse(result.out);
  // Checked before the indexing below, which reaches up to element 99999, the entry for page
  // 100000.
  ASSERT_EQ(facts["pages"].size(), 100000u);
  for (std::uint32_t page = 1; page <= 5; ++page) EXPECT_TRUE(facts["pages"][page - 1].contains("geometry"));
  EXPECT_EQ(facts["pages"][99999], nlohmann::json::parse(out_of_range_page(100000)));
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
}

// The name the pdf-worker gives the page worker's failed job, when it has one.
std::optional<std::string> refusal_for(const JobError& error) {
  // get yields null when the error is of another kind, and the PDFium failures are then tried in
  // turn.
  if (const auto* message = error.get<JobMessage>()) return std::string(message_text(*message));
  if (error.is(PdfiumFailure::Kind::UnknownRotation)) return "unknown rotation";
  // CallFailed does not tell which call failed, so one string holds both names; the caller looks
  // for the worker's refusal inside it and does not test for equality.
  if (error.is(PdfiumFailure::Kind::CallFailed)) return "page load failed or box read failed";
  // Any other error has no counterpart among the refusals, and the caller treats it as a test
  // failure.
  return std::nullopt;
}

// For every page of every fixture and one past its end: where the page worker
// renders, the pdf-worker's geometry is the header's, byte for byte; where it
// refuses, the pdf-worker names the same check as the job's own error.
TEST(PdfWorker, AgreesWithThePageWorkerOnEveryPage) {
  std::vector<fx::Fixture> documents = fx::all_fixtures();
  documents.push_back({"ten pages in an object stream", packed_ten_pages()});
  documents.push_back({"user password needed", needs_password()});
  const std::string digest = pinned_digest();
  // Counts the pages really compared, so that the test cannot pass when the documents yield almost
  // none, for instance because they all fail to open.
  std::size_t pages_compared = 0;
  for (const auto& document : documents) {
    SCOPED_TRACE(document.name);
    // One run covers every page of these documents and the first one past.
    const auto described = run_pdf_worker(document.bytes, "1-64");
    ASSERT_EQ(described.exit_code, 0);
    const auto facts = nlohmann::json::parse(described.out);
    // A document that did not open has no page_count and counts as 0, so the loop below still runs
    // once, for page 1.
    const std::uint32_t count = facts.value("page_count", 0u);
    // Keeps count + 1 within the 1-64 asked for above: with 63 pages, page 64 is the last one
    // compared and still has an entry.
    ASSERT_LT(count, 64u);

    for (std::uint32_t page = 1; page <= count + 1; ++page) {
      SCOPED_TRACE(page);
      const auto rendered = run_process(QUILLMARK_PAGE_WORKER_PATH,
                                        ProcessOptions{.args = {kLibrary, digest, std::to_string(page)},
                                                       .input = document.bytes});
      // Where the page worker failed, the same job in this process says why.
      const auto job = rendered.exit_code == 0
                           ? std::expected<void, JobError>()
                           : serve(kLibrary, digest, page,
                                   std::make_unique<testing::MemoryReader>(document.bytes,
                                                                           std::make_shared<testing::ReaderLog>()),
                                   std::make_unique<testing::MemoryWriter>(std::make_shared<testing::WriterLog>()),
                                   std::nullopt);
      // Ties the two runs together: the error examined below explains the page worker's failure
      // only if the job fails in this process as well.
      ASSERT_EQ(rendered.exit_code, job.has_value() ? 0 : 1);
      // There are no page entries to compare here; the page worker must have failed at opening the
      // document too.
      if (facts.contains("open_error")) {
        EXPECT_FALSE(job.has_value());
        EXPECT_TRUE(job.error().is(PdfiumFailure::Kind::OpenFailed));
        continue;
      }
      ++pages_compared;
      // The range asked for began at page 1, so page N lies at index N - 1.
      const auto& facts_page = facts["pages"][page - 1];
      EXPECT_EQ(facts_page["physical"], page);
      if (job.has_value()) {
        // The geometry object exactly as the header carries it.
        const std::string header = rendered.out.substr(0, rendered.out.find('\n'));
        // Cuts the member out as raw text, from its key up to the comma before png_bytes. Parsing
        // both sides would hide a difference in spacing or key order.
        const std::size_t from = header.find("\"geometry\":");
        const std::size_t to = header.find(",\"png_bytes\":");
        ASSERT_NE(from, std::string::npos);
        const std::string geometry_member = header.substr(from, to - from);
        // The page number in front and the brace behind make this one whole page entry, so the
        // same geometry under another page does not match.
        EXPECT_NE(described.out.find("{\"physical\":" + std::to_string(page) + "," + geometry_member + "}"),
                  std::string::npos)
            << header;
        continue;
      }
      if (job.error().is(PdfiumFailure::Kind::PageOutOfRange)) {
        EXPECT_EQ(facts_page, nlohmann::json::parse(out_of_range_page(page)));
        continue;
      }
      // What is left is a page that exists but was not rendered, so the facts must give a refusal
      // for it.
      ASSERT_TRUE(facts_page.contains("refusal")) << facts_page;
      const auto expected = refusal_for(job.error());
      ASSERT_TRUE(expected.has_value()) << describe(job.error());
      EXPECT_NE(expected->find(facts_page["refusal"].get<std::string>()), std::string::npos)
          << facts_page << " against " << describe(job.error());
    }
  }
  EXPECT_GE(pages_compared, 40u);
}

}  // namespace
}  // namespace quillmark
