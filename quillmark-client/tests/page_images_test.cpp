// A rendered page's pixels and image files through the C face and the C++
// API, with the real page worker and PDFium: the pixels are the worker's PNG
// decoded by libpng, the encoded bytes decode back through decoders of their
// own, and a file is there whole or not at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quillmark/client.h"
#include "quillmark/client/client.hpp"
#include "quillmark/pdf_fixtures/documents.hpp"
#include "quillmark/testing/files.hpp"
#include "test_images.hpp"

extern "C" qm_status set_format_value(qm_encoding* encoding, int value);

namespace quillmark::client {
namespace {

namespace fs = std::filesystem;
namespace images = quillmark::encode::testing;

const std::string kPdfium = std::string(QUILLMARK_PDFIUM_DIR) + "/libquillmark-pdfium.so";
constexpr double kLossyMinimumPsnr = 28.0;  // quality 85, as the encoder's own tests

std::span<const std::uint8_t> span_of(const unsigned char* data, std::size_t size) { return {data, size}; }

// Packed rows out of the rows the C face hands out.
images::Image image_of(const unsigned char* rows, std::size_t stride, std::uint32_t width, std::uint32_t height) {
  images::Image image{width, height, 3, {}};
  for (std::uint32_t y = 0; y < height; ++y) {
    image.bytes.insert(image.bytes.end(), rows + y * stride, rows + y * stride + std::size_t{width} * 3);
  }
  return image;
}

class PageImages : public ::testing::Test {
 protected:
  PageImages() {
    fs::create_directories(home_);
    qm_config* config = nullptr;
    EXPECT_EQ(qm_config_new(&config), QM_OK);
    const std::string home = "HOME=" + home_.string();
    EXPECT_EQ(qm_config_set_page_worker(config, QUILLMARK_WORKER_PATH), QM_OK);
    EXPECT_EQ(qm_config_set_engine_worker(config, QUILLMARK_ENGINE_WORKER_PATH), QM_OK);
    EXPECT_EQ(qm_config_set_pdf_worker(config, QUILLMARK_PDF_WORKER_PATH), QM_OK);
    EXPECT_EQ(qm_config_add_environment(config, home.c_str()), QM_OK);
    EXPECT_EQ(qm_config_set_pdfium(config, kPdfium.c_str(), testing::pinned_digest(kPdfium).c_str()), QM_OK);
    EXPECT_EQ(qm_config_set_workers(config, 2), QM_OK);
    EXPECT_EQ(qm_renderer_open(config, &renderer_), QM_OK);
    qm_config_free(config);
  }
  ~PageImages() override { qm_renderer_free(renderer_); }

  // Page `number` of `pdf`, rendered or failed; never NULL.
  qm_page* render(const std::string& pdf, std::uint32_t number) {
    qm_document* document = nullptr;
    EXPECT_EQ(qm_document_open_bytes(pdf.data(), pdf.size(), &document), QM_OK);
    qm_page* page = nullptr;
    (void)qm_render_page(renderer_, document, number, &page);
    qm_document_free(document);
    return page;
  }
  static images::Image pixels_of(const qm_page* page) {
    const unsigned char* rows = nullptr;
    std::size_t stride = 0;
    std::uint32_t width = 0, height = 0;
    EXPECT_EQ(qm_page_pixels(page, &rows, &stride, &width, &height), QM_OK);
    if (rows == nullptr) return {};
    return image_of(rows, stride, width, height);
  }
  static std::span<const std::uint8_t> encoded(const qm_page* page, const qm_encoding* encoding) {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(qm_page_encode(page, encoding, &data, &size), QM_OK) << qm_page_message(qm_last_failure());
    return span_of(data, size);
  }
  static qm_encoding* encoding(qm_format format, std::uint32_t quality, bool lossless, bool gray) {
    qm_encoding* e = nullptr;
    EXPECT_EQ(qm_encoding_new(&e), QM_OK);
    EXPECT_EQ(qm_encoding_set_format(e, format), QM_OK);
    EXPECT_EQ(qm_encoding_set_quality(e, quality), QM_OK);
    EXPECT_EQ(qm_encoding_set_lossless(e, lossless ? 1 : 0), QM_OK);
    EXPECT_EQ(qm_encoding_set_gray(e, gray ? 1 : 0), QM_OK);
    return e;
  }

