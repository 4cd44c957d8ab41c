// Each encoder read back by an independent decoder: PNG exactly, with the
// colour type the pixels allow; JPEG and WebP (lossy) within a stated PSNR;
// and the failures that are values.
#include <gtest/gtest.h>

#include "quillmark/encode/encode.hpp"
#include "test_images.hpp"

namespace quillmark::encode {
namespace {

using testing::Image;

// Lossy quality 85 keeps at least this PSNR, in dB, on images with some
// order (not noise, not a new colour every pixel): well above what a wrong
// channel order, a shifted row or a dropped stride gives (below 17), and
// below what the libraries reach (about 30 on 1-pixel coloured strokes under
// JPEG's chroma subsampling, 40 and up elsewhere).
constexpr double kLossyMinimumPsnr = 28.0;

struct Case {
  const char* name;
  Image image;
  int colour_type;  // the PNG colour type the pixels allow: 0 grey, 2 RGB, 3 palette
  bool lossy_keeps = true;  // false for pixels no lossy codec keeps close
};

// The images sit on the edges of the encoder's choices: 256 colours still fit an 8-bit palette and
// 257 do not, a single coloured pixel takes a palette while a grey one stays grey, and some images
// have a side of one pixel. The 13 x 7 gradient has 13 * 7 = 91 different colours, few enough for
// a palette. The banded and noise images change sharply from pixel to pixel, so they are left out
// of the lossy comparisons.
std::vector<Case> cases() {
  return {
      {"page of grey text", testing::page_like(300, 200, false), 0},
      {"page with a colour", testing::page_like(300, 200, true), 3},
      {"256 colours", testing::bands(64, 64, 256), 3, false},
      {"257 colours", testing::bands(64, 64, 257), 2, false},
      {"gradient", testing::gradient(256, 256), 2},
      {"noise", testing::noise(97, 61), 2, false},
      {"1 x 1", testing::page_like(1, 1, false), 0},
      {"1 x 1 colour", Image{1, 1, 3, {200, 20, 20}}, 3},
      {"one pixel wide", testing::gradient(1, 700), 2},
      {"one pixel high", testing::bands(900, 1, 5), 3, false},
      {"odd sizes, 91 colours", testing::gradient(13, 7), 3},
  };
}

// The image's rows with `padding` bytes after each, as a page held with a
// stride longer than its row.
std::vector<std::uint8_t> padded(const Image& image, std::size_t padding) {
  const std::size_t row = std::size_t{image.width} * 3;
  // The filler is a value the padded test image does not contain: its channels stay at or below
  // 30, so padding taken for pixels shows up in an exact comparison.
  std::vector<std::uint8_t> rows((row + padding) * image.height, 0xA5);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::copy_n(image.bytes.begin() + static_cast<std::ptrdiff_t>(y * row), row, rows.begin() + static_cast<std::ptrdiff_t>(y * (row + padding)));
  }
  return rows;
}

// Both efforts must meet the same demands: the expected colour type and an exact round trip, in
// colour and in grey.
TEST(EncodePng, DecodesToTheSamePixelsInTheColourTypeThePixelsAllow) {
  if (!built_in(Format::png)) GTEST_SKIP() << "PNG is not built in";
  for (const auto& c : cases()) {
    for (const auto effort : {Effort::standard, Effort::smallest}) {
      SCOPED_TRACE(std::string(c.name) + (effort == Effort::standard ? ", standard" : ", smallest"));
      const auto png = encode(c.image.rows(), {.format = Format::png, .effort = effort});
      ASSERT_TRUE(png.has_value()) << png.error().message;
      EXPECT_EQ(testing::png_colour_type(*png), c.colour_type);
      // Three channels are asked for even when the file is grey or has a palette, so the result
      // can be compared with the RGB input byte for byte.
      const auto decoded = testing::decode_png(*png, 3);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_TRUE(*decoded == c.image);

      // With gray set, coloured images must also come out as colour type 0, holding each pixel's
      // luma as grey_of computes it.
      const auto grey = encode(c.image.rows(), {.format = Format::png, .effort = effort, .gray = true});
      ASSERT_TRUE(grey.has_value()) << grey.error().message;
      EXPECT_EQ(testing::png_colour_type(*grey), 0);
      const auto decoded_grey = testing::decode_png(*grey, 1);
      ASSERT_TRUE(decoded_grey.has_value());
      EXPECT_TRUE(*decoded_grey == testing::grey_of(c.image));
    }
  }
}

TEST(EncodeAnyFormat, ReadsRowsThroughTheirStride) {
  const Image image = testing::gradient(31, 17);
  const auto rows = padded(image, 7);
  // Each row takes 31 * 3 + 7 = 100 bytes. Code that ignored the stride would look for row 1 at
  // byte 93, inside the padding, instead of at byte 100.
  const RgbRows strided{rows.data(), 31 * 3 + 7, 31, 17};
  if (built_in(Format::png)) {
    const auto png = encode(strided, {.format = Format::png});
    ASSERT_TRUE(png.has_value());
    // An empty optional does not equal an image, so a failed decode fails here too without a
    // separate check.
    EXPECT_TRUE(testing::decode_png(*png, 3) == image);
  }
  if (built_in(Format::webp)) {
    const auto webp = encode(strided, {.format = Format::webp, .lossless = true});
    ASSERT_TRUE(webp.has_value());
    EXPECT_TRUE(testing::decode_webp(*webp) == image);
  }
  if (built_in(Format::jpeg)) {
    // Even at quality 100 JPEG rounds its values, so the result is held to a PSNR and not to
    // equality.
    const auto jpeg = encode(strided, {.format = Format::jpeg, .quality = 100});
    ASSERT_TRUE(jpeg.has_value());
    const auto decoded = testing::decode_jpeg(*jpeg);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_GE(testing::psnr(*decoded, image), kLossyMinimumPsnr);
  }
}

TEST(EncodeWebp, LosslessIsExactAndLossyIsClose) {
  if (!built_in(Format::webp)) GTEST_SKIP() << "WebP is not built in";
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto lossless = encode(c.image.rows(), {.format = Format::webp, .lossless = true});
    ASSERT_TRUE(lossless.has_value()) << lossless.error().message;
    EXPECT_TRUE(testing::decode_webp(*lossless) == c.image);
    const auto grey = encode(c.image.rows(), {.format = Format::webp, .lossless = true, .gray = true});
    ASSERT_TRUE(grey.has_value());
    const auto decoded_grey = testing::decode_webp(*grey);
    ASSERT_TRUE(decoded_grey.has_value());
    Image expected = testing::grey_of(c.image);
    // decode_webp returns RGB, so each single value of grey_of is compared with three bytes: value
    // i with bytes 3i to 3i + 2.
    for (std::size_t i = 0; i < expected.bytes.size(); ++i) {
      for (unsigned k = 0; k < 3; ++k) EXPECT_EQ(decoded_grey->bytes[3 * i + k], expected.bytes[i]);
    }
    // Placed after the lossless checks, so the noise and the bands still go through those.
    if (!c.lossy_keeps) continue;
    const auto lossy = encode(c.image.rows(), {.format = Format::webp, .quality = 85});
    ASSERT_TRUE(lossy.has_value()) << lossy.error().message;
    const auto decoded = testing::decode_webp(*lossy);
    ASSERT_TRUE(decoded.has_value());
    // psnr walks the first image's bytes and uses the same index in the second, so the sizes must
    // agree before it runs.
    ASSERT_EQ(decoded->width, c.image.width);
    ASSERT_EQ(decoded->height, c.image.height);
    EXPECT_GE(testing::psnr(*decoded, c.image), kLossyMinimumPsnr);
  }
}

