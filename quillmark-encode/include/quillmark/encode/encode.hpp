// Images people keep, made in the parent from a page's pixels: the pixels of a
// worker's PNG as 8-bit RGB rows, encoders to compressed PNG, JPEG and WebP,
// and files written whole. Every failure is a value; nothing here throws
// across the module's boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark::encode {

// 8-bit RGB rows, borrowed: row y starts at pixels + y * stride and holds
// 3 * width bytes.
struct RgbRows {
  const std::uint8_t* pixels = nullptr;
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// 8-bit RGB rows that own their bytes, packed (stride = 3 * width).
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  std::unique_ptr<std::uint8_t[]> bytes;

  [[nodiscard]] RgbRows rows() const noexcept { return {bytes.get(), stride, width, height}; }
};

// The pixels of a PNG exactly as the workers write it (8-bit RGB, one IDAT of
// stored deflate blocks, filter 0 on every row, both checksums right), copied
// once into packed rows. Anything else is refused with the reason.
[[nodiscard]] std::expected<Pixels, std::string> pixels_from_worker_png(std::span<const std::uint8_t> png);

enum class Format : std::uint8_t { png, jpeg, webp };

// The format's name ("png", "jpeg", "webp") and its file extension without
// the dot ("png", "jpg", "webp").
[[nodiscard]] std::string_view format_name(Format format) noexcept;
[[nodiscard]] std::string_view file_extension(Format format) noexcept;
// Whether this build can encode `format`; one that cannot answers
// EncodeFailure::Kind::not_built_in.
[[nodiscard]] bool built_in(Format format) noexcept;

// PNG and JPEG; WebP takes its library's default.
enum class Effort : std::uint8_t {
  standard,  // the default: smaller than common renderers' files, at a few ms a page
  smallest,  // slower, for files that are kept: PNG at the highest level, JPEG with Huffman tables of its own
};

struct EncodeOptions {
  Format format = Format::png;
  // JPEG and lossy WebP, 1 to 100.
  int quality = 85;
  // WebP only: lossless instead of lossy (PNG is always lossless).
  bool lossless = false;
  Effort effort = Effort::standard;
  // One 8-bit grey channel: luma = (19595 R + 38470 G + 7471 B + 32768) >> 16,
  // so a grey pixel keeps its value.
  bool gray = false;
};

struct EncodeFailure {
  enum class Kind : std::uint8_t {
    not_built_in,  // this build lacks the format
    bad_options,   // a quality out of range
    bad_image,     // no pixels, a stride shorter than a row, over 2^30 pixels, a size the format cannot hold
    library,       // the encoder library failed (out of memory, mostly)
  };
  Kind kind = Kind::library;
  Format format = Format::png;
  std::string message;  // names the format
};

// The encoded file's bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, EncodeFailure> encode(const RgbRows& image,
                                                                           const EncodeOptions& options);

// The grey value `gray` encodes for one pixel.
[[nodiscard]] constexpr std::uint8_t luma(std::uint8_t r, std::uint8_t g, std::uint8_t b) noexcept {
  return static_cast<std::uint8_t>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
}

struct WriteFailure {
  std::filesystem::path path;  // the file that was to be written
  int error = 0;               // errno
  std::string message;         // path, what failed and the system's reason
};

// Writes `bytes` as the whole content of `path`: into a new file in the same
// folder that is renamed onto `path` once complete, so that `path` is never
// seen half-written. On failure nothing new is left behind and `path` is as
// it was.
[[nodiscard]] std::expected<void, WriteFailure> write_file_whole(const std::filesystem::path& path,
                                                                 std::span<const std::uint8_t> bytes);

}  // namespace quillmark::encode
