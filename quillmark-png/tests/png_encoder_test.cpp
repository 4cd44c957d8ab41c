// The PNG encoder: exact bytes where they are known, the stored-block layout,
// and every image it makes read back with libpng (and its checksums with zlib).
#include "quillmark/png/png_encoder.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <vector>

#include "quillmark/testing/memory_io.hpp"

namespace quillmark {
namespace {

// The longest a stored deflate block can be, since its length field has 16 bits.
constexpr std::size_t kBlock = 65535;

// Reads a big-endian number, as PNG stores its lengths, sizes and checksums. The bytes are widened
// before the shift, so a first byte of 0x80 or more does not land in an int's sign bit. The caller
// must know that four bytes are there.
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Each row is one filter byte and 3 bytes per pixel: 1456 x 15 gives 15 * 4369 = 65535. Widening
// to size_t first keeps large sides from wrapping in 32 bits.
std::size_t filtered_length(std::uint32_t width, std::uint32_t height) {
  return std::size_t{height} * (1 + 3 * std::size_t{width});
}

std::size_t expected_png_length(std::uint32_t width, std::uint32_t height) {
  const std::size_t r = filtered_length(width, height);
  // The 63 bytes are the signature (8), the IHDR chunk (25), the IDAT chunk's length, type and CRC
  // (12), the zlib header and Adler-32 (6) and the IEND chunk (12). Each block begun adds a 5-byte
  // header, so 1 x 1 makes 63 + 4 + 5 = 72.
  return 63 + r + 5 * ((r + kBlock - 1) / kBlock);
}

// The pixels as libpng reads them, 3 bytes each.
Bytes decode_with_libpng(const Bytes& png, std::uint32_t width, std::uint32_t height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    ADD_FAILURE() << "libpng: " << image.message;
    return {};
  }
  EXPECT_EQ(image.width, width);
  EXPECT_EQ(image.height, height);
  // Checked before the next line overwrites it: here the format is still the one libpng found in
  // the file.
  EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_RGB)) << "not 8-bit RGB without alpha";
  image.format = PNG_FORMAT_RGB;
  // PNG_IMAGE_SIZE works from image.format, so the format has to be set by now.
  Bytes rgb(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) == 0) {
    ADD_FAILURE() << "libpng: " << image.message;
    png_image_free(&image);
    return {};
  }
  return rgb;
}

