// Micro-benchmarks of a job's hot parts at the sizes a job meets: BLAKE3 of a
// PDFium-sized library and of a source at the 64 MiB limit, the PNG encoder and
// its parts for a US Letter page and a page at the pixel limit, the pixel copy,
// and the geometry. Run: quillmark-micro-bench (Google Benchmark options apply).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "quillmark/core/digest.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/pages/geometry.hpp"
#include "quillmark/pages/page_output.hpp"
#include "quillmark/pages/pdfium_binding.hpp"
#include "quillmark/pages/pdfium_document.hpp"
#include "quillmark/pages/png.hpp"

namespace {

using namespace quillmark;

// The size of the PDFium build that scripts/provision-pdfium fetches.
constexpr std::int64_t kLibraryBytes = 7'659'888;
constexpr std::int64_t kSourceLimitBytes = 64ll * 1024 * 1024;

// Bytes that no hash or copy can shortcut.
Bytes noise(std::size_t length) {
  Bytes bytes(length);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (auto& b : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    b = static_cast<std::uint8_t>(state >> 56);
  }
  return bytes;
}

// A rendered page stand-in: white with dark strokes, every pixel at `alpha`.
// 255 is what PDFium gives for a page; below that every pixel is composited.
Bytes page_pixels(std::uint32_t width, std::uint32_t height, std::uint8_t alpha) {
  Bytes rgba(std::size_t{width} * height * 4, 255);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    if ((i / 4) % 7 == 0) rgba[i] = rgba[i + 1] = rgba[i + 2] = 20;
    rgba[i + 3] = alpha;
  }
  return rgba;
}

// R, the filtered image data of the encoder: a filter byte and RGB per row.
std::size_t filtered_length(std::uint32_t width, std::uint32_t height) {
  return (1 + std::size_t{3} * width) * height;
}

void BM_DigestLibrary(benchmark::State& state) {
  const Bytes library = noise(static_cast<std::size_t>(kLibraryBytes));
  for (auto _ : state) benchmark::DoNotOptimize(digest_text(library));
  state.SetBytesProcessed(state.iterations() * kLibraryBytes);
}
BENCHMARK(BM_DigestLibrary)->Unit(benchmark::kMillisecond);

void BM_DigestSourceAtLimit(benchmark::State& state) {
  const Bytes source = noise(static_cast<std::size_t>(kSourceLimitBytes));
  for (auto _ : state) benchmark::DoNotOptimize(digest_text(source));
  state.SetBytesProcessed(state.iterations() * kSourceLimitBytes);
}
BENCHMARK(BM_DigestSourceAtLimit)->Unit(benchmark::kMillisecond);

// The provisioned library (7.8 MB, PDFium inside) from the page cache, read
// the way the worker reads the library it is handed.
void BM_ReadLibraryFile(benchmark::State& state) {
  const std::string path = QUILLMARK_PDFIUM_DIR "/libquillmark-pdfium.so";
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("no provisioned PDFium; run scripts/provision-pdfium");
    return;
  }
  std::int64_t length = 0;
  for (auto _ : state) {
    auto bytes = read_whole_file(path);
    if (!bytes.has_value()) {
      state.SkipWithError("cannot read the library");
      break;
    }
    length = static_cast<std::int64_t>(bytes->size());
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(state.iterations() * length);
}
BENCHMARK(BM_ReadLibraryFile)->Unit(benchmark::kMillisecond);

void encode(benchmark::State& state, std::uint8_t alpha) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const Bytes rgba = page_pixels(width, height, alpha);
  for (auto _ : state) {
    auto png = encode_png(width, height, rgba);
    benchmark::DoNotOptimize(png->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rgba.size()));
}

// Opaque pixels: what a job encodes.
void BM_EncodePng(benchmark::State& state) { encode(state, 255); }
BENCHMARK(BM_EncodePng)->Args({816, 1056})->Args({4000, 3000})->ArgNames({"w", "h"})->Unit(benchmark::kMillisecond);

