// The job from source bytes to header and PNG, through the fake PDFium: the
// order of PDFium calls, the checks between them, and the release order on
// every path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "quillmark/core/digest.hpp"
#include "quillmark/job/serve.hpp"
#include "quillmark/testing/files.hpp"
#include "quillmark/testing/memory_io.hpp"
#include "fake_pdfium_job.hpp"

namespace quillmark {
namespace {

using testing::MemoryReader;
using testing::MemoryWriter;
using testing::ReaderLog;
using testing::WriterLog;


// Runs the whole job, from source bytes through PDFium to the written header and PNG, against a
// fake PDFium library. A test sets environment variables that tell the fake what to report, calls
// run, and then reads two records: the fake's log of calls, through calls, and the output gathered
// in writer_. Both records grow from run to run, so a test that runs the job more than once has to
// empty whichever one it compares. The helpers split the output at its first newline into header
// and PNG.
class Pipeline : public FakePdfiumJob {
 protected:
  // serve takes over the reader and the writer; the output stays readable afterwards because the
  // writer shares writer_ with the fixture. The source is 15 bytes long, the size that the
  // expected load call shows.
  std::expected<void, JobError> run(std::uint32_t page = 1, MemoryWriter::Faults faults = {}) {
    return serve(kFake, digest_, page, std::make_unique<MemoryReader>("%PDF-1.7 source", std::make_shared<ReaderLog>()),
                 std::make_unique<MemoryWriter>(writer_, faults), std::nullopt);
  }

  // The calls that release something, in the order they were made.
  std::vector<std::string> releases() const {
    std::vector<std::string> found;
    for (const auto& line : calls()) {
      // Compares whole lines, which works because these calls are logged without arguments.
      if (line == "FPDFBitmap_Destroy" || line == "FPDF_ClosePage" || line == "FPDF_CloseDocument") found.push_back(line);
    }
    return found;
  }
  // Matches by prefix, so a name followed by arguments is found without spelling them out. A
  // trailing space in the prefix closes the last word, so 864x720 does not also match 864x7200.
  bool called(std::string_view prefix) const {
    for (const auto& line : calls()) {
      if (line.starts_with(prefix)) return true;
    }
    return false;
  }
  nlohmann::json header() const {
    return nlohmann::json::parse(writer_->bytes.substr(0, writer_->bytes.find('\n')));
  }
  std::string png() const { return writer_->bytes.substr(writer_->bytes.find('\n') + 1); }
  // The cast to an unsigned byte matters where char is signed: 0xFF would otherwise widen to all
  // ones and overwrite the bytes already shifted in. The bytes 0, 0, 0, 100 give 100.
  static std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
  }