// Walks the container and the zlib stream, checking every length, block header
// and checksum (with zlib's own functions); returns the filtered data.
void walk(const Bytes& png, std::uint32_t width, std::uint32_t height, Bytes& filtered) {
  const std::size_t r = filtered_length(width, height);
  const std::size_t blocks = (r + kBlock - 1) / kBlock;
  const std::size_t z = 6 + r + 5 * blocks;
  // Fatal, because the fixed offsets below lie within the buffer only when the size is right.
  // ASSERT macros return from the function without a value, so it has to be void and hand its data
  // back through a parameter.
  ASSERT_EQ(png.size(), expected_png_length(width, height));
  const Bytes signature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  ASSERT_TRUE(std::equal(signature.begin(), signature.end(), png.begin()));
  EXPECT_EQ(be32(png, 8), 13u);
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  EXPECT_EQ(be32(png, 16), width);
  EXPECT_EQ(be32(png, 20), height);
  // Bit depth 8, colour type 2 (RGB), then compression, filter and interlace methods 0.
  EXPECT_EQ(Bytes(png.begin() + 24, png.begin() + 29), (Bytes{8, 2, 0, 0, 0}));
  // A chunk's CRC covers its type and data but not its length: 4 + 13 = 17 bytes from offset 12.
  EXPECT_EQ(be32(png, 29), ::crc32(0, png.data() + 12, 17));
  ASSERT_EQ(be32(png, 33), z);
  EXPECT_EQ(std::string(png.begin() + 37, png.begin() + 41), "IDAT");

  // 41 is the signature and IHDR chunk (33), then the IDAT length and type (8).
  const std::uint8_t* stream = png.data() + 41;
  // The zlib header: deflate with a 32 KiB window, and a second byte that makes 0x7801 a multiple
  // of 31.
  EXPECT_EQ(stream[0], 0x78);
  EXPECT_EQ(stream[1], 0x01);
  std::size_t at = 2;
  filtered.clear();
  for (std::size_t k = 1; k <= blocks; ++k) {
    SCOPED_TRACE(k);
    // Deflate stores a block's length low byte first, unlike PNG's own numbers.
    const std::size_t len = stream[at + 1] | (stream[at + 2] << 8);
    const std::size_t nlen = stream[at + 3] | (stream[at + 4] << 8);
    // Blocks before the last must be full: 69904 bytes split into 65535 and 4369. Fatal, since
    // this length decides how far the lines below read.
    ASSERT_EQ(len, std::min(kBlock, r - filtered.size()));
    EXPECT_EQ(nlen, ~len & 0xFFFF);
    // Bit 0 marks the final block; the two type bits above it are 0 for stored data.
    EXPECT_EQ(stream[at], k == blocks ? 0x01 : 0x00);
    filtered.insert(filtered.end(), stream + at + 5, stream + at + 5 + len);
    at += 5 + len;
  }
  ASSERT_EQ(filtered.size(), r);
  // The Adler-32 covers the filtered bytes alone, without the block headers, and is big-endian
  // again.
  EXPECT_EQ(be32(png, 41 + at), ::adler32(1, filtered.data(), static_cast<uInt>(r)));
  EXPECT_EQ(at + 4, z);
  EXPECT_EQ(be32(png, 41 + z), ::crc32(0, png.data() + 37, static_cast<uInt>(4 + z)));
  const Bytes iend = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  EXPECT_TRUE(std::equal(iend.begin(), iend.end(), png.begin() + static_cast<std::ptrdiff_t>(45 + z)));
}

// What the encoder must make of opaque and fully transparent pixels: the
// colour as it is, or white. Translucent ones are checked against worked
// values in their own test.
Bytes expected_rgb(const Bytes& rgba) {
  Bytes rgb;
  rgb.reserve(rgba.size() / 4 * 3);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    for (std::size_t c = 0; c < 3; ++c) rgb.push_back(rgba[i + 3] == 0 ? 255 : rgba[i + c]);
  }
  return rgb;
}

// Opaque mostly, as rendered pages are, with transparent runs.
Bytes page_like(std::uint32_t width, std::uint32_t height, unsigned seed) {
  std::mt19937 random(seed);
  Bytes rgba(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    const auto v = random();
    rgba[i] = static_cast<std::uint8_t>(v);
    rgba[i + 1] = static_cast<std::uint8_t>(v >> 8);
    rgba[i + 2] = static_cast<std::uint8_t>(v >> 16);
    // The top byte picks the alpha: 0 to 5 out of 8 give opaque, 6 and 7 transparent. No other
    // alpha may occur here, as expected_rgb() handles just these two. Transparent pixels keep
    // their random colour, so an encoder that let it through would fail the comparison.
    const unsigned pick = (v >> 24) % 8;
    rgba[i + 3] = pick < 6 ? 255 : 0;
  }
  return rgba;
}

