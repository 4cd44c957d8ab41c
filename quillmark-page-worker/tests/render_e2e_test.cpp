// The real executable with the real PDFium: the header of each test document
// against values worked out by hand from its boxes, the pixels against the
// geometry, and the failures that must end in status 1 with nothing printed.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "quillmark/contract/diagnostics_contract.hpp"
#include "quillmark/core/digest.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/pdf_fixtures/documents.hpp"
#include "quillmark/pdfium/pdfium_binding.hpp"
#include "quillmark/pdfium/kept_font_list.hpp"
#include "quillmark/pdfium/pdfium_document.hpp"
#include "quillmark/pdfium/system_fonts.hpp"
#include "quillmark/pdf_fixtures/qpdf.hpp"
#include "quillmark/testing/files.hpp"
#include "quillmark/testing/process.hpp"

namespace quillmark {
namespace {

namespace fx = pdf_fixtures;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::run_process;

constexpr const char* kWorker = QUILLMARK_WORKER_PATH;
const std::string kLibrary = std::string(QUILLMARK_PDFIUM_DIR) + "/libquillmark-pdfium.so";

std::string pinned_digest() { return testing::pinned_digest(kLibrary); }

std::string hash_of(const std::string& pdf) {
  return digest_text(byte_view(pdf));
}

ProcessResult run_worker(const std::string& pdf, const std::string& page,
                         std::optional<std::size_t> close_output_after = std::nullopt) {
  return run_process(kWorker, ProcessOptions{.args = {kLibrary, pinned_digest(), page},
                                             .input = pdf,
                                             .close_output_after = close_output_after});
}

std::string encrypted(const std::string& pdf, const char* user_password) {
  auto bytes = fx::encrypted(pdf, user_password);
  EXPECT_TRUE(bytes.has_value()) << bytes.error();
  return bytes.value_or("");
}

struct Geometry {
  std::int64_t media_width, media_height, x, y, width, height;
  unsigned rotation_degrees;
  std::uint32_t pixel_width, pixel_height;
};

std::string expected_header(const std::string& pdf, std::uint32_t physical, const Geometry& g, std::size_t png_bytes) {
  const auto n = [](auto value) { return std::to_string(value); };
  return "{\"version\":1,\"source_hash\":\"" + hash_of(pdf) + "\",\"physical\":" + n(physical) +
         ",\"geometry\":{\"media_width\":" + n(g.media_width) + ",\"media_height\":" + n(g.media_height) +
         ",\"crop\":{\"x\":" + n(g.x) + ",\"y\":" + n(g.y) + ",\"width\":" + n(g.width) + ",\"height\":" +
         n(g.height) + "},\"rotation_degrees\":" + n(g.rotation_degrees) + ",\"pixel_width\":" + n(g.pixel_width) +
         ",\"pixel_height\":" + n(g.pixel_height) + "},\"png_bytes\":" + n(png_bytes) + "}";
}

// An 8-bit RGB image as libpng decodes it.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  [[nodiscard]] const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return rgb.data() + (std::size_t{y} * width + x) * 3;
  }
};

std::optional<Image> decode_png(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) return std::nullopt;
  if (image.format != PNG_FORMAT_RGB) {  // the file itself must be plain RGB
    png_image_free(&image);
    return std::nullopt;
  }
  Image decoded{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (png_image_finish_read(&image, nullptr, decoded.rgb.data(), 0, nullptr) == 0) return std::nullopt;
  return decoded;
}

// The answer of a successful job, split at the first newline.
struct Answer {
  std::string header;
  std::string png;
};

std::optional<Answer> rendered(const std::string& pdf, std::uint32_t page) {
  const auto result = run_worker(pdf, std::to_string(page));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  const std::size_t newline = result.out.find('\n');
  if (result.exit_code != 0 || newline == std::string::npos) return std::nullopt;
  return Answer{result.out.substr(0, newline), result.out.substr(newline + 1)};
}