  std::shared_ptr<WriterLog> writer_ = std::make_shared<WriterLog>();
};

// The calls that carry the job's settings and arguments, in order, with the
// releases in reverse order of acquisition; the plain getters between them
// may come in any order. The bitmap's rows are the worker's own, packed.
TEST_F(Pipeline, CallsPdfiumWithTheFixedSettingsAndReleasesInReverse) {
  ASSERT_TRUE(run().has_value());
  // The numbers hang together: 816 / 612 and 1056 / 792 are both 1.33333, and a packed row of 816
  // pixels at 4 bytes is 3264.
  const std::vector<std::string> expected = {
      "FPDF_InitLibrary",
      "FPDF_LoadMemDocument64 size=15 data=set password=''",
      "FPDF_LoadPage 0",
      "FPDFBitmap_CreateEx 816x1056 format=4 first_scan=set stride=3264",
      "FPDFBitmap_FillRect 0 0 816 1056 0xFFFFFFFF",
      "FPDF_RenderPageBitmapWithMatrix matrix=1.33333,0,0,1.33333,0,0 clip=0,0,816,1056 flags=0x10",
      "FPDFBitmap_Destroy",
      "FPDF_ClosePage",
      "FPDF_CloseDocument",
  };
  std::vector<std::string> significant;
  for (const auto& line : calls()) {
    const bool released = line == "FPDFBitmap_Destroy" || line == "FPDF_ClosePage" || line == "FPDF_CloseDocument";
    // A space in the line means the call was logged with arguments. Getters without arguments drop
    // out, so their order is left free, while the start of the library and the releases are kept
    // by name.
    if (line.find(' ') != std::string::npos || line == "FPDF_InitLibrary" || released) significant.push_back(line);
  }
  EXPECT_EQ(significant, expected);
  const auto h = header();
  EXPECT_EQ(h["geometry"]["crop"], nlohmann::json({{"x", 0}, {"y", 0}, {"width", 612000}, {"height", 792000}}));
  EXPECT_EQ(h["png_bytes"], png().size());
  EXPECT_EQ(writer_->flushes, 1u);
}

TEST_F(Pipeline, RotatedPageRendersWithSwappedSides) {
  // Page numbers start at 1, so the count has to be raised to 3 for page 3 to exist.
  setenv("FAKE_PDFIUM_PAGE_COUNT", "3", 1);
  setenv("FAKE_PDFIUM_ROTATION", "1", 1);
  setenv("FAKE_PDFIUM_CROP_BOX", "36 72 576 720", 1);
  ASSERT_TRUE(run(3).has_value());
  // The crop of 540 by 648 points is 720 by 864 pixels, and the quarter turn swaps them. The crop
  // in the header stays unrotated.
  EXPECT_TRUE(called("FPDFBitmap_CreateEx 864x720 "));
  const auto h = header();
  EXPECT_EQ(h["physical"], 3);
  EXPECT_EQ(h["geometry"]["rotation_degrees"], 90);
  EXPECT_EQ(h["geometry"]["crop"], nlohmann::json({{"x", 36000}, {"y", 72000}, {"width", 540000}, {"height", 648000}}));
  EXPECT_FALSE(called("FPDF_GetPageBoundingBox")) << "a page with its own boxes needs no stand-in";
}

// A box kept on the page tree is not the page's own: PDFium's visible area
// stands in for the crop box, and the media box is asked of the page tree
// through the crop box, which is then set back to the visible area.
TEST_F(Pipeline, BoxesInheritedFromThePageTree) {
  // The visible area lists its top before its bottom, unlike the other boxes. The third row tells
  // from which edge y counts: the area reaches from 0 up to 720 on a page 792 high, and y is 792 -
  // 720 = 72 points, so it is measured down from the top. In the other rows the margins above and
  // below are equal.
  static constexpr struct {
    const char* media;
    const char* crop;
    const char* visible;  // left top right bottom
    const char* tree_media;
    std::int64_t media_width, media_height, x, y, width, height;
    const char* crop_set_back;  // none when the media box is the page's own
  } kCases[] = {
      {"none", "none", "0 792 612 0", "0 0 612 792", 612000, 792000, 0, 0, 612000, 792000, "0 0 612 792"},
      {"0 0 612 792", "none", "36 720 576 72", "none", 612000, 792000, 36000, 72000, 540000, 648000, "none"},
      {"none", "none", "0 720 540 0", "0 0 612 792", 612000, 792000, 0, 72000, 540000, 720000, "0 0 540 720"},
      // Its own crop box, not at the origin, inside the tree's media box.
      {"none", "36 36 576 756", "36 756 576 36", "0 0 612 792", 612000, 792000, 36000, 36000, 540000, 720000,
       "36 36 576 756"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.visible);
    // All four variables are set for each row, with "none" written out, so nothing carries over
    // from the row before.
    setenv("FAKE_PDFIUM_MEDIA_BOX", c.media, 1);
    setenv("FAKE_PDFIUM_CROP_BOX", c.crop, 1);
    setenv("FAKE_PDFIUM_BOUNDING_BOX", c.visible, 1);
    setenv("FAKE_PDFIUM_TREE_MEDIA_BOX", c.tree_media, 1);
    clear_calls();
    writer_->bytes.clear();
    ASSERT_TRUE(run().has_value());
    const auto g = header()["geometry"];
    EXPECT_EQ(g["media_width"], c.media_width);
    EXPECT_EQ(g["media_height"], c.media_height);
    EXPECT_EQ(g["crop"], nlohmann::json({{"x", c.x}, {"y", c.y}, {"width", c.width}, {"height", c.height}}));
    // The crop box may be set more than once, first to ask for the media box and then to put it
    // back, so the last call is the one that counts. "none" stays if there was no such call, as
    // expected when the page has its own media box.
    std::string last_set = "none";
    for (const auto& line : calls()) {
      if (line.starts_with("FPDFPage_SetCropBox ")) last_set = line.substr(std::string_view("FPDFPage_SetCropBox ").size());
    }
    EXPECT_EQ(last_set, c.crop_set_back);
  }
}

TEST_F(Pipeline, ActualBitmapSizeReplacesTheTargetSize) {
  // The page asks for 816 by 1056 but the bitmap reports 100 by 50; header and PNG must both
  // follow the bitmap, or a reader would get two different sizes.
  setenv("FAKE_PDFIUM_BITMAP_SIZE", "100 50", 1);
  ASSERT_TRUE(run().has_value());
  const auto g = header()["geometry"];
  EXPECT_EQ(g["pixel_width"], 100);
  EXPECT_EQ(g["pixel_height"], 50);
  // In a PNG the width stands at byte 16, after the 8 byte signature and the length and type of
  // the first chunk, and the height follows at 20.
  EXPECT_EQ(big_endian(png(), 16), 100u);
  EXPECT_EQ(big_endian(png(), 20), 50u);
}

// A bitmap whose rows have a gap after them is read row by row.
TEST_F(Pipeline, RowsWithAGapGiveTheSameAnswer) {
  // Set for both runs, so that the page is not plain white: on a blank page, rows read from the
  // wrong place could still look right.
  setenv("FAKE_PDFIUM_PAINT", "3 2 40 9", 1);
  ASSERT_TRUE(run().has_value());
  const std::string without_gap = writer_->bytes;
  writer_->bytes.clear();
  setenv("FAKE_PDFIUM_STRIDE_EXTRA", "12", 1);
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(writer_->bytes, without_gap);
}

TEST_F(Pipeline, FailuresReleaseInOrderAndWriteNothing) {
  using Kind = PdfiumFailure::Kind;
  // Each list is the tail of the one before it: the earlier the job fails, the less it holds, and
  // what it holds is released last acquired first.
  const std::vector<std::string> all = {"FPDFBitmap_Destroy", "FPDF_ClosePage", "FPDF_CloseDocument"};
  const std::vector<std::string> page_and_document = {"FPDF_ClosePage", "FPDF_CloseDocument"};
  const std::vector<std::string> document = {"FPDF_CloseDocument"};
  // Page 2147483648 has index 2147483647, which still fits a signed 32 bit integer and is merely
  // out of range; the next page does not fit and fails as a conversion. Open errors 0 and 7 are
  // both reported as 1, while 4 is kept. The pixel limit appears twice, once for the planned size,
  // before a bitmap exists, and once for the size the bitmap reports, where 4001 by 3000 is
  // already too many.
  const struct {
    std::vector<std::pair<const char*, const char*>> env;
    std::uint32_t page;
    JobError expected;
    std::vector<std::string> released;
  } kCases[] = {
      {{{"FAKE_PDFIUM_OPEN_ERROR", "4"}}, 1, PdfiumFailure::open_failed(4), {}},
      {{{"FAKE_PDFIUM_OPEN_ERROR", "0"}}, 1, PdfiumFailure::open_failed(1), {}},
      {{{"FAKE_PDFIUM_OPEN_ERROR", "7"}}, 1, PdfiumFailure::open_failed(1), {}},
      {{}, 2, PdfiumFailure::of(Kind::PageOutOfRange), document},
      {{}, 2147483648u, PdfiumFailure::of(Kind::PageOutOfRange), document},
      {{}, 2147483649u, IntConversion::OutOfRange, document},
      {{}, 4294967295u, IntConversion::OutOfRange, document},
      {{{"FAKE_PDFIUM_LOAD_PAGE_FAILS", "1"}}, 1, PdfiumFailure::of(Kind::CallFailed), document},
      {{{"FAKE_PDFIUM_MEDIA_BOX", "none"}}, 1, PdfiumFailure::of(Kind::CallFailed), page_and_document},
      {{{"FAKE_PDFIUM_MEDIA_BOX", "10 10 622 802"}}, 1, JobMessage::UnsupportedMediaOrigin, page_and_document},
      {{{"FAKE_PDFIUM_ROTATION", "4"}}, 1, PdfiumFailure::of(Kind::UnknownRotation), page_and_document},
      {{{"FAKE_PDFIUM_ROTATION", "-1"}}, 1, PdfiumFailure::of(Kind::UnknownRotation), page_and_document},
      {{{"FAKE_PDFIUM_MEDIA_BOX", "0 0 10000 10000"}}, 1, JobMessage::PixelLimit, page_and_document},
      {{{"FAKE_PDFIUM_CREATE_FAILS", "1"}}, 1, PdfiumFailure::of(Kind::CallFailed), page_and_document},
      {{{"FAKE_PDFIUM_BITMAP_SIZE", "-1 10"}}, 1, IntConversion::OutOfRange, all},
      {{{"FAKE_PDFIUM_BITMAP_SIZE", "0 10"}}, 1, JobMessage::InvalidGeometry, all},
      {{{"FAKE_PDFIUM_BITMAP_SIZE", "4001 3000"}}, 1, JobMessage::PixelLimit, all},
      {{{"FAKE_PDFIUM_STRIDE_EXTRA", "-4"}}, 1, IoError::other("invalid bitmap length"), all},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(describe(c.expected) + " page " + std::to_string(c.page));
    // Clearing first keeps one row's settings out of the next. The log path is then set again,
    // because releases reads what the fake writes there.
    testing::clear_fake_pdfium_environment();
    setenv("FAKE_PDFIUM_LOG", log_.c_str(), 1);
    for (const auto& [name, value] : c.env) setenv(name, value, 1);
    testing::write_file(log_, "");
    writer_->bytes.clear();
    auto result = run(c.page);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected) << describe(result.error());
    EXPECT_EQ(releases(), c.released);
    EXPECT_EQ(writer_->bytes, "");
  }
}