// Encodes, checks the layout, and reads the pixels back with libpng.
void round_trip(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
  SCOPED_TRACE(::testing::Message() << width << " x " << height);
  auto png = encode_png(width, height, rgba);
  ASSERT_TRUE(png.has_value()) << describe(png.error());
  Bytes filtered;
  // A fatal failure inside walk() ends only walk(), so it has to be caught here before the
  // filtered data is used.
  ASSERT_NO_FATAL_FAILURE(walk(*png, width, height, filtered));
  const Bytes rgb = expected_rgb(rgba);
  const Bytes decoded = decode_with_libpng(*png, width, height);
  ASSERT_EQ(decoded.size(), rgb.size());
  // Compared as a bool, so that a mismatch does not print megabytes of pixels.
  EXPECT_TRUE(decoded == rgb) << "decoded pixels differ";
  // Filter byte 0 ahead of each row, then the row unchanged.
  Bytes rows;
  const std::size_t row = 3 * std::size_t{width};
  for (std::size_t y = 0; y < height; ++y) {
    rows.push_back(0);
    rows.insert(rows.end(), rgb.begin() + static_cast<std::ptrdiff_t>(y * row),
                rgb.begin() + static_cast<std::ptrdiff_t>((y + 1) * row));
  }
  EXPECT_TRUE(filtered == rows) << "filtered data differs";
}

TEST(EncodePng, OnePixelIsTheKnown72Bytes) {
  // The IDAT length is 15: 2 bytes of zlib header, 5 of block header, 4 filtered and 4 of
  // Adler-32. That checksum is 0x047E01FE: the low half is 1 + 0 + 255 + 127 + 127 = 510, the high
  // half the sum of its running values, 1 + 256 + 383 + 510 = 1150.
  const Bytes expected = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xDE, 0x00, 0x00, 0x00,
      0x0F, 0x49, 0x44, 0x41, 0x54, 0x78, 0x01, 0x01, 0x04, 0x00, 0xFB, 0xFF, 0x00, 0xFF, 0x7F, 0x7F, 0x04, 0x7E,
      0x01, 0xFE, 0x94, 0x94, 0xE5, 0x47, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  ASSERT_EQ(expected.size(), 72u);
  const Bytes rgba = {255, 0, 0, 128};
  auto png = encode_png(1, 1, rgba);
  ASSERT_TRUE(png.has_value()) << describe(png.error());
  EXPECT_EQ(*png, expected);
  EXPECT_EQ(decode_with_libpng(*png, 1, 1), (Bytes{255, 127, 127}));
}

TEST(EncodePng, CompositesOverWhiteTruncating) {
  // The colours are c * a / 255 + (255 - a) with the fraction dropped: 128 at alpha 128 gives
  // 48769 / 255 = 191.25, so 191. White stays white at alpha 7, as the two shares add up to 255.
  static constexpr struct {
    std::uint8_t rgba[4];
    std::uint8_t rgb[3];
  } kCases[] = {
      {{0, 77, 255, 0}, {255, 255, 255}},  // transparent: white whatever the colour
      {{0, 77, 255, 255}, {0, 77, 255}},   // opaque: unchanged
      {{0, 0, 0, 1}, {254, 254, 254}},
      {{128, 128, 128, 128}, {191, 191, 191}},
      {{100, 100, 100, 200}, {133, 133, 133}},  // 133.4, truncated
      {{100, 128, 0, 200}, {133, 155, 55}},
      {{255, 255, 255, 7}, {255, 255, 255}},
  };
  Bytes rgba;
  for (const auto& c : kCases) rgba.insert(rgba.end(), std::begin(c.rgba), std::end(c.rgba));
  const auto width = static_cast<std::uint32_t>(std::size(kCases));
  auto png = encode_png(width, 1, rgba);
  ASSERT_TRUE(png.has_value()) << describe(png.error());
  const Bytes decoded = decode_with_libpng(*png, width, 1);
  ASSERT_EQ(decoded.size(), 3 * std::size(kCases));
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Bytes(decoded.begin() + 3 * i, decoded.begin() + 3 * i + 3), Bytes(kCases[i].rgb, kCases[i].rgb + 3));
  }
}

