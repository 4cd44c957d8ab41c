// The header line and the framing of header, newline and PNG on the output.
#include "quillmark/job/page_header.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>

#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/job/page_geometry.hpp"
#include "quillmark/testing/memory_io.hpp"

namespace quillmark {
namespace {

using testing::MemoryWriter;
using testing::WriterLog;

// Checks the two halves of a page's output: the JSON header line made by encode_header, and the
// frame of header, newline and PNG that write_page_output sends to a writer. The header tests
// compare text, down to the order of members and the length. The framing tests run against a
// MemoryWriter whose log outlives it and records bytes, writes and flushes, so they can tell a
// refusal before the first byte from a failure partway through.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A base record that tests alter field by field. png_bytes is simply a number here; no image
// stands behind it, and the encoder writes it as given.
PageHeader letter_header() {
  PageHeader wire;
  wire.source_hash = std::string(64, '0');
  wire.physical = 1;
  wire.geometry = PageGeometry{612000, 792000, {0, 0, 612000, 792000}, 0, 816, 1056};
  wire.png_bytes = 2586407;
  return wire;
}

TEST(EncodeHeader, WorkedExampleByteForByte) {
  const std::string expected =
      R"({"version":1,"source_hash":"0000000000000000000000000000000000000000000000000000000000000000",)"
      R"("physical":1,"geometry":{"media_width":612000,"media_height":792000,)"
      R"("crop":{"x":0,"y":0,"width":612000,"height":792000},"rotation_degrees":0,)"
      R"("pixel_width":816,"pixel_height":1056},"png_bytes":2586407})";
  // Guards the literal itself: a zero too many in the hash would show up here and not as a
  // puzzling mismatch below.
  ASSERT_EQ(expected.size(), 294u);
  EXPECT_EQ(text(encode_header(letter_header())), expected);
}

// Takes the geometry from derive_geometry, so this also shows that its result goes into the header
// unchanged: rotation 3 is written as 270, with the sides already swapped to 864 by 720.
TEST(EncodeHeader, PageThreeWithInnerCropTurned270) {
  auto geometry = derive_geometry({0, 0, 612, 792}, {36, 72, 576, 720}, 3);
  ASSERT_TRUE(geometry.has_value()) << describe(geometry.error());
  PageHeader wire = letter_header();
  wire.physical = 3;
  wire.geometry = *geometry;
  const std::string header = text(encode_header(wire));
  EXPECT_NE(header.find(
                R"("physical":3,"geometry":{"media_width":612000,"media_height":792000,)"
                R"("crop":{"x":36000,"y":72000,"width":540000,"height":648000},"rotation_degrees":270,)"
                R"("pixel_width":864,"pixel_height":720},"png_bytes":)"),
            std::string::npos)
      << header;
}

// Each number has its greatest width, which for signed fields is the minimum with its sign, 20
// characters. Against the 294 bytes of the letter header the fields grow by 133, which gives 427,
// far below the 2048 that write_page_output accepts. The values are not a valid page; the encoder
// does not check them.
TEST(EncodeHeader, ExtremeFieldsGiveTheLongestHeader) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kU32 = std::numeric_limits<std::uint32_t>::max();
  PageHeader wire;  // version stays 1: it is fixed
  wire.source_hash = std::string(64, 'f');
  wire.physical = kU32;
  wire.geometry = PageGeometry{kMin, kMin, {kMin, kMin, kMin, kMin}, 65535, kU32, kU32};
  wire.png_bytes = std::numeric_limits<std::uint64_t>::max();
  const std::string h = text(encode_header(wire));
  EXPECT_EQ(h.size(), 427u);
  EXPECT_NE(h.find(R"("media_width":-9223372036854775808,)"), std::string::npos) << h;
  EXPECT_NE(h.find(R"("rotation_degrees":65535,)"), std::string::npos) << h;
  EXPECT_NE(h.find(R"("png_bytes":18446744073709551615})"), std::string::npos) << h;
}

TEST(EncodeHeader, SourceHashIsWrittenAsAJsonString) {
  PageHeader header = letter_header();
  header.source_hash = "a\"b\n";
  const std::string h = text(encode_header(header));
  EXPECT_NE(h.find(R"("source_hash":"a\"b\n","physical")"), std::string::npos) << h;
  // A raw newline inside the header would end the line early for a reader that splits at the first
  // one.
  EXPECT_EQ(h.find('\n'), std::string::npos);
}

// Members are initialised in the order they are declared, and later ones use earlier ones: image_
// points into rgba_, png_ encodes it, and framed_ joins header_ and png_. Moving rgba_ or png_
// down would read members that do not exist yet.
class WritePageOutput : public ::testing::Test {
 protected:
  std::expected<void, JobError> write(MemoryWriter::Faults faults = {}) {
    MemoryWriter writer(log_, faults);
    return write_page_output(writer, header_, image_);
  }

  // Two pixels, one of them translucent; the PNG as the encoder makes it.
  const Bytes rgba_ = {10, 20, 30, 255, 200, 100, 0, 128};
  // Width, height, bytes per row, pixels: two pixels of four bytes make a row of 8.
  const RgbaRows image_{2, 1, 8, rgba_.data()};
  const Bytes header_ = bytes_of(R"({"version":1})");
  const Bytes png_ = encode_png(2, 1, rgba_).value();
  const std::string framed_ = text(header_) + "\n" + text(png_);
  std::shared_ptr<WriterLog> log_ = std::make_shared<WriterLog>();
};

TEST_F(WritePageOutput, WritesHeaderNewlineAndPngThenFlushes) {
  auto result = write();
  ASSERT_TRUE(result.has_value()) << describe(result.error());
  EXPECT_EQ(log_->bytes, framed_);
  EXPECT_EQ(log_->flushes, 1u);
  // The first newline has to be the separator. The PNG signature contains newline bytes of its
  // own, so searching from the end would not find the right one.
  EXPECT_EQ(log_->bytes.size() - (log_->bytes.find('\n') + 1), png_.size());
}

TEST_F(WritePageOutput, HeaderOf2048BytesIsWrittenAnd2049IsRefusedUnwritten) {
  // The limit counts the header without its newline. The bytes need not be JSON, as the writer
  // does not look into them.
  const Bytes largest(contract::kHeaderLimit, 'h');
  MemoryWriter writer(log_);
  auto result = write_page_output(writer, largest, image_);
  ASSERT_TRUE(result.has_value()) << describe(result.error());
  EXPECT_EQ(log_->bytes, text(largest) + "\n" + text(png_));

  auto refused_log = std::make_shared<WriterLog>();
  MemoryWriter refused_writer(refused_log);
  auto refused = write_page_output(refused_writer, Bytes(contract::kHeaderLimit + 1, 'h'), image_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(JobMessage::HeaderTooLarge)) << describe(refused.error());
  EXPECT_EQ(refused_log->writes, 0u);
  EXPECT_EQ(refused_log->flushes, 0u);
  EXPECT_TRUE(refused_log->bytes.empty());
}

TEST_F(WritePageOutput, ImageTheEncoderRefusesIsRefusedUnwritten) {
  MemoryWriter writer(log_);
  // A row of 7 bytes cannot hold two pixels. No write at all may be logged, so the image has to be
  // judged before the header goes out.
  auto refused = write_page_output(writer, header_, RgbaRows{2, 1, 7, rgba_.data()});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), JobError(IoError::other("invalid bitmap length"))) << describe(refused.error());
  EXPECT_EQ(log_->writes, 0u);
}