// Two stages of refusal: page 2 of a single page document is turned down before a page is loaded,
// and a page number whose index does not fit is turned down before the page count is even asked
// for.
TEST_F(Pipeline, PageIndexIsCheckedBeforeLoading) {
  auto result = run(2);
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(called("FPDF_LoadPage"));
  // Empties the log, as the first run did ask for the page count and would spoil the check below.
  testing::write_file(log_, "");
  (void)run(2147483649u);
  EXPECT_FALSE(called("FPDF_GetPageCount"));
}

TEST_F(Pipeline, WriteFailureKeepsThePrefixAndReleasesEverything) {
  // The header is longer than 100 bytes, so the writer breaks off inside it. Unlike the failures
  // before writing, this one leaves output behind, and the caller must not take it for an answer.
  auto result = run(1, {.fail_after = 100});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), JobError(IoError::from_errno(EPIPE)));
  EXPECT_EQ(writer_->bytes.size(), 100u);
  EXPECT_EQ(writer_->bytes.substr(0, 12), "{\"version\":1");
  EXPECT_EQ(releases(), (std::vector<std::string>{"FPDFBitmap_Destroy", "FPDF_ClosePage", "FPDF_CloseDocument"}));
}

TEST_F(Pipeline, NoPixelBufferIsAnInternalFailure) {
  setenv("FAKE_PDFIUM_NO_BUFFER", "1", 1);
  // EXPECT_EXIT runs the job in a child process, so its exit with code 101 does not end the test
  // program; the text is looked for in what the child prints to stderr. The variable is set
  // beforehand so that the child has it too.
  EXPECT_EXIT((void)run(), ::testing::ExitedWithCode(101), "no pixel buffer");
}

}  // namespace
}  // namespace quillmark