// Every pixel translucent, so every colour byte goes through the compositing
// arithmetic; the difference to BM_EncodePng is the compositing's cost.
void BM_EncodePngTranslucent(benchmark::State& state) { encode(state, 128); }
BENCHMARK(BM_EncodePngTranslucent)
    ->Args({816, 1056})
    ->Args({4000, 3000})
    ->ArgNames({"w", "h"})
    ->Unit(benchmark::kMillisecond);

// Over the IDAT type and zlib stream, as the encoder runs it.
void BM_Crc32(benchmark::State& state) {
  const std::size_t r = filtered_length(static_cast<std::uint32_t>(state.range(0)),
                                        static_cast<std::uint32_t>(state.range(1)));
  const Bytes data = noise(4 + 6 + r + 5 * ((r + 65534) / 65535));
  for (auto _ : state) benchmark::DoNotOptimize(crc32(data));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Crc32)->Args({816, 1056})->Args({4000, 3000})->ArgNames({"w", "h"})->Unit(benchmark::kMillisecond);

// Over the filtered image data.
void BM_Adler32(benchmark::State& state) {
  const Bytes data = noise(filtered_length(static_cast<std::uint32_t>(state.range(0)),
                                           static_cast<std::uint32_t>(state.range(1))));
  for (auto _ : state) benchmark::DoNotOptimize(adler32(data));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Adler32)->Args({816, 1056})->Args({4000, 3000})->ArgNames({"w", "h"})->Unit(benchmark::kMillisecond);

// A fresh buffer filled from the bitmap, the way rgba_bytes copies.
void BM_CopyPixels(benchmark::State& state) {
  const std::size_t length = static_cast<std::size_t>(state.range(0) * state.range(1) * 4);
  const Bytes bitmap = noise(length);
  for (auto _ : state) {
    Bytes copy(bitmap.begin(), bitmap.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(length));
}
BENCHMARK(BM_CopyPixels)->Args({816, 1056})->Args({4000, 3000})->ArgNames({"w", "h"})->Unit(benchmark::kMillisecond);

// rgba_bytes itself, on a bitmap that the provisioned PDFium allocated.
void BM_RgbaBytes(benchmark::State& state) {
  static const bool bound = bind_pdfium(QUILLMARK_PDFIUM_DIR "/libquillmark-pdfium.so").has_value();
  if (!bound) {
    state.SkipWithError("no provisioned PDFium; run scripts/provision-pdfium");
    return;
  }
  const PdfiumApi& api = pdfium();
  const auto width = static_cast<int>(state.range(0));
  const auto height = static_cast<int>(state.range(1));
  const ScopedBitmap bitmap(api.FPDFBitmap_CreateEx(width, height, kFPDFBitmap_BGRA, nullptr, 0));
  if (!bitmap) {
    state.SkipWithError("PDFium made no bitmap");
    return;
  }
  (void)api.FPDFBitmap_FillRect(bitmap.get(), 0, 0, width, height, 0xFFFFFFFFul);
  for (auto _ : state) {
    Bytes copy = rgba_bytes(bitmap.get());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * width * height * 4);
}
BENCHMARK(BM_RgbaBytes)->Args({816, 1056})->Args({4000, 3000})->ArgNames({"w", "h"})->Unit(benchmark::kMillisecond);

void BM_DeriveGeometry(benchmark::State& state) {
  const PageBox letter{0, 0, 612, 792};
  const PageBox crop{18, 18, 594, 774};
  const auto rotation = static_cast<std::int32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(derive_geometry(letter, crop, rotation));
}
BENCHMARK(BM_DeriveGeometry)->Arg(0)->Arg(1)->ArgName("rotation");

void BM_EncodeHeader(benchmark::State& state) {
  const PageWire wire{.version = 1,
                      .source_hash = std::string(64, 'a'),
                      .physical = 1,
                      .geometry = {.media_width = 612000,
                                   .media_height = 792000,
                                   .crop = {0, 0, 612000, 792000},
                                   .rotation_degrees = 0,
                                   .pixel_width = 816,
                                   .pixel_height = 1056},
                      .png_bytes = 2586407};
  for (auto _ : state) benchmark::DoNotOptimize(encode_header(wire));
}
BENCHMARK(BM_EncodeHeader);

}  // namespace

BENCHMARK_MAIN();