TEST(EncodeJpeg, DecodesCloseToThePixelsInColourAndGrey) {
  if (!built_in(Format::jpeg)) GTEST_SKIP() << "JPEG is not built in";
  for (const auto& c : cases()) {
    // Nothing in this test is exact, so unlike in the WebP test these images are skipped
    // altogether.
    if (!c.lossy_keeps) continue;
    SCOPED_TRACE(c.name);
    const auto jpeg = encode(c.image.rows(), {.format = Format::jpeg, .quality = 85});
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message;
    const auto decoded = testing::decode_jpeg(*jpeg);
    ASSERT_TRUE(decoded.has_value());
    // Three channels and equal sides give both images the same number of bytes, which psnr needs.
    ASSERT_EQ(decoded->channels, 3u);
    ASSERT_EQ(decoded->width, c.image.width);
    ASSERT_EQ(decoded->height, c.image.height);
    EXPECT_GE(testing::psnr(*decoded, c.image), kLossyMinimumPsnr);

    const auto grey = encode(c.image.rows(), {.format = Format::jpeg, .quality = 85, .gray = true});
    ASSERT_TRUE(grey.has_value());
    const auto decoded_grey = testing::decode_jpeg(*grey);
    ASSERT_TRUE(decoded_grey.has_value());
    ASSERT_EQ(decoded_grey->channels, 1u);  // a grey JPEG, not grey RGB
    EXPECT_GE(testing::psnr(*decoded_grey, testing::grey_of(c.image)), kLossyMinimumPsnr);
  }
}