TEST(EncodePng, ExactlyOneFullBlockAt65535FilteredBytes) {
  ASSERT_EQ(filtered_length(1456, 15), 65535u);
  auto png = encode_png(1456, 15, page_like(1456, 15, 1));
  ASSERT_TRUE(png.has_value());
  ASSERT_EQ(png->size(), 63u + 65535 + 5);
  // The first block header sits at 43, after 41 bytes of container and 2 of zlib header. A block
  // filled exactly is itself the final one, with no empty block after it.
  EXPECT_EQ(Bytes(png->begin() + 43, png->begin() + 48), (Bytes{0x01, 0xFF, 0xFF, 0x00, 0x00}));
}

TEST(EncodePng, SecondBlockBeginsAfter65535FilteredBytes) {
  ASSERT_EQ(filtered_length(1456, 16), 69904u);
  auto png = encode_png(1456, 16, page_like(1456, 16, 2));
  ASSERT_TRUE(png.has_value());
  ASSERT_EQ(png->size(), 63u + 69904 + 10);
  EXPECT_EQ(Bytes(png->begin() + 43, png->begin() + 48), (Bytes{0x00, 0xFF, 0xFF, 0x00, 0x00}));
  const std::size_t second = 43 + 5 + 65535;
  // The 69904 - 65535 = 4369 bytes left are 0x1111, and the complement is 0xEEEE.
  EXPECT_EQ(Bytes(png->begin() + second, png->begin() + second + 5), (Bytes{0x01, 0x11, 0x11, 0xEE, 0xEE}));
}

// Rows of 816 pixels take 2449 bytes, and 1056 of them 2586144. With 40 * 5 bytes of block headers
// and the fixed 63 that makes 2586407.
TEST(EncodePng, LetterPageIs2586407BytesIn40Blocks) {
  ASSERT_EQ(filtered_length(816, 1056), 2586144u);
  ASSERT_EQ((2586144 + kBlock - 1) / kBlock, 40u);
  auto png = encode_png(816, 1056, Bytes(816 * 1056 * 4, 255));
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->size(), 2586407u);
}

TEST(EncodePng, EveryImageReadsBackAsTheCompositedPixels) {
  // At 1 x 30000 the first block ends inside a row, 3 bytes in, because 65535 is 4 * 16383 + 3.
  static constexpr struct {
    std::uint32_t width, height;
  } kSizes[] = {
      {1, 1}, {2, 3}, {7, 5}, {1456, 15}, {1456, 16}, {1000, 100},  // rows straddle block ends
      {1, 30000},                                                   // 4-byte rows, many per block
      {30000, 1},                                                   // one row over two blocks
      {816, 1056},
  };
  unsigned seed = 10;
  for (const auto& s : kSizes) round_trip(s.width, s.height, page_like(s.width, s.height, seed++));
}

TEST(EncodePng, BitmapOfTheWrongLengthIsRefused) {
  // The length must be exactly width * height * 4: one byte off either way is refused, and so is
  // an empty bitmap for 2 x 2, which needs 16.
  static constexpr struct {
    std::uint32_t width, height;
    std::size_t bytes;
  } kCases[] = {{1, 1, 3}, {1, 1, 5}, {816, 1056, 816 * 1056 * 4 - 1}, {816, 1056, 816 * 1056 * 4 + 1}, {2, 2, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    auto png = encode_png(c.width, c.height, Bytes(c.bytes, 255));
    ASSERT_FALSE(png.has_value());
    EXPECT_EQ(png.error(), IoError::other("invalid bitmap length"));
  }
}

TEST(EncodePng, ImageLengthOverflowIsRefused) {
  // The pixel count, just under 2^64, still fits 64 bits; times 4 it does not. The empty bitmap
  // has the wrong length as well, so this error shows that the overflow is found first.
  auto png = encode_png(0xFFFFFFFF, 0xFFFFFFFF, {});
  ASSERT_FALSE(png.has_value());
  EXPECT_EQ(png.error(), IoError::other("image overflow"));
}

// A span over address space that is reserved but never readable: the length
// checks must refuse it without touching a byte.
class Unreadable {
 public:
  explicit Unreadable(std::size_t size) : size_(size) {
    // Reading a PROT_NONE page ends the test with a signal. MAP_NORESERVE sets no swap aside for
    // the gigabytes mapped.
    address_ = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~Unreadable() {
    // mmap reports failure as MAP_FAILED, not as null.
    if (address_ != MAP_FAILED) munmap(address_, size_);
  }
  // A copy would unmap the same range twice.
  Unreadable(const Unreadable&) = delete;
  Unreadable& operator=(const Unreadable&) = delete;
  [[nodiscard]] bool ok() const { return address_ != MAP_FAILED; }
  // To be used only after ok() said yes, and only while this object lives.
  [[nodiscard]] std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(address_), size_};
  }

 private:
  std::size_t size_;
  void* address_;
};

