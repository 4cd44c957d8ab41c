// Encodes the pages a render left in a folder (the workers' page-N.png) with
// every setting of quillmark-encode, one thread, and prints per setting the
// bytes in all and the CPU time; beside them the other PNG libraries on the
// same pixels, and libdeflate's levels and filters, which is how the
// defaults were chosen.
//   quillmark-encode-pages DIR [--quick]   (--quick: only the module's settings)
#include <libdeflate.h>
#include <png.h>
#include <spng.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "encoders.hpp"
#include "quillmark/encode/encode.hpp"

namespace fs = std::filesystem;
namespace qe = quillmark::encode;

namespace {

// CPU time of the calling thread alone, so waiting for the disk or for other processes does not
// count. The starting point means nothing by itself; callers subtract two readings.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

using Encoder = std::function<std::size_t(const qe::RgbRows&)>;  // bytes, 0 on failure

// Turns an encode error into size 0, the failure value of Encoder, so main handles every library
// in the same way.
std::size_t module(const qe::RgbRows& rows, const qe::EncodeOptions& options) {
  auto encoded = qe::encode(rows, options);
  return encoded.has_value() ? encoded->size() : 0;
}

// Goes below qe::encode to the PNG encoder itself, which takes the level and filter directly
// instead of an effort.
std::size_t tuned(const qe::RgbRows& rows, int level, qe::detail::PngFilter filter) {
  auto encoded = qe::detail::encode_png_with(rows, nullptr, {level, filter, qe::detail::PngFilter::none});
  return encoded.has_value() ? encoded->size() : 0;
}

// libpng with zlib, RGB as it comes, libpng's own adaptive filters.
std::size_t libpng_zlib(const qe::RgbRows& rows, int level) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<std::uint8_t> out;
  // Returns 0 when first passed. With no error handler given above, a later libpng error jumps
  // back here with a nonzero value, so this has to come before the calls that write.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return 0;
  }
  // libpng hands over its output in pieces; the callback finds `out` through the io pointer and
  // appends each one, so no file is involved.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* o = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, rows.width, rows.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, level);
  png_write_info(png, info);
  // Rows are found by stride, not by width, so padding at the end of a row is skipped: with a
  // stride of 6016, row 2 starts at byte 12032.
  for (std::uint32_t y = 0; y < rows.height; ++y) png_write_row(png, rows.pixels + std::size_t{y} * rows.stride);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out.size();
}

