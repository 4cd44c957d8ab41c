// The pdf-worker's job through the fake PDFium: how PDFium's last error and
// each failing call become the facts line, and that every page it loads is
// closed again, before the document.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "quillmark/core/digest.hpp"
#include "quillmark/job/describe.hpp"
#include "quillmark/testing/files.hpp"
#include "quillmark/testing/memory_io.hpp"
#include "fake_pdfium_job.hpp"

namespace quillmark {
namespace {


// Runs describe() on a source held in memory. The digest comes from the fake library itself in
// SetUp, so the library check passes and the tests reach the calls behind it.
class Describe : public FakePdfiumJob {
 protected:
  // The facts line without its newline, or the job's error.
  std::expected<std::string, JobError> facts(std::optional<PageRange> pages,
                                             testing::MemoryWriter::Faults faults = {}) {
    // The log is shared by all runs of a test, so it is emptied first. What a failed run wrote
    // stays there for the test to look at.
    writer_->bytes.clear();
    auto done = describe(kFake, digest_, pages,
                         std::make_unique<testing::MemoryReader>("%PDF-1.7 source", std::make_shared<testing::ReaderLog>()),
                         std::make_unique<testing::MemoryWriter>(writer_, faults), std::nullopt);
    // Returned before the newline is looked for, since a failed run may have stopped in the middle
    // of the line.
    if (!done.has_value()) return std::unexpected(done.error());
    EXPECT_TRUE(writer_->bytes.ends_with("\n"));
    // If nothing was written, size() - 1 wraps to the largest value and substr gives an empty
    // string, so the failed expectation above does not also throw.
    return writer_->bytes.substr(0, writer_->bytes.size() - 1);
  }