  const testing::TempDir dir_{"quillmark-page-images"};
  const fs::path home_ = dir_.path() / "home";
  qm_renderer* renderer_ = nullptr;
};

// Every fixture's first pages (the sample's second is rotated): the pixels
// are what libpng decodes from the worker's PNG, the same rows for every
// handle on the page, and the C++ twin gives the same.
TEST_F(PageImages, PixelsAreTheDecodedWorkerPngOnEveryFixture) {
  std::size_t pages = 0;
  for (const auto& fixture : pdf_fixtures::all_fixtures()) {
    for (std::uint32_t number = 1; number <= 2; ++number) {
      SCOPED_TRACE(fixture.name + ", page " + std::to_string(number));
      qm_page* page = render(fixture.bytes, number);
      if (qm_page_status(page) != QM_OK) {
        // A document that does not render has no pixels to give.
        const unsigned char* rows = nullptr;
        std::size_t stride = 1;
        std::uint32_t width = 1, height = 1;
        EXPECT_EQ(qm_page_pixels(page, &rows, &stride, &width, &height), QM_INVALID_ARGUMENT);
        EXPECT_EQ(rows, nullptr);
        EXPECT_EQ(width, 0u);
        qm_page_free(page);
        break;
      }
      ++pages;
      const unsigned char* png = nullptr;
      std::size_t png_size = 0;
      qm_page_png(page, &png, &png_size);
      const auto decoded = images::decode_png(span_of(png, png_size), 3);
      ASSERT_TRUE(decoded.has_value());
      const images::Image pixels = pixels_of(page);
      std::uint32_t width = 0, height = 0;
      qm_page_pixel_size(page, &width, &height);
      EXPECT_EQ(pixels.width, width);
      EXPECT_EQ(pixels.height, height);
      EXPECT_TRUE(pixels == *decoded);

      const RenderedPage rendered{.page = number, .png = std::string(reinterpret_cast<const char*>(png), png_size)};
      const auto twin = page_pixels(rendered);
      ASSERT_TRUE(twin.has_value()) << twin.error().message;
      EXPECT_TRUE(image_of(twin->bytes.get(), twin->stride, twin->width, twin->height) == *decoded);
      qm_page_free(page);
    }
  }
  EXPECT_GE(pages, 22u);  // a harness that rendered nothing would pass above
}

// Handles from qm_page_keep asking at once, from several threads, get the
// one copy, which lives while any handle does.
TEST_F(PageImages, PixelsAreMadeOnceForEveryHandleOnThePage) {
  qm_page* page = render(pdf_fixtures::square_page(90), 1);
  ASSERT_EQ(qm_page_status(page), QM_OK);
  std::vector<qm_page*> kept;
  for (int i = 0; i < 4; ++i) kept.push_back(qm_page_keep(page));
  std::vector<const unsigned char*> seen(kept.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      threads.emplace_back([&, i] {
        std::size_t stride = 0;
        std::uint32_t width = 0, height = 0;
        (void)qm_page_pixels(kept[i], &seen[i], &stride, &width, &height);
      });
    }
  }
  for (const auto* rows : seen) EXPECT_EQ(rows, seen[0]);
  ASSERT_NE(seen[0], nullptr);
  const images::Image before = pixels_of(page);
  qm_page_free(page);
  for (std::size_t i = 1; i < kept.size(); ++i) qm_page_free(kept[i]);
  EXPECT_TRUE(pixels_of(kept[0]) == before);
  qm_page_free(kept[0]);
}

// Each format through the C face, read back by a decoder of its own: PNG
// and lossless WebP exactly, JPEG and lossy WebP close; grey as the luma of
// the pixels. The bytes stay the page's, the same for the same encoding.
TEST_F(PageImages, EncodedBytesDecodeBackToThePixels) {
  qm_page* page = render(pdf_fixtures::highlight_annotation(), 1);
  ASSERT_EQ(qm_page_status(page), QM_OK);
  const images::Image pixels = pixels_of(page);
  const images::Image grey = images::grey_of(pixels);

  const auto png = encoded(page, nullptr);  // the defaults: compressed PNG
  EXPECT_TRUE(images::decode_png(png, 3) == pixels);
  const unsigned char* worker_png = nullptr;
  std::size_t worker_size = 0;
  qm_page_png(page, &worker_png, &worker_size);
  EXPECT_LT(png.size(), worker_size / 10);

  struct Case {
    const char* name;
    qm_format format;
    std::uint32_t quality;
    bool lossless, gray;
  };
  const Case kCases[] = {
      {"png grey", QM_FORMAT_PNG, 85, false, true},
      {"jpeg", QM_FORMAT_JPEG, 85, false, false},
      {"jpeg grey", QM_FORMAT_JPEG, 85, false, true},
      {"webp lossless", QM_FORMAT_WEBP, 85, true, false},
      {"webp lossy", QM_FORMAT_WEBP, 85, false, false},
      {"webp grey lossless", QM_FORMAT_WEBP, 85, true, true},
      {"worker png", QM_FORMAT_WORKER_PNG, 85, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qm_encoding* e = encoding(c.format, c.quality, c.lossless, c.gray);
    const auto bytes = encoded(page, e);
    // Asked again: the same bytes, not made again.
    EXPECT_EQ(encoded(page, e).data(), bytes.data());
    std::optional<images::Image> back;
    if (c.format == QM_FORMAT_PNG) back = images::decode_png(bytes, 1);
    if (c.format == QM_FORMAT_JPEG) back = images::decode_jpeg(bytes);
    if (c.format == QM_FORMAT_WEBP) back = images::decode_webp(bytes);
    if (c.format == QM_FORMAT_WORKER_PNG) {
      EXPECT_EQ(bytes.data(), worker_png);
      back = images::decode_png(bytes, 3);
    }
    ASSERT_TRUE(back.has_value());
    // Decoders of grey files may hand back RGB: compare in grey then.
    if (c.gray && back->channels == 3) back = images::grey_of(*back);
    const images::Image& expected = c.gray ? grey : pixels;
    if (c.format == QM_FORMAT_JPEG || (c.format == QM_FORMAT_WEBP && !c.lossless)) {
      EXPECT_GE(images::psnr(*back, expected), kLossyMinimumPsnr);
    } else {
      EXPECT_TRUE(*back == expected);
    }
    qm_encoding_free(e);
  }
  // The bytes live as long as any handle on the page.
  qm_page* kept = qm_page_keep(page);
  const auto before = encoded(page, nullptr);
  const std::vector<std::uint8_t> copy(before.begin(), before.end());
  qm_page_free(page);
  EXPECT_EQ(encoded(kept, nullptr).data(), before.data());
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), before.data()));
  qm_page_free(kept);
}