// Letter, unrotated and uncropped.
constexpr Geometry kLetter{612000, 792000, 0, 0, 612000, 792000, 0, 816, 1056};

TEST(RenderE2e, HeaderDescribesThePage) {
  const std::string five = fx::five_pages();
  const struct {
    const char* name;
    std::string pdf;
    std::uint32_t page;
    Geometry geometry;
  } kCases[] = {
      {"rotate 0", fx::square_page(0), 1, kLetter},
      {"rotate 90", fx::square_page(90), 1, {612000, 792000, 0, 0, 612000, 792000, 90, 1056, 816}},
      {"rotate 180", fx::square_page(180), 1, {612000, 792000, 0, 0, 612000, 792000, 180, 816, 1056}},
      {"rotate 270", fx::square_page(270), 1, {612000, 792000, 0, 0, 612000, 792000, 270, 1056, 816}},
      // Crop [36 72 576 720]: top edge 792 - 720 = 72 pt below the media's.
      {"crop inside", fx::crop_inside(), 1, {612000, 792000, 36000, 72000, 540000, 648000, 0, 720, 864}},
      {"crop larger than media", fx::crop_larger(), 1, kLetter},
      {"media [612 792 0 0]", fx::media_reversed(), 1, kLetter},
      // 595.2756 and 841.8898 pt round to whole millipoints; ceil(595276 / 750) = 794.
      {"A4", fx::a4_page(), 1, {595276, 841890, 0, 0, 595276, 841890, 0, 794, 1123}},
      {"blank", fx::blank_page(), 1, kLetter},
      // ceil(3000000 / 750) x ceil(2250000 / 750): exactly 12,000,000 pixels.
      {"at the pixel limit", fx::pixel_limit_page(), 1, {3000000, 2250000, 0, 0, 3000000, 2250000, 0, 4000, 3000}},
      {"five pages, 1", five, 1, {180000, 200000, 0, 0, 180000, 200000, 0, 240, 267}},
      {"five pages, 3", five, 3, {240000, 200000, 0, 0, 240000, 200000, 0, 320, 267}},
      {"five pages, 5", five, 5, {300000, 200000, 0, 0, 300000, 200000, 0, 400, 267}},
      {"empty user password", encrypted(fx::square_page(0), ""), 1, kLetter},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto answer = rendered(c.pdf, c.page);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->header, expected_header(c.pdf, c.page, c.geometry, answer->png.size()));
    const auto parsed = nlohmann::json::parse(answer->header, nullptr, false);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed["png_bytes"], answer->png.size());
    const auto image = decode_png(answer->png);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, c.geometry.pixel_width);
    EXPECT_EQ(image->height, c.geometry.pixel_height);
  }
}