  // Held here as well as by the writer, which the job owns, so the bytes can still be read once
  // the writer is gone.
  std::shared_ptr<testing::WriterLog> writer_ = std::make_shared<testing::WriterLog>();
};

// A document that does not open is still a finished job: the error becomes part of the facts line.
// Codes 0, 1, 6 and 99 all come out as "unknown".
TEST_F(Describe, OpenErrorsFromPdfiumsLastError) {
  const struct {
    const char* last_error;
    const char* open_error;
  } kCases[] = {{"0", "unknown"}, {"1", "unknown"}, {"2", "file"},    {"3", "format"},
                {"4", "password"}, {"5", "security"}, {"6", "unknown"}, {"99", "unknown"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.last_error);
    setenv("FAKE_PDFIUM_OPEN_ERROR", c.last_error, 1);
    // Asking for pages changes nothing here: the line has neither a page count nor a page list
    // when the document did not open.
    for (const auto& pages : {std::optional<PageRange>{}, std::optional<PageRange>{PageRange{1, 3}}}) {
      const auto line = facts(pages);
      ASSERT_TRUE(line.has_value()) << describe(line.error());
      // ordered_json keeps the keys as they were written, so the comparison also fixes their
      // order.
      const auto parsed = nlohmann::ordered_json::parse(*line);
      EXPECT_EQ(parsed, nlohmann::ordered_json::parse(R"({"version":1,"source_hash":")" +
                                                      digest_text(byte_view("%PDF-1.7 source")) +
                                                      R"(","open_error":")" + c.open_error + "\"}"));
    }
  }
}

// The refusals only a misbehaving PDFium can bring about, each beside a page
// that passes, so the list goes on after a refusal.
TEST_F(Describe, EachFailingCallOrCheckIsNamed) {
  const struct {
    const char* name;
    const char* value;
    const char* refusal;
  } kCases[] = {
      {"FAKE_PDFIUM_LOAD_PAGE_FAILS", "1", "page load failed"},
      {"FAKE_PDFIUM_MEDIA_BOX", "none", "box read failed"},
      {"FAKE_PDFIUM_ROTATION", "4", "unknown rotation"},
      {"FAKE_PDFIUM_ROTATION", "-1", "unknown rotation"},
      {"FAKE_PDFIUM_MEDIA_BOX", "0 0 1000000.0625 792", "invalid point"},
      {"FAKE_PDFIUM_CROP_BOX", "0 800 612 900", "invalid page size"},
      {"FAKE_PDFIUM_MEDIA_BOX", "0.0005 0 612 792", "unsupported media origin"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    setenv(c.name, c.value, 1);
    setenv("FAKE_PDFIUM_PAGE_COUNT", "2", 1);
    testing::write_file(log_, "");
    // With two pages in the document, page 2 meets the failing call and page 3 lies past the end.
    // Both must get an entry, which shows that a refusal does not cut the list short.
    const auto line = facts(PageRange{2, 3});
    ASSERT_TRUE(line.has_value()) << describe(line.error());
    const auto parsed = nlohmann::json::parse(*line);
    EXPECT_EQ(parsed["page_count"], 2);
    EXPECT_EQ(parsed["pages"], nlohmann::json::parse(std::string(R"([{"physical":2,"refusal":")") + c.refusal +
                                                     R"("},{"physical":3,"out_of_range":true}])"));
    // The next row may set another variable. Left in place, a failing page load, for example,
    // would hide the box error expected after it.
    unsetenv(c.name);
  }
}

TEST_F(Describe, EveryLoadedPageIsClosedBeforeTheDocument) {
  setenv("FAKE_PDFIUM_PAGE_COUNT", "4", 1);
  setenv("FAKE_PDFIUM_ROTATION", "1", 1);
  const auto line = facts(PageRange{1, 6});
  ASSERT_TRUE(line.has_value()) << describe(line.error());
  std::vector<std::string> sequence;
  for (const auto& call : calls()) {
    // Bitmap calls are let through the filter although none is expected: one in the sequence would
    // mean that describing a page had drawn it.
    if (call.starts_with("FPDF_LoadPage") || call == "FPDF_ClosePage" || call == "FPDF_CloseDocument" ||
        call.starts_with("FPDFBitmap")) {
      sequence.push_back(call);
    }
  }
  // Pages count from 1 and PDFium's indexes from 0, so pages 1 to 4 load as 0 to 3. Pages 5 and 6
  // are past the end and cause no load at all. Each page is closed before the next is loaded.
  EXPECT_EQ(sequence, (std::vector<std::string>{"FPDF_LoadPage 0", "FPDF_ClosePage", "FPDF_LoadPage 1",
                                                "FPDF_ClosePage", "FPDF_LoadPage 2", "FPDF_ClosePage",
                                                "FPDF_LoadPage 3", "FPDF_ClosePage", "FPDF_CloseDocument"}));
  const auto parsed = nlohmann::json::parse(*line);
  EXPECT_EQ(parsed["pages"][0]["geometry"]["pixel_width"], 1056);
  // The fake's rotation is in quarter turns, so 1 is reported as 90 degrees.
  EXPECT_EQ(parsed["pages"][3]["geometry"]["rotation_degrees"], 90);
}

TEST_F(Describe, TheJobsOwnFailures) {
  EXPECT_EQ(facts(PageRange{0, 2}).error(), JobError(JobMessage::ZeroPage));
  // An untouched log reads as no calls, so page 0 was refused before the library was used.
  EXPECT_TRUE(calls().empty()) << "nothing was bound";
  EXPECT_EQ(facts(PageRange{1, 1}, {.fail_after = 10}).error(), JobError(IoError::from_errno(EPIPE)));
  // A long list goes out in pieces; a failure in the middle ends the job.
  setenv("FAKE_PDFIUM_PAGE_COUNT", "1", 1);
  // Only page 1 exists, so the rest are out-of-range entries of some 34 bytes each. The list
  // therefore runs to over three million bytes, and a failure at 70000 falls well inside it.
  EXPECT_EQ(facts(PageRange{1, 100000}, {.fail_after = 70000}).error(), JobError(IoError::from_errno(EPIPE)));
  EXPECT_EQ(writer_->bytes.size(), 70000u);
}

TEST_F(Describe, ANegativePageCountIsAnInternalFailure) {
  setenv("FAKE_PDFIUM_PAGE_COUNT", "-1", 1);
  // An internal failure ends the process, so the call runs in a child process, which inherits the
  // variable set above. The text is matched against what the child wrote to stderr.
  EXPECT_EXIT((void)facts(std::nullopt), ::testing::ExitedWithCode(101), "negative page count");
}

}  // namespace
}  // namespace quillmark