TEST(EncodePng, ZlibStreamBeyondAChunksLengthIsRefusedLikeAChunk) {
  // A chunk holds at most 2^31 - 1 bytes. 1 x 536870911: R = 2147483644 fits;
  // R plus the block headers and the zlib frame does not. 1024 x 698825: R
  // itself does not (2147489225), though it would fit 32 bits.
  static constexpr struct {
    std::uint32_t width, height;
  } kCases[] = {{1, 536870911}, {1024, 698825}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.height);
    // The bitmap has the right length, so it is the stream's length that gets refused. At 1 x
    // 536870911 the 32769 block headers add 163845 bytes and the zlib frame 6, which makes
    // 2147647495, past 2147483647.
    Unreadable rgba(std::size_t{c.width} * c.height * 4);
    ASSERT_TRUE(rgba.ok());
    auto png = encode_png(c.width, c.height, rgba.bytes());
    ASSERT_FALSE(png.has_value());
    EXPECT_EQ(png.error(), IoError::other(IntConversion::PositiveOverflow));
  }
}

TEST(EncodePngDeathTest, ZeroSideIsABrokenPrecondition) {
  // An empty bitmap is the right length for no pixels, so comparing lengths would not catch these.
  // EXPECT_EXIT runs the call in a child process and matches what it prints to stderr.
  EXPECT_EXIT((void)encode_png(0, 1, {}), ::testing::ExitedWithCode(101), "zero width or height");
  EXPECT_EXIT((void)encode_png(1, 0, {}), ::testing::ExitedWithCode(101), "zero width or height");
}

TEST(Chunk, AppendsLengthTypeDataAndCrc) {
  // The byte already there must survive, as chunk() appends.
  Bytes out = {0xAA};
  const std::uint8_t data[] = {0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0};
  ASSERT_TRUE(chunk(out, {'I', 'H', 'D', 'R'}, data).has_value());
  EXPECT_EQ(out, (Bytes{0xAA, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0, 0x90, 0x77,
                        0x53, 0xDE}));
  out.clear();
  ASSERT_TRUE(chunk(out, {'I', 'E', 'N', 'D'}, {}).has_value());
  EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}));
}

TEST(Chunk, DataBeyond2To31Minus1BytesAppendsNothing) {
  Unreadable data(kPngChunkDataMax + 1);
  ASSERT_TRUE(data.ok());
  Bytes out = {1, 2, 3};
  auto result = chunk(out, {'I', 'D', 'A', 'T'}, data.bytes());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), IoError::other(IntConversion::PositiveOverflow));
  // The length is checked before anything is appended, so a refusal leaves no half-written chunk
  // behind.
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