TEST_F(WritePageOutput, FailureMidwayLeavesThePrefixAndStops) {
  // The header is 13 bytes, so the cuts fall before anything, inside the header, before the
  // newline, right after it, 4 bytes into the PNG and one byte short of the end.
  const std::size_t kFailAfter[] = {0, 5, header_.size(), header_.size() + 1, header_.size() + 1 + 4,
                                    framed_.size() - 1};
  for (const std::size_t after : kFailAfter) {
    SCOPED_TRACE(after);
    // A new log for each cut, as the bytes of the previous one would otherwise stay in front.
    log_ = std::make_shared<WriterLog>();
    auto result = write({.fail_after = after});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), JobError(IoError::from_errno(EPIPE))) << describe(result.error());
    EXPECT_EQ(log_->bytes, framed_.substr(0, after));
    EXPECT_EQ(log_->flushes, 0u);
  }
}

TEST_F(WritePageOutput, FlushFailureIsReportedAfterEverythingWasWritten) {
  auto result = write({.fail_flush = true});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), JobError(IoError::from_errno(EIO))) << describe(result.error());
  // An error therefore does not mean the output is short: here the whole frame is there and the
  // flush alone failed.
  EXPECT_EQ(log_->bytes, framed_);
}

}  // namespace
}  // namespace quillmark
