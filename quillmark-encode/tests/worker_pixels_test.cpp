// The pixels of the worker's PNG, made by the workers' own encoder: equal to
// what went in, across block boundaries and at unusual sizes; and every
// other PNG, or a worker PNG with one thing changed, refused.
#include <gtest/gtest.h>

#include <functional>

#include "quillmark/encode/encode.hpp"
#include "quillmark/png/checksums.hpp"
#include "quillmark/png/png_encoder.hpp"
#include "test_images.hpp"

namespace quillmark::encode {
namespace {

// Expects three bytes a pixel in `image.bytes` and widens them to the four that `encode_png` is
// given, with alpha 255 throughout. Pixel 2, for example, moves from bytes 6 to 8 to bytes 8 to
// 10, and its alpha goes to byte 11.
std::vector<std::uint8_t> rgba_of(const testing::Image& image) {
  std::vector<std::uint8_t> rgba(image.bytes.size() / 3 * 4);
  for (std::size_t i = 0; i < image.bytes.size() / 3; ++i) {
    std::copy_n(image.bytes.begin() + static_cast<std::ptrdiff_t>(3 * i), 3, rgba.begin() + static_cast<std::ptrdiff_t>(4 * i));
    rgba[4 * i + 3] = 255;
  }
  return rgba;
}

// A failed encoding is recorded without ending the test and yields an empty vector, so the caller
// goes on with bytes that are no PNG.
std::vector<std::uint8_t> worker_png(const testing::Image& image) {
  auto png = quillmark::encode_png(image.width, image.height, rgba_of(image));
  EXPECT_TRUE(png.has_value());
  return png.value_or(std::vector<std::uint8_t>{});
}

bool same_pixels(const Pixels& pixels, const testing::Image& image) {
  // The sizes and the stride come first because `std::equal` gets no end for the second range: it
  // reads as many bytes from `pixels.bytes` as the image has. A stride of exactly three bytes a
  // pixel also means rows without padding, so one flat comparison covers them all.
  return pixels.width == image.width && pixels.height == image.height && pixels.stride == 3 * std::size_t{image.width} &&
         std::equal(image.bytes.begin(), image.bytes.end(), pixels.bytes.get());
}

TEST(WorkerPixels, AreThePixelsTheWorkerEncoded) {
  const struct {
    const char* name;
    testing::Image image;
  } kCases[] = {
      {"1 x 1", testing::gradient(1, 1)},
      {"one pixel wide, rows across many blocks", testing::gradient(1, 50000)},
      {"one row longer than a block", testing::gradient(30000, 1)},
      // 1 + 3 * 300 = 901 bytes a row: rows cross the 65535-byte block ends.
      {"rows across block ends", testing::noise(300, 300)},
      {"a page", testing::page_like(816, 1056, true)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto png = worker_png(c.image);
    const auto pixels = pixels_from_worker_png(png);
    ASSERT_TRUE(pixels.has_value()) << pixels.error();
    EXPECT_TRUE(same_pixels(*pixels, c.image));
    // `rows()` must be a view of the same buffer, not a copy.
    EXPECT_EQ(pixels->rows().pixels, pixels->bytes.get());
  }
}

// Sets the CRC of the chunk at `at` right again after a change.
void fix_crc(std::vector<std::uint8_t>& png, std::size_t at) {
  // A chunk is a big-endian length, a four-byte type, the data and the CRC. The CRC covers type
  // and data but not the length, hence the start at `at + 4` and the write at `at + 8 + length`.
  const std::uint32_t length = std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
                               std::uint32_t{png[at + 2]} << 8 | png[at + 3];
  const std::uint32_t crc = png::crc32(std::span<const std::uint8_t>(png).subspan(at + 4, 4 + std::size_t{length}));
  for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
}

TEST(WorkerPixels, AnythingButTheWorkersPngIsRefused) {
  const auto image = testing::noise(300, 300);
  const auto good = worker_png(image);
  // Offsets of chunk starts: the signature takes 8 bytes and IHDR 25 (12 around 13 of data), so
  // IDAT starts at 33. In the stream, 2 bytes of zlib header and 5 of block header precede the
  // first row's filter byte; the second row's is 901 bytes further.
  constexpr std::size_t kIhdr = 8, kIdat = 33, kStream = kIdat + 8;
  using Change = std::function<void(std::vector<std::uint8_t>&)>;
  const auto flip = [](std::size_t at) { return Change([at](std::vector<std::uint8_t>& png) { png[at] ^= 0x10; }); };
  const struct {
    const char* name;
    Change change;
    // Part of the expected error, which pins the check that refuses the change. Repairing the CRC
    // lets a change reach the later checks; the altered filter also breaks the Adler-32, yet the
    // filter must be what is reported.
    const char* reason;
  } kCases[] = {
      {"empty", [](auto& png) { png.clear(); }, "no signature"},
      {"signature", flip(1), "no signature"},
      {"colour type RGBA", [](auto& png) { png[kIhdr + 8 + 9] = 6; fix_crc(png, kIhdr); }, "not 8-bit RGB"},
      {"interlaced", [](auto& png) { png[kIhdr + 8 + 12] = 1; fix_crc(png, kIhdr); }, "not 8-bit RGB"},
      {"width one less", [](auto& png) { png[kIhdr + 8 + 3] -= 1; fix_crc(png, kIhdr); }, "length"},
      {"zero height", [](auto& png) { std::fill_n(png.begin() + kIhdr + 12, 4, 0); fix_crc(png, kIhdr); }, "empty side"},
      {"huge size", [](auto& png) { std::fill_n(png.begin() + kIhdr + 8, 8, 0x7F); fix_crc(png, kIhdr); }, "shorter"},
      {"IHDR's CRC", flip(kIhdr + 8 + 13), "CRC"},
      {"a pixel", flip(kStream + 2 + 5 + 100), "CRC"},
      {"a pixel, CRC made right", [](auto& png) { png[kStream + 2 + 5 + 100] ^= 1; fix_crc(png, kIdat); }, "Adler-32"},
      {"zlib header", [](auto& png) { png[kStream + 1] = 0x9C; fix_crc(png, kIdat); }, "zlib"},
      {"block length", [](auto& png) { png[kStream + 2 + 1] ^= 1; fix_crc(png, kIdat); }, "stored blocks"},
      {"first block final", [](auto& png) { png[kStream + 2] = 1; fix_crc(png, kIdat); }, "stored blocks"},
      {"a row's filter", [](auto& png) { png[kStream + 2 + 5 + 901] = 1; fix_crc(png, kIdat); }, "filter"},
      {"a byte more", [](auto& png) { png.push_back(0); }, "length"},
      {"a byte less", [](auto& png) { png.pop_back(); }, "length"},
      {"IEND", flip(good.size() - 6), "IEND"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that changes don't add up.
    auto png = good;
    c.change(png);
    const auto pixels = pixels_from_worker_png(png);
    ASSERT_FALSE(pixels.has_value());
    EXPECT_NE(pixels.error().find(c.reason), std::string::npos) << pixels.error();
  }
  // A compressed PNG of the same pixels is a PNG, but not the worker's.
  if (built_in(Format::png)) {
    const auto compressed = encode(image.rows(), {.format = Format::png});
    ASSERT_TRUE(compressed.has_value());
    EXPECT_FALSE(pixels_from_worker_png(*compressed).has_value());
  }
}

}  // namespace
}  // namespace quillmark::encode
