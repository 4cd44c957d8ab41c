// Micro-benchmarks of a job's hot parts at the sizes a job meets: BLAKE3 of a
// PDFium-sized library and of a source at the 64 MiB limit, the PNG encoder and
// its parts for a US Letter page and a page at the pixel limit, the pixel copy,
// and the geometry. Run: quillmark-micro-bench (Google Benchmark options apply).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/core/digest.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/job/page_geometry.hpp"
#include "quillmark/job/page_header.hpp"
#include "quillmark/pdfium/pdfium_binding.hpp"
#include "quillmark/pdfium/pdfium_document.hpp"
#include "quillmark/png/png_encoder.hpp"
#include "quillmark/png/checksums.hpp"

namespace {

using namespace quillmark;

// The size of the PDFium build that scripts/provision-pdfium fetches.
constexpr std::int64_t kLibraryBytes = 7'659'888;
constexpr auto kSourceLimitBytes = static_cast<std::int64_t>(contract::kSourceLimit);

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

// Takes the PNG and drops it, so that only the encoding is measured.
class DiscardingWriter final : public ByteWriter {
 public:
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return bytes.size();
  }
  std::expected<void, IoError> flush() override { return {}; }
};

// write_png as the job runs it: from the bitmap where it lies, through its
// fixed buffer.
void encode(benchmark::State& state, std::uint8_t alpha) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const Bytes rgba = page_pixels(width, height, alpha);
  DiscardingWriter out;
  for (auto _ : state) {
    auto written = write_png(out, {width, height, std::size_t{4} * width, rgba.data()});
    benchmark::DoNotOptimize(written);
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

void BM_DeriveGeometry(benchmark::State& state) {
  const PageBox letter{0, 0, 612, 792};
  const PageBox crop{18, 18, 594, 774};
  const auto rotation = static_cast<std::int32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(derive_geometry(letter, crop, rotation));
}
BENCHMARK(BM_DeriveGeometry)->Arg(0)->Arg(1)->ArgName("rotation");

void BM_EncodeHeader(benchmark::State& state) {
  const PageHeader header{.version = 1,
                      .source_hash = std::string(64, 'a'),
                      .physical = 1,
                      .geometry = {.media_width = 612000,
                                   .media_height = 792000,
                                   .crop = {0, 0, 612000, 792000},
                                   .rotation_degrees = 0,
                                   .pixel_width = 816,
                                   .pixel_height = 1056},
                      .png_bytes = 2586407};
  for (auto _ : state) benchmark::DoNotOptimize(encode_header(header));
}
BENCHMARK(BM_EncodeHeader);

// Each CRC-32 and Adler-32 kernel this CPU runs, the reference routines among
// them, over one filtered row of a US Letter page (the piece a streaming
// encoder hands over), a 64 KiB piece, and the filtered data of a page at the
// pixel limit. Registered at start-up, since the kernels are known only then.
void checksum_kernel(benchmark::State& state, png::ChecksumFunction function, std::uint32_t start) {
  const Bytes data = noise(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(function(start, data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

const bool kChecksumKernelsRegistered = [] {
  const struct {
    const char* name;
    std::span<const png::ChecksumKernel> kernels;
    std::uint32_t start;
  } families[] = {{"BM_Crc32Kernel", png::crc32_kernels(), 0}, {"BM_Adler32Kernel", png::adler32_kernels(), 1}};
  for (const auto& family : families) {
    for (const png::ChecksumKernel& kernel : family.kernels) {
      benchmark::RegisterBenchmark((std::string(family.name) + "/" + std::string(kernel.name)).c_str(),
                                   checksum_kernel, kernel.function, family.start)
          ->Arg(1 + 3 * 816)
          ->Arg(64 * 1024)
          ->Arg(std::int64_t{3000} * (1 + 3 * 4000))
          ->ArgName("bytes")
          ->Unit(benchmark::kMicrosecond);
    }
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