std::size_t libspng(const qe::RgbRows& rows) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = rows.width;
  ihdr.height = rows.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(ctx, &ihdr);
  std::size_t size = 0;
  // SPNG_FMT_PNG means the pixels are already laid out as the header says. libspng wants exactly
  // width × 3 × height bytes here, so rows with padding are refused and the size stays 0.
  if (spng_encode_image(ctx, rows.pixels, rows.stride * rows.height, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
    int error = 0;
    // Ownership of the finished PNG passes to the caller, which needs only its size and frees it
    // at once.
    void* buffer = spng_get_png_buffer(ctx, &size, &error);
    std::free(buffer);
  }
  spng_ctx_free(ctx);
  return size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quillmark-encode-pages DIR [--quick]\n");
    return 2;
  }
  const bool quick = argc > 2 && std::strcmp(argv[2], "--quick") == 0;
  // The page number comes first in the pair so that sorting is numeric: page-10 follows page-9,
  // where sorting by name would put it before page-2. The directory itself lists files in no fixed
  // order.
  std::vector<std::pair<int, fs::path>> files;
  const std::regex name("page-([0-9]+)\\.png");
  for (const auto& entry : fs::directory_iterator(argv[1])) {
    std::smatch m;
    const std::string file = entry.path().filename().string();
    if (std::regex_match(file, m, name)) files.emplace_back(std::stoi(m[1]), entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<qe::Pixels> pages;
  std::size_t worker_bytes = 0;
  double extract = 0;
  for (const auto& [number, path] : files) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> png{std::istreambuf_iterator<char>(in), {}};
    worker_bytes += png.size();
    // Starts after the file has been read, so `extract` adds up only the work of getting pixels
    // out of the PNGs.
    const double t0 = cpu_seconds();
    auto pixels = qe::pixels_from_worker_png(png);
    extract += cpu_seconds() - t0;
    if (!pixels.has_value()) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), pixels.error().c_str());
      return 1;
    }
    // All pages stay in memory as pixels, so the timed loop below does no reading or decoding and
    // every setting gets the same input.
    pages.push_back(std::move(*pixels));
  }
  std::printf("%zu pages, worker PNGs %.1f MB, pixels taken out in %.0f ms (%.2f ms a page)\n\n", pages.size(),
              double(worker_bytes) / 1e6, extract * 1e3, extract * 1e3 / double(pages.size()));

  using F = qe::detail::PngFilter;
  std::vector<std::pair<std::string, Encoder>> settings = {
      {"png (standard)", [](auto& r) { return module(r, {.format = qe::Format::png}); }},
      {"png (smallest)", [](auto& r) { return module(r, {.format = qe::Format::png, .effort = qe::Effort::smallest}); }},
      {"png --gray", [](auto& r) { return module(r, {.format = qe::Format::png, .gray = true}); }},
      {"jpeg q85", [](auto& r) { return module(r, {.format = qe::Format::jpeg, .quality = 85}); }},
      {"jpeg q85 (smallest)", [](auto& r) { return module(r, {.format = qe::Format::jpeg, .quality = 85, .effort = qe::Effort::smallest}); }},
      {"jpeg q85 --gray", [](auto& r) { return module(r, {.format = qe::Format::jpeg, .quality = 85, .gray = true}); }},
      {"webp q85", [](auto& r) { return module(r, {.format = qe::Format::webp, .quality = 85}); }},
      {"webp lossless", [](auto& r) { return module(r, {.format = qe::Format::webp, .lossless = true}); }},
      {"webp lossless --gray", [](auto& r) { return module(r, {.format = qe::Format::webp, .lossless = true, .gray = true}); }},
  };
  if (!quick) {
    // Levels 1, 3, 6 and 9 run with all four filters, 10 and 11 with none only, and 12 with none
    // and adaptive: 16 + 2 + 2 = 20 settings.
    for (const int level : {1, 3, 6, 9, 10, 11, 12}) {
      for (const auto& [filter, label] : {std::pair{F::none, "none"}, {F::up, "up"}, {F::paeth, "paeth"}, {F::adaptive, "adaptive"}}) {
        // The slow levels: only the filters that matter.
        if (level >= 10 && filter != F::none && (level != 12 || filter != F::adaptive)) continue;
        // Level and filter are captured by value because the encoder runs long after these loop
        // variables are gone.
        settings.emplace_back("libdeflate " + std::to_string(level) + ", filter " + label,
                              [level, filter](auto& r) { return tuned(r, level, filter); });
      }
    }
    settings.emplace_back("libpng + zlib 1, RGB", [](auto& r) { return libpng_zlib(r, 1); });
    settings.emplace_back("libpng + zlib 6, RGB", [](auto& r) { return libpng_zlib(r, 6); });
    settings.emplace_back("libspng (zlib), RGB", [](auto& r) { return libspng(r); });
  }
  std::printf("| setting | bytes in all | CPU time, one thread | per page |\n|---|---|---|---|\n");
  for (const auto& [label, encoder] : settings) {
    std::size_t total = 0;
    const double t0 = cpu_seconds();
    for (const auto& page : pages) {
      const std::size_t size = encoder(page.rows());
      // One failed page ends the program with status 1, since a total that lacks a page could not
      // be compared with the other rows.
      if (size == 0) {
        std::fprintf(stderr, "%s failed\n", label.c_str());
        return 1;
      }
      total += size;
    }
    // Covers all pages of one setting; 3 s over 60 pages prints as 50.0 ms a page.
    const double seconds = cpu_seconds() - t0;
    std::printf("| %s | %.2f MB | %.2f s | %.1f ms |\n", label.c_str(), double(total) / 1e6, seconds,
                seconds * 1e3 / double(pages.size()));
    // Shows each row as soon as it is measured, even when standard output is a pipe or file and
    // would otherwise be held back until the buffer fills.
    std::fflush(stdout);
  }
  return 0;
}