TEST(EncodeAnyFormat, ThePixelLimitEncodes) {
  // 4000 x 3000 = 12,000,000 pixels, as a page at the limit comes.
  const Image image = testing::page_like(4000, 3000, true);
  if (built_in(Format::png)) {
    const auto png = encode(image.rows(), {.format = Format::png});
    ASSERT_TRUE(png.has_value()) << png.error().message;
    EXPECT_TRUE(testing::decode_png(*png, 3) == image);
  }
  if (built_in(Format::jpeg)) {
    const auto jpeg = encode(image.rows(), {.format = Format::jpeg, .quality = 85});
    ASSERT_TRUE(jpeg.has_value());
    const auto decoded = testing::decode_jpeg(*jpeg);
    ASSERT_TRUE(decoded.has_value());
    // Just the size is compared here; how close lossy pixels come is tested on the smaller images
    // above.
    EXPECT_EQ(decoded->width, 4000u);
    EXPECT_EQ(decoded->height, 3000u);
  }
  if (built_in(Format::webp)) {
    const auto webp = encode(image.rows(), {.format = Format::webp, .quality = 85});
    ASSERT_TRUE(webp.has_value());
    const auto decoded = testing::decode_webp(*webp);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, 4000u);
  }
}

TEST(EncodeFailures, AreValuesThatNameTheFormat) {
  const Image image = testing::gradient(4, 4);
  // 17000 is over WebP's limit of 16383 a side. Both images must outlive kCases, whose rows point
  // into their bytes.
  const Image tall = testing::page_like(1, 17000, false);
  // Rows with a wrong shape must be refused before a pixel is read. A row of 4 pixels needs 12
  // bytes, so a stride of 11 is one short; 65536 x 65536 is 2^32 pixels, claimed over a buffer of
  // just 48 bytes.
  const struct {
    const char* name;
    RgbRows rows;
    EncodeOptions options;
    EncodeFailure::Kind kind;
    const char* says;
  } kCases[] = {
      {"jpeg quality 0", image.rows(), {.format = Format::jpeg, .quality = 0}, EncodeFailure::Kind::bad_options, "jpeg: quality 0"},
      {"webp quality 101", image.rows(), {.format = Format::webp, .quality = 101}, EncodeFailure::Kind::bad_options, "webp: quality 101"},
      {"no pixels", RgbRows{}, {.format = Format::png}, EncodeFailure::Kind::bad_image, "png: no pixels"},
      {"stride shorter than a row", RgbRows{image.bytes.data(), 11, 4, 4}, {.format = Format::png},
       EncodeFailure::Kind::bad_image, "png: stride"},
      {"over 2^30 pixels", RgbRows{image.bytes.data(), 3 * 65536, 65536, 65536}, {.format = Format::png},
       EncodeFailure::Kind::bad_image, "png: over 2^30 pixels"},
      {"webp over 16383 pixels high", tall.rows(), {.format = Format::webp, .lossless = true},
       EncodeFailure::Kind::bad_image, "webp: a side is over 16383"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The kinds expected here hold for formats in the build; the loop below covers the others.
    if (!built_in(c.options.format)) continue;
    const auto encoded = encode(c.rows, c.options);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error().kind, c.kind);
    EXPECT_EQ(encoded.error().format, c.options.format);
    // Just the start is compared, which pins the format's name and the cause but leaves the rest
    // of the wording free.
    EXPECT_TRUE(encoded.error().message.starts_with(c.says)) << encoded.error().message;
  }
  // A format left out of the build says so, by name.
  for (const auto format : {Format::png, Format::jpeg, Format::webp}) {
    if (built_in(format)) continue;
    const auto encoded = encode(image.rows(), {.format = format});
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error().kind, EncodeFailure::Kind::not_built_in);
    EXPECT_TRUE(encoded.error().message.starts_with(format_name(format)));
  }
}

TEST(EncodeFormats, NamesAndExtensions) {
  EXPECT_EQ(file_extension(Format::png), "png");
  // The extension can differ from the format's name: JPEG files end in jpg.
  EXPECT_EQ(file_extension(Format::jpeg), "jpg");
  EXPECT_EQ(file_extension(Format::webp), "webp");
  // If built_in wrongly answered false, the tests above would skip instead of failing; comparing
  // it with the build's macros catches that.
  EXPECT_EQ(built_in(Format::png), QUILLMARK_ENCODE_PNG != 0);
  EXPECT_EQ(built_in(Format::jpeg), QUILLMARK_ENCODE_JPEG != 0);
  EXPECT_EQ(built_in(Format::webp), QUILLMARK_ENCODE_WEBP != 0);
}

}  // namespace
}  // namespace quillmark::encode
