// The real worker with the real PDFium on every test document: the pixels
// taken from its PNG equal what libpng decodes from it, and every encoder
// keeps them (PNG exactly, WebP lossless exactly, JPEG and WebP lossy close).
#include <gtest/gtest.h>

#include <string>

#include "quillmark/encode/encode.hpp"
#include "quillmark/pdf_fixtures/documents.hpp"
#include "quillmark/testing/files.hpp"
#include "quillmark/testing/process.hpp"
#include "test_images.hpp"

namespace quillmark::encode {
namespace {

constexpr const char* kWorker = QUILLMARK_WORKER_PATH;
const std::string kLibrary = std::string(QUILLMARK_PDFIUM_DIR) + "/libquillmark-pdfium.so";
constexpr double kLossyMinimumPsnr = 28.0;  // at quality 85, as in the unit tests

// The worker's PNG for one page, or nothing when the worker refuses the page.
std::optional<std::vector<std::uint8_t>> worker_png(const std::string& pdf, std::uint32_t page) {
  const auto result = quillmark::testing::run_process(
      kWorker, {.args = {kLibrary, quillmark::testing::pinned_digest(kLibrary), std::to_string(page)}, .input = pdf});
  if (result.exit_code != 0) return std::nullopt;
  const std::size_t newline = result.out.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  return std::vector<std::uint8_t>(result.out.begin() + static_cast<std::ptrdiff_t>(newline) + 1, result.out.end());
}

testing::Image image_of(const Pixels& pixels) {
  return {pixels.width, pixels.height, 3,
          std::vector<std::uint8_t>(pixels.bytes.get(), pixels.bytes.get() + pixels.stride * pixels.height)};
}

TEST(WorkerPixelsE2e, EveryFixturesPagesArePixelsEveryEncoderKeeps) {
  std::size_t pages = 0;
  for (const auto& fixture : pdf_fixtures::all_fixtures()) {
    // The first two pages of each (the sample's second is rotated); a
    // document the worker refuses (no PDF, over the pixel limit) or a page
    // past its end gives no PNG.
    for (std::uint32_t page = 1; page <= 2; ++page) {
      SCOPED_TRACE(fixture.name + ", page " + std::to_string(page));
      const auto png = worker_png(fixture.bytes, page);
      if (!png.has_value()) break;
      ++pages;
      const auto pixels = pixels_from_worker_png(*png);
      ASSERT_TRUE(pixels.has_value()) << pixels.error();
      const auto decoded = testing::decode_png(*png, 3);
      ASSERT_TRUE(decoded.has_value());
      const testing::Image image = image_of(*pixels);
      ASSERT_TRUE(image == *decoded);

      if (built_in(Format::png)) {
        const auto compressed = encode(pixels->rows(), {.format = Format::png});
        ASSERT_TRUE(compressed.has_value()) << compressed.error().message;
        EXPECT_TRUE(testing::decode_png(*compressed, 3) == image);
        EXPECT_LT(compressed->size(), png->size());
        const auto grey = encode(pixels->rows(), {.format = Format::png, .gray = true});
        ASSERT_TRUE(grey.has_value());
        EXPECT_TRUE(testing::decode_png(*grey, 1) == testing::grey_of(image));
      }
      if (built_in(Format::webp) && image.width <= 16383 && image.height <= 16383) {
        const auto lossless = encode(pixels->rows(), {.format = Format::webp, .lossless = true});
        ASSERT_TRUE(lossless.has_value()) << lossless.error().message;
        EXPECT_TRUE(testing::decode_webp(*lossless) == image);
        const auto lossy = encode(pixels->rows(), {.format = Format::webp, .quality = 85});
        ASSERT_TRUE(lossy.has_value()) << lossy.error().message;
        const auto decoded_lossy = testing::decode_webp(*lossy);
        ASSERT_TRUE(decoded_lossy.has_value());
        EXPECT_GE(testing::psnr(*decoded_lossy, image), kLossyMinimumPsnr);
      }
      if (built_in(Format::jpeg)) {
        const auto jpeg = encode(pixels->rows(), {.format = Format::jpeg, .quality = 85});
        ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message;
        const auto decoded_jpeg = testing::decode_jpeg(*jpeg);
        ASSERT_TRUE(decoded_jpeg.has_value());
        EXPECT_GE(testing::psnr(*decoded_jpeg, image), kLossyMinimumPsnr);
      }
    }
  }
  // Most documents render; a harness that rendered nothing would pass above.
  EXPECT_GE(pages, 22u);
}

}  // namespace
}  // namespace quillmark::encode