// Boxes that the page tree passes down to its page: the page renders, and
// reads, as the same page with those boxes as its own.
TEST(RenderE2e, InheritedBoxes) {
  constexpr std::string_view kContent = "0 g 100 100 200 100 re f 0 0 1 rg 300 420 150 200 re f\n";
  const struct {
    const char* name;
    const char* tree;        // entries of the page tree node
    const char* media;       // the page's own, or ""
    const char* crop;        // the page's own, or ""
    const char* own_media;   // the same page with every box its own
    const char* own_crop;
    Geometry geometry;
  } kCases[] = {
      {"media from the tree", "/MediaBox [0 0 400 300]", "", "", "[0 0 400 300]", "",
       {400000, 300000, 0, 0, 400000, 300000, 0, 534, 400}},
      {"media from the tree, own crop off the origin", "/MediaBox [0 0 400 300]", "", "[50 50 350 250]",
       "[0 0 400 300]", "[50 50 350 250]", {400000, 300000, 50000, 50000, 300000, 200000, 0, 400, 267}},
      {"crop from the tree", "/CropBox [100 100 500 700]", "[0 0 612 792]", "", "[0 0 612 792]",
       "[100 100 500 700]", {612000, 792000, 100000, 92000, 400000, 600000, 0, 534, 800}},
      {"media and crop from the tree", "/MediaBox [0 0 612 792] /CropBox [0 0 300 400]", "", "", "[0 0 612 792]",
       "[0 0 300 400]", {612000, 792000, 0, 392000, 300000, 400000, 0, 400, 534}},
      {"media and crop from the tree, crop off the origin", "/MediaBox [0 0 612 792] /CropBox [100 100 500 700]", "",
       "", "[0 0 612 792]", "[100 100 500 700]", {612000, 792000, 100000, 92000, 400000, 600000, 0, 534, 800}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string pdf = fx::simple_document(
        {fx::SimplePage{.media_box = c.media, .crop_box = c.crop, .content = std::string(kContent)}}, c.tree);
    const std::string own = fx::simple_document(
        {fx::SimplePage{.media_box = c.own_media, .crop_box = c.own_crop, .content = std::string(kContent)}});
    const auto answer = rendered(pdf, 1);
    const auto own_answer = rendered(own, 1);
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(own_answer.has_value());
    EXPECT_EQ(answer->header, expected_header(pdf, 1, c.geometry, answer->png.size()));
    EXPECT_EQ(own_answer->header, expected_header(own, 1, c.geometry, own_answer->png.size()));
    EXPECT_TRUE(answer->png == own_answer->png) << "the pixels differ from the page with its own boxes";
  }
}

// Pixels inside `black` (shrunk by one pixel for the anti-aliased edge) are
// black and those outside it (grown by one) are white; no box: all white.
struct Box {
  std::uint32_t left, top, right, bottom;  // right and bottom excluded
};

void expect_black_box_only(const Image& image, std::optional<Box> black) {
  std::size_t wrong = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = image.at(x, y);
      const bool inside = black && x >= black->left + 1 && x + 1 < black->right && y >= black->top + 1 &&
                          y + 1 < black->bottom;
      const bool outside = !black || x + 1 < black->left || x > black->right || y + 1 < black->top ||
                           y > black->bottom;
      if (inside && (p[0] != 0 || p[1] != 0 || p[2] != 0)) ++wrong;
      if (outside && (p[0] != 255 || p[1] != 255 || p[2] != 255)) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(RenderE2e, PixelsLandWhereTheGeometrySays) {
  // The square covers pixels 96 to 287 of the unrotated 816 x 1056 image;
  // rotating clockwise moves it to the top right (90), bottom right (180)
  // or bottom left (270).
  const struct {
    const char* name;
    std::string pdf;
    std::optional<Box> black;
  } kCases[] = {
      {"rotate 0", fx::square_page(0), Box{96, 96, 288, 288}},
      {"rotate 90", fx::square_page(90), Box{1056 - 288, 96, 1056 - 96, 288}},
      {"rotate 180", fx::square_page(180), Box{816 - 288, 1056 - 288, 816 - 96, 1056 - 96}},
      {"rotate 270", fx::square_page(270), Box{96, 816 - 288, 288, 816 - 96}},
      {"crop inside", fx::crop_inside(), Box{96, 96, 288, 288}},
      {"crop larger than media", fx::crop_larger(), Box{96, 96, 288, 288}},
      {"media [612 792 0 0]", fx::media_reversed(), Box{96, 96, 288, 288}},
      {"empty user password", encrypted(fx::square_page(0), ""), Box{96, 96, 288, 288}},
      {"blank", fx::blank_page(), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto answer = rendered(c.pdf, 1);
    ASSERT_TRUE(answer.has_value());
    const auto image = decode_png(answer->png);
    ASSERT_TRUE(image.has_value());
    expect_black_box_only(*image, c.black);
  }
}

TEST(RenderE2e, AnnotationsAndFormFieldsAreNotDrawn) {
  const struct {
    const char* name;
    std::string pdf;
  } kCases[] = {{"highlight", fx::highlight_annotation()}, {"form field", fx::filled_form_field()}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto answer = rendered(c.pdf, 1);
    ASSERT_TRUE(answer.has_value());
    const auto image = decode_png(answer->png);
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(image->width, 816u);
    std::size_t red = 0;
    for (std::uint32_t y = 0; y < image->height; ++y) {
      for (std::uint32_t x = 0; x < image->width; ++x) {
        const std::uint8_t* p = image->at(x, y);
        if (p[0] >= 100 + std::max(p[1], p[2])) ++red;
      }
    }
    EXPECT_EQ(red, 0u);
    // The page's own content is drawn: the blue square at 400..500 x 100..200 pt.
    const std::uint8_t* blue = image->at(600, 856);
    EXPECT_EQ(std::vector<int>({blue[0], blue[1], blue[2]}), std::vector<int>({0, 0, 255}));
  }
}

TEST(RenderE2e, FailedJobsExitOneAndPrintNothing) {
  const struct {
    const char* name;
    std::string pdf;
    const char* page;
  } kCases[] = {
      {"one past the last page", fx::five_pages(), "6"},
      {"largest page index", fx::square_page(0), "2147483648"},
      {"page index beyond 32 bits", fx::square_page(0), "2147483649"},
      {"largest page number", fx::square_page(0), "4294967295"},
      {"page zero", fx::square_page(0), "0"},
      {"not a PDF", fx::not_a_pdf(), "1"},
      {"no bytes at all", "", "1"},
      {"user password needed", encrypted(fx::square_page(0), "user-secret"), "1"},
      {"media box off the origin", fx::media_off_origin(), "1"},
      {"13334 x 13334 pixels", fx::oversized_page(), "1"},
      {"media box off the origin, from the tree", fx::simple_document({fx::SimplePage{.media_box = ""}}, "/MediaBox [10 10 622 802]"), "1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result = run_worker(c.pdf, c.page);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.signal, std::nullopt);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
}

TEST(RenderE2e, AReaderThatLeavesEarlyGivesStatusOneNotASignal) {
  for (const std::size_t after : {std::size_t{0}, std::size_t{100}, std::size_t{70000}}) {
    SCOPED_TRACE(after);
    const auto result = run_worker(fx::square_page(0), "1", after);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.signal, std::nullopt);
    EXPECT_EQ(result.err, "");
  }
}

// Every pixel of the PNG, decoded by libpng, against what PDFium itself draws
// for the header's size, here in the test's own process through the same
// adapter calls: nothing is lost or moved between the bitmap and the file.
TEST(RenderE2e, DecodedPixelsAreThoseThatPdfiumDrew) {
  auto instance = bind_pdfium(kLibrary);
  ASSERT_TRUE(instance.has_value()) << describe(instance.error());
  const auto sample = read_whole_file(QUILLMARK_SAMPLE_PDF);
  ASSERT_TRUE(sample.has_value());
  const std::string sample_pdf(sample->begin(), sample->end());
  const struct {
    const char* name;
    std::string pdf;
    std::uint32_t page;
  } kCases[] = {
      {"sample, 1", sample_pdf, 1},          {"sample, 2", sample_pdf, 2},
      {"sample, 3", sample_pdf, 3},          {"rotate 90", fx::square_page(90), 1},
      {"crop inside", fx::crop_inside(), 1}, {"inherited boxes", fx::inherited_media_and_crop(), 1},
      {"five pages, 4", fx::five_pages(), 4}, {"at the pixel limit", fx::pixel_limit_page(), 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto answer = rendered(c.pdf, c.page);
    ASSERT_TRUE(answer.has_value());
    const auto image = decode_png(answer->png);
    ASSERT_TRUE(image.has_value());

    auto document = open_document(*instance, Bytes(c.pdf.begin(), c.pdf.end()));
    ASSERT_TRUE(document.has_value());
    auto page = load_page(*document, static_cast<std::int32_t>(c.page - 1));
    ASSERT_TRUE(page.has_value());
    PixelRoom room;
    auto bitmap = render_page(page->get(), static_cast<std::int32_t>(image->width),
                              static_cast<std::int32_t>(image->height), &room);
    ASSERT_TRUE(bitmap.has_value());
    ASSERT_EQ(instance->api().FPDFBitmap_GetWidth(bitmap->get()), static_cast<int>(image->width));
    ASSERT_EQ(instance->api().FPDFBitmap_GetHeight(bitmap->get()), static_cast<int>(image->height));
    const BitmapPixels drawn = bitmap_pixels(bitmap->get());
    std::size_t differing = 0, translucent = 0;
    for (std::uint32_t y = 0; y < image->height; ++y) {
      const std::uint8_t* row = drawn.first_row + y * drawn.stride;
      for (std::uint32_t x = 0; x < image->width; ++x) {
        const std::uint8_t* rgba = row + 4 * std::size_t{x};
        // A page drawn over opaque white stays opaque: its colour is the PNG's.
        translucent += rgba[3] != 255;
        differing += !std::equal(rgba, rgba + 3, image->at(x, y));
      }
    }
    EXPECT_EQ(translucent, 0u);
    EXPECT_EQ(differing, 0u);
  }
}

TEST(RenderE2e, EveryPageOfTheBundledSampleRenders) {
  const auto sample = read_whole_file(QUILLMARK_SAMPLE_PDF);
  ASSERT_TRUE(sample.has_value());
  const std::string pdf(sample->begin(), sample->end());
  for (std::uint32_t page = 1; page <= 3; ++page) {
    SCOPED_TRACE(page);
    const auto answer = rendered(pdf, page);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(decode_png(answer->png).has_value());
  }
  EXPECT_EQ(run_worker(pdf, "4").exit_code, 1);
}

// The handed library needs nothing beside it: copied alone into a new folder,
// with a fake PDFium under the names the loader or an older provisioning
// would look for there and the library path pointing at it, it gives the same
// answers byte for byte, and nothing of the fake runs.
TEST(RenderE2e, NothingBesideTheLibraryOrOnTheLibraryPathChangesAnAnswer) {
  namespace fs = std::filesystem;
  const testing::TempDir dir("quillmark-alone");
  fs::copy_file(kLibrary, dir / "libquillmark-pdfium.so");
  fs::create_directory(dir / "embedded");
  for (const char* name : {"libpdfium.so", "embedded/libpdfium.so"}) fs::copy_file(FAKE_PDFIUM_PATH, dir / name);
  const std::string log = dir / "fake-calls.log";
  const auto sample = read_whole_file(QUILLMARK_SAMPLE_PDF);
  ASSERT_TRUE(sample.has_value());

  const struct {
    const char* name;
    std::string pdf;
    const char* page;
  } kCases[] = {
      {"rotate 90", fx::square_page(90), "1"},
      {"crop inside", fx::crop_inside(), "1"},
      {"five pages, 3", fx::five_pages(), "3"},
      {"form field", fx::filled_form_field(), "1"},
      {"sample, 2", std::string(sample->begin(), sample->end()), "2"},
      {"one past the last page", fx::five_pages(), "6"},
      {"not a PDF", fx::not_a_pdf(), "1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto expected = run_worker(c.pdf, c.page);
    const auto alone = run_process(
        kWorker, ProcessOptions{.args = {dir / "libquillmark-pdfium.so", pinned_digest(), c.page},
                                .input = c.pdf,
                                .set_env = {"LD_LIBRARY_PATH=" + dir.path().string(), "FAKE_PDFIUM_LOG=" + log}});
    EXPECT_EQ(alone.exit_code, expected.exit_code);
    EXPECT_EQ(alone.signal, expected.signal);
    EXPECT_TRUE(alone.out == expected.out) << "the answers differ";
    EXPECT_EQ(alone.err, expected.err);
  }
  EXPECT_FALSE(fs::exists(log)) << testing::read_file(log);
}


// The system's fonts as an earlier worker kept them give the answers a worker
// that asks fontconfig gives, byte for byte, on pages that take fonts from
// the system; so do a list cut short, one gone stale, a home where nothing
// can be kept, and no home at all. A stale list is never used, however it
// would have drawn, and is made anew; so is a cut one.
TEST(RenderE2e, AKeptFontListAnswersAsFontconfigDoes) {
  namespace fs = std::filesystem;
  const testing::TempDir home("quillmark-kept-fonts-home");
  const fs::path kept = home.path() / std::string(contract::kSystemFontListFile);
  const auto run = [&](const std::string& pdf, std::uint32_t page, std::vector<std::string> set_env,
                       std::vector<std::string> unset_env = {}) {
    const auto result = run_process(kWorker, ProcessOptions{.args = {kLibrary, pinned_digest(), std::to_string(page)},
                                                            .input = pdf,
                                                            .set_env = std::move(set_env),
                                                            .unset_env = std::move(unset_env)});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  };
  const std::string in_home = "HOME=" + home.path().string();

  // This process keeps nothing: its list is fontconfig's.
  const std::vector<SystemFont>& listed = system_fonts();
  ASSERT_FALSE(listed.empty()) << "no system fonts to take";
  const std::string substituted = fx::substituted_fonts();
  const std::string taken = run(substituted, 1, {}, {"HOME"});
  EXPECT_EQ(run(substituted, 1, {in_home}), taken) << "the worker that made the list";
  ASSERT_EQ(read_kept_font_list(kept), listed) << "the kept list is not fontconfig's";
  EXPECT_EQ(run(substituted, 1, {in_home}), taken) << "the worker that read the list";
  const std::string pages = fx::system_font_pages();
  for (std::uint32_t page = 1; page <= 3; ++page) {
    SCOPED_TRACE(page);
    EXPECT_EQ(run(pages, page, {in_home}), run(pages, page, {}, {"HOME"}));
  }

  // Cut short: ignored, and made again whole.
  const std::string whole = testing::read_file(kept);
  testing::write_file(kept, whole.substr(0, whole.size() / 2));
  EXPECT_EQ(run(substituted, 1, {in_home}), taken);
  EXPECT_EQ(read_kept_font_list(kept), listed);

  // A list that gives /DejaVuSerif another font's file: while it is fresh
  // the worker draws with it (which shows the list is what it reads), and
  // once a folder it depends on has changed, never again.
  const testing::TempDir folder("quillmark-kept-fonts-folder");
  std::vector<SystemFont> wrong = listed;
  const auto sans =
      std::find_if(listed.begin(), listed.end(), [](const SystemFont& f) { return f.family == "DejaVu Sans"; });
  ASSERT_NE(sans, listed.end());
  for (SystemFont& font : wrong) {
    if (font.family == "DejaVu Serif") font.path = sans->path;
  }
  testing::write_file(kept, font_list_text(wrong, {folder.path().string()}));
  EXPECT_NE(run(substituted, 1, {in_home}), taken) << "the list was not read";
  testing::write_file(folder.path() / "new-font.ttf", "");
  EXPECT_EQ(run(substituted, 1, {in_home}), taken);
  EXPECT_EQ(read_kept_font_list(kept), listed);

  // Nowhere to keep it: a file where its folder would be.
  const testing::TempDir blocked("quillmark-kept-fonts-blocked");
  blocked.write(".quillmark", "");
  EXPECT_EQ(run(substituted, 1, {"HOME=" + blocked.path().string()}), taken);
  EXPECT_TRUE(fs::is_regular_file(blocked.path() / ".quillmark"));
}

}  // namespace
}  // namespace quillmark