// Calls that cannot be answered say why, and touch nothing.
TEST_F(PageImages, RefusalsWithTheirReasons) {
  qm_page* failed = render(pdf_fixtures::five_pages(), 9);
  ASSERT_EQ(qm_page_status(failed), QM_PAGE_OUT_OF_RANGE);
  qm_page* page = render(pdf_fixtures::five_pages(), 1);
  ASSERT_EQ(qm_page_status(page), QM_OK);
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(qm_page_encode(failed, nullptr, &data, &size), QM_INVALID_ARGUMENT);
  EXPECT_NE(std::string(qm_page_message(qm_last_failure())).find("did not render"), std::string::npos);
  EXPECT_EQ(qm_page_encode(nullptr, nullptr, &data, &size), QM_INVALID_ARGUMENT);
  EXPECT_EQ(qm_page_encode(page, nullptr, nullptr, &size), QM_INVALID_ARGUMENT);
  EXPECT_EQ(qm_page_save(failed, nullptr, (dir_.path() / "x.png").c_str()), QM_INVALID_ARGUMENT);
  EXPECT_EQ(qm_page_save(page, nullptr, nullptr), QM_INVALID_ARGUMENT);
  EXPECT_FALSE(fs::exists(dir_.path() / "x.png"));

  qm_encoding* e = nullptr;
  ASSERT_EQ(qm_encoding_new(&e), QM_OK);
  for (const std::uint32_t quality : {0u, 101u}) EXPECT_EQ(qm_encoding_set_quality(e, quality), QM_INVALID_ARGUMENT);
  // A value past the list, as a C caller may pass it (made in C, where any
  // int may stand in an enum).
  EXPECT_EQ(set_format_value(e, QM_FORMAT_WORKER_PNG + 1), QM_INVALID_ARGUMENT);
  EXPECT_EQ(set_format_value(e, -1), QM_INVALID_ARGUMENT);
  EXPECT_EQ(qm_encoding_set_format(nullptr, QM_FORMAT_PNG), QM_INVALID_ARGUMENT);
  // The worker's PNG is RGB as it is.
  EXPECT_EQ(qm_encoding_set_format(e, QM_FORMAT_WORKER_PNG), QM_OK);
  EXPECT_EQ(qm_encoding_set_gray(e, 1), QM_OK);
  EXPECT_EQ(qm_page_encode(page, e, &data, &size), QM_INVALID_ARGUMENT);
  qm_encoding_free(e);
  qm_encoding_free(nullptr);

  EXPECT_STREQ(qm_status_name(QM_FORMAT_NOT_BUILT), "QM_FORMAT_NOT_BUILT");
  EXPECT_STREQ(qm_status_name(QM_WRITE_FAILED), "QM_WRITE_FAILED");
  for (const auto format : {ImageFormat::Png, ImageFormat::Jpeg, ImageFormat::Webp, ImageFormat::WorkerPng}) {
    EXPECT_TRUE(built_in(format));  // this build has every encoder
  }
  qm_page_free(page);
  qm_page_free(failed);
}