// PDFium may hand out rows with a gap after each; the encoder reads them where
// they lie and gives the same PNG as for the rows without gaps.
TEST(WritePng, RowsWithAGapGiveTheSamePng) {
  const std::uint32_t width = 37, height = 5;
  const Bytes rgba = page_like(width, height, 9);
  // A gap of 61 makes the stride 148 + 61 = 209, so that rows do not start at multiples of 4.
  for (const std::size_t gap : {std::size_t{0}, std::size_t{4}, std::size_t{12}, std::size_t{61}}) {
    SCOPED_TRACE(gap);
    const std::size_t stride = 4 * width + gap;
    // Gap bytes are 0xEE, so one taken for a pixel would change the PNG.
    Bytes spread(stride * height, 0xEE);
    for (std::size_t y = 0; y < height; ++y) {
      std::copy_n(rgba.begin() + static_cast<std::ptrdiff_t>(y * 4 * width), 4 * width,
                  spread.begin() + static_cast<std::ptrdiff_t>(y * stride));
    }
    const RgbaRows image{width, height, stride, spread.data()};
    auto log = std::make_shared<testing::WriterLog>();
    testing::MemoryWriter writer(log, {.chunk = 1000});
    ASSERT_TRUE(write_png(writer, image).has_value());
    const auto expected = encode_png(width, height, rgba);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(log->bytes, std::string(expected->begin(), expected->end()));
    EXPECT_EQ(png_length(image), expected->size());
  }
  // A stride of 147 is one byte short of 37 pixels; it must be refused before the first write.
  const RgbaRows short_rows{width, height, 4 * width - 1, rgba.data()};
  auto log = std::make_shared<testing::WriterLog>();
  testing::MemoryWriter writer(log);
  EXPECT_EQ(write_png(writer, short_rows), std::unexpected(IoError::other("invalid bitmap length")));
  EXPECT_EQ(log->writes, 0u);
}

// The length promised ahead of the PNG is the one written, at every shape,
// across block and buffer boundaries alike.
TEST(WritePng, LengthKnownBeforehandIsTheLengthWritten) {
  // 21845 x 1 makes 65536 filtered bytes, one more than a block holds; 21844 x 3 makes 196599, six
  // short of three full blocks.
  static constexpr struct {
    std::uint32_t width, height;
  } kShapes[] = {{1, 1}, {21845, 1}, {21844, 3}, {1, 70000}, {816, 1056}, {3000, 30}};
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(::testing::Message() << shape.width << " x " << shape.height);
    const Bytes rgba(std::size_t{4} * shape.width * shape.height, 0xFF);
    const RgbaRows image{shape.width, shape.height, std::size_t{4} * shape.width, rgba.data()};
    auto log = std::make_shared<testing::WriterLog>();
    testing::MemoryWriter writer(log);
    ASSERT_TRUE(write_png(writer, image).has_value());
    const std::uint64_t rows = std::uint64_t{shape.height} * (1 + 3 * std::uint64_t{shape.width});
    EXPECT_EQ(log->bytes.size(), 63 + rows + 5 * ((rows + 65534) / 65535));
    EXPECT_EQ(png_length(image), log->bytes.size());
  }
}

TEST(WritePng, FailedWriteEndsTheEncodingWithWhatWasWritten) {
  const std::uint32_t width = 800, height = 300;  // several output buffers
  const Bytes rgba = page_like(width, height, 4);
  const auto whole = encode_png(width, height, rgba);
  ASSERT_TRUE(whole.has_value());
  // Fails at once, right after the signature and IHDR chunk (8 + 25 = 33), inside the IDAT data,
  // and with one byte to go.
  for (const std::size_t after : {std::size_t{0}, std::size_t{33}, std::size_t{300000}, whole->size() - 1}) {
    SCOPED_TRACE(after);
    auto log = std::make_shared<testing::WriterLog>();
    testing::MemoryWriter writer(log, {.fail_after = after});
    EXPECT_EQ(write_png(writer, {width, height, std::size_t{4} * width, rgba.data()}),
              std::unexpected(IoError::from_errno(EPIPE)));
    // What got out is an exact prefix of the whole PNG.
    EXPECT_EQ(log->bytes, std::string(whole->begin(), whole->begin() + static_cast<std::ptrdiff_t>(after)));
  }
}

}  // namespace
}  // namespace quillmark
