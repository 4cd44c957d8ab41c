// The engine worker's job through the fake PDFium: each page's frame is what
// `serve` writes for that page, a page that fails gets its failure frame and
// the next one follows, and everything a page holds is released before the
// next is loaded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "quillmark/core/digest.hpp"
#include "quillmark/job/serve.hpp"
#include "quillmark/job/serve_range.hpp"
#include "quillmark/testing/files.hpp"
#include "quillmark/testing/memory_io.hpp"
#include "fake_pdfium_job.hpp"

namespace quillmark {
namespace {

constexpr std::string_view kSource = "%PDF-1.7 source";

class ServeRange : public FakePdfiumJob {
 protected:
  std::expected<std::string, JobError> frames(PageRange pages, testing::MemoryWriter::Faults faults = {}) {
    auto written = std::make_shared<testing::WriterLog>();
    auto done = serve_range(kFake, digest_, pages,
                            std::make_unique<testing::MemoryReader>(std::string(kSource),
                                                                    std::make_shared<testing::ReaderLog>()),
                            std::make_unique<testing::MemoryWriter>(written, faults), std::nullopt);
    last_output_ = written->bytes;
    if (!done.has_value()) return std::unexpected(done.error());
    return written->bytes;
  }
  std::string served(std::uint32_t page) {
    auto written = std::make_shared<testing::WriterLog>();
    auto done = serve(kFake, digest_, page,
                      std::make_unique<testing::MemoryReader>(std::string(kSource),
                                                              std::make_shared<testing::ReaderLog>()),
                      std::make_unique<testing::MemoryWriter>(written), std::nullopt);
    EXPECT_TRUE(done.has_value());
    return written->bytes;
  }

  std::string last_output_;
};

TEST_F(ServeRange, EachAnswerIsServesAndThePagesAfterTheLastSaySo) {
  setenv("FAKE_PDFIUM_PAGE_COUNT", "3", 1);
  setenv("FAKE_PDFIUM_PAINT", "10 10 5 5", 1);
  const auto out = frames(PageRange{2, 5});
  ASSERT_TRUE(out.has_value()) << describe(out.error());
  EXPECT_EQ(*out, served(2) + served(3) + "{\"failed\":4,\"out_of_range\":true}\n" +
                      "{\"failed\":5,\"out_of_range\":true}\n" + "{\"frames\":4,\"page_count\":3}\n");
}

// The document stays open from page to page unless a page's text would be
// drawn at a scale near one drawn before: that page comes from the document
// opened anew. Every page is released before the next, the document last.
TEST_F(ServeRange, TheDocumentIsOpenedAnewOnlyBeforeAPageThatCouldTakeAnotherPagesGlyphs) {
  const struct {
    const char* name;
    const char* scales;  // of each page's one text object
    std::vector<bool> reopened_before;
  } kCases[] = {
      {"no text", nullptr, {false, false, false}},
      {"equal scales", "1 1 1", {false, false, false}},
      {"far apart", "1 2 0.5", {false, false, false}},
      {"near after equal", "1 1 1.00001", {false, false, true}},
      // What came before the new opening no longer counts.
      {"near, then near the one before it", "1 1.00001 1", {false, true, true}},
      {"near, then far", "1 1.00001 3", {false, true, false}},
  };
  setenv("FAKE_PDFIUM_PAGE_COUNT", "3", 1);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    clear_calls();
    if (c.scales != nullptr) setenv("FAKE_PDFIUM_TEXT_SCALES", c.scales, 1);
    ASSERT_TRUE(frames(PageRange{1, 3}).has_value());
    unsetenv("FAKE_PDFIUM_TEXT_SCALES");
    std::vector<std::string> sequence;
    for (const auto& call : calls()) {
      if (call.starts_with("FPDF_LoadMemDocument64") || call.starts_with("FPDF_LoadPage") ||
          call.starts_with("FPDFBitmap_CreateEx") || call == "FPDFBitmap_Destroy" || call == "FPDF_ClosePage" ||
          call == "FPDF_CloseDocument") {
        sequence.push_back(call.substr(0, call.find(' ')));
      }
    }
    std::vector<std::string> expected{"FPDF_LoadMemDocument64"};
    for (const bool reopened : c.reopened_before) {
      if (reopened) {
        // Loaded and surveyed, then released with the document.
        expected.insert(expected.end(),
                        {"FPDF_LoadPage", "FPDF_ClosePage", "FPDF_CloseDocument", "FPDF_LoadMemDocument64"});
      }
      expected.insert(expected.end(), {"FPDF_LoadPage", "FPDFBitmap_CreateEx", "FPDFBitmap_Destroy", "FPDF_ClosePage"});
    }
    expected.push_back("FPDF_CloseDocument");
    EXPECT_EQ(sequence, expected);
  }
}

// Each failure, before rendering or after, gets its frame and the range goes
// on to its closing line.
TEST_F(ServeRange, FailureFrames) {
  const struct {
    const char* name;
    const char* value;
    const char* frame;
  } kCases[] = {
      {"FAKE_PDFIUM_ROTATION", "4", R"({"failed":1,"refusal":"unknown rotation"})"},
      {"FAKE_PDFIUM_MEDIA_BOX", "0 0 10000 10000",
       R"({"failed":1,"refusal":"pixel limit","pixel_width":13334,"pixel_height":13334})"},
      {"FAKE_PDFIUM_CREATE_FAILS", "1", R"({"failed":1,"refusal":"render failed"})"},
      {"FAKE_PDFIUM_BITMAP_SIZE", "-1 10", R"({"failed":1,"refusal":"render failed"})"},
      {"FAKE_PDFIUM_STRIDE_EXTRA", "-4", R"({"failed":1,"refusal":"render failed"})"},
      {"FAKE_PDFIUM_BITMAP_SIZE", "0 10", R"({"failed":1,"refusal":"invalid geometry"})"},
      {"FAKE_PDFIUM_BITMAP_SIZE", "4001 3000",
       R"({"failed":1,"refusal":"pixel limit","pixel_width":4001,"pixel_height":3000})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    setenv(c.name, c.value, 1);
    const auto out = frames(PageRange{1, 2});
    ASSERT_TRUE(out.has_value()) << describe(out.error());
    EXPECT_EQ(*out, std::string(c.frame) + "\n{\"failed\":2,\"out_of_range\":true}\n{\"frames\":2,\"page_count\":1}\n");
    unsetenv(c.name);
  }
}

TEST_F(ServeRange, TheJobsOwnFailures) {
  EXPECT_EQ(frames(PageRange{0, 1}).error(), JobError(JobMessage::ZeroPage));
  EXPECT_TRUE(calls().empty()) << "nothing was bound";
  setenv("FAKE_PDFIUM_OPEN_ERROR", "4", 1);
  EXPECT_EQ(frames(PageRange{1, 1}).error(), JobError(PdfiumFailure::open_failed(4)));
  EXPECT_EQ(last_output_, "");
  unsetenv("FAKE_PDFIUM_OPEN_ERROR");
  // A reader gone in the middle of the second page's answer ends the job.
  setenv("FAKE_PDFIUM_PAGE_COUNT", "3", 1);
  const std::size_t one_answer = served(1).size();
  EXPECT_EQ(frames(PageRange{1, 3}, {.fail_after = one_answer + 100}).error(), JobError(IoError::from_errno(EPIPE)));
  EXPECT_EQ(last_output_.size(), one_answer + 100);
}

}  // namespace
}  // namespace quillmark