// A saved file is the encoded bytes. Past a file-size limit (a full disk
// as the writer sees it) the save fails naming the path and the reason, and
// leaves the earlier file as it was and nothing beside it.
TEST_F(PageImages, ASaveIsWholeOrLeavesNothing) {
  qm_page* page = render(pdf_fixtures::square_page(0), 1);
  ASSERT_EQ(qm_page_status(page), QM_OK);
  const fs::path folder = dir_.path() / "saved";
  fs::create_directories(folder);
  const fs::path path = folder / "page.png";
  ASSERT_EQ(qm_page_save(page, nullptr, path.c_str()), QM_OK);
  const auto png = encoded(page, nullptr);
  EXPECT_EQ(testing::read_file(path), std::string(png.begin(), png.end()));

  qm_encoding* worker = encoding(QM_FORMAT_WORKER_PNG, 85, false, false);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 64 * 1024;  // the worker's PNG of a Letter page is 2.6 MB
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const qm_status status = qm_page_save(page, worker, path.c_str());
  const std::string message = qm_page_message(qm_last_failure());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);

  EXPECT_EQ(status, QM_WRITE_FAILED);
  EXPECT_NE(message.find(path.string()), std::string::npos) << message;
  EXPECT_NE(message.find(std::strerror(EFBIG)), std::string::npos) << message;
  EXPECT_EQ(testing::read_file(path), std::string(png.begin(), png.end()));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 1u);

  // The C++ twin says the same.
  const unsigned char* worker_png = nullptr;
  std::size_t worker_size = 0;
  qm_page_png(page, &worker_png, &worker_size);
  const RenderedPage rendered{.page = 1, .png = std::string(reinterpret_cast<const char*>(worker_png), worker_size)};
  const auto missing_folder = save_page(rendered, {}, (folder / "no-folder" / "page.png").string());
  ASSERT_FALSE(missing_folder.has_value());
  EXPECT_EQ(missing_folder.error().status, Status::WriteFailed);
  EXPECT_NE(missing_folder.error().message.find(std::strerror(ENOENT)), std::string::npos);
  qm_encoding_free(worker);
  qm_page_free(page);
}

// A page's PNG is read into the room of one let go, once no handle holds
// it: the page in the next call is never written over a page still held.
TEST_F(PageImages, APageLetGoLendsItsRoomToTheNextOnly) {
  const auto png_of = [](const qm_page* page) {
    const unsigned char* data = nullptr;
    qm_page_png(page, &data, nullptr);
    return data;
  };
  qm_page* first = render(pdf_fixtures::five_pages(), 1);
  ASSERT_EQ(qm_page_status(first), QM_OK);
  const std::vector<unsigned char> bytes(png_of(first), png_of(first) + [&] {
    std::size_t size = 0;
    qm_page_png(first, nullptr, &size);
    return size;
  }());
  const unsigned char* room = png_of(first);
  qm_page* kept = qm_page_keep(first);
  qm_page_free(first);
  qm_page* second = render(pdf_fixtures::five_pages(), 1);
  EXPECT_NE(png_of(second), room) << "written over a page still held";
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), png_of(kept)));
  qm_page_free(kept);
  qm_page* third = render(pdf_fixtures::five_pages(), 1);
  EXPECT_EQ(png_of(third), room);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), png_of(third)));
  qm_page_free(second);
  qm_page_free(third);
}

}  // namespace
}  // namespace quillmark::client
