// PNG through libdeflate: the smallest colour type the pixels allow (grey
// when every pixel is grey, a palette when there are at most 256 colours),
// rows filtered here and the zlib stream made by libdeflate in one call.
#include <libdeflate.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "encoders.hpp"

namespace quillmark::encode::detail {
namespace {

using Kind = EncodeFailure::Kind;

constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
enum ColourType : std::uint8_t { kGrey = 0, kRgb = 2, kPalette = 3 };
// A chunk's data is at most 2^31 - 1 bytes.
constexpr std::size_t kChunkMax = 0x7FFFFFFF;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* compressor) const noexcept { libdeflate_free_compressor(compressor); }
};

// Up to 256 colours, 0xRRGGBB, found by open addressing.
class Palette {
 public:
  static constexpr std::size_t kMaxColours = 256;

  // False once there would be more than 256 colours.
  bool add(std::uint32_t colour) noexcept {
    std::size_t slot = hash(colour);
    while (true) {
      if (slots_[slot] == kEmpty) {
        if (count_ == kMaxColours) return false;
        slots_[slot] = colour;
        indices_[slot] = static_cast<std::uint8_t>(count_);
        colours_[count_++] = colour;
        return true;
      }
      if (slots_[slot] == colour) return true;
      slot = (slot + 1) & (kSlots - 1);
    }
  }
  // The index of a colour that was added.
  [[nodiscard]] std::uint8_t index(std::uint32_t colour) const noexcept {
    std::size_t slot = hash(colour);
    while (slots_[slot] != colour) slot = (slot + 1) & (kSlots - 1);
    return indices_[slot];
  }
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  [[nodiscard]] std::uint32_t colour(std::size_t i) const noexcept { return colours_[i]; }

 private:
  static constexpr std::size_t kSlots = 1024;
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;  // no 24-bit colour
  static std::size_t hash(std::uint32_t colour) noexcept { return (colour * 0x9E3779B1u) >> 22; }

  std::array<std::uint32_t, kSlots> slots_ = make_empty();
  std::array<std::uint8_t, kSlots> indices_{};
  std::array<std::uint32_t, kMaxColours> colours_{};
  std::size_t count_ = 0;

  static std::array<std::uint32_t, kSlots> make_empty() noexcept {
    std::array<std::uint32_t, kSlots> slots;
    slots.fill(kEmpty);
    return slots;
  }
};

inline std::uint32_t rgb_at(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
}

// What the colour pixels allow: grey, a palette, or neither. Runs of one
// colour, most of a page, cost one comparison a pixel.
ColourType colour_type_of(const RgbRows& image, Palette& palette) {
  bool grey = true;
  bool paletted = true;
  std::uint32_t last = 0xFFFFFFFF;
  for (std::uint32_t y = 0; y < image.height && (grey || paletted); ++y) {
    const std::uint8_t* p = image.pixels + std::size_t{y} * image.stride;
    for (std::uint32_t x = 0; x < image.width; ++x, p += 3) {
      const std::uint32_t colour = rgb_at(p);
      if (colour == last) continue;
      last = colour;
      grey = grey && p[0] == p[1] && p[1] == p[2];
      paletted = paletted && palette.add(colour);
      if (!grey && !paletted) break;
    }
  }
  return grey ? kGrey : paletted ? kPalette : kRgb;
}

inline std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) noexcept {
  const int p = int{a} + int{b} - int{c};
  const int pa = std::abs(p - int{a});
  const int pb = std::abs(p - int{b});
  const int pc = std::abs(p - int{c});
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Filters one row of `n` bytes, `bpp` bytes a pixel, against the row above
// (all zero for the first row), into out[0] (the filter type) and out[1..n].
void filter_row(PngFilter filter, const std::uint8_t* row, const std::uint8_t* above, std::size_t n, std::size_t bpp,
                std::uint8_t* out) noexcept {
  std::uint8_t* f = out + 1;
  switch (filter) {
    case PngFilter::none:
    case PngFilter::adaptive:
      out[0] = 0;
      std::memcpy(f, row, n);
      return;
    case PngFilter::sub:
      out[0] = 1;
      for (std::size_t i = 0; i < bpp; ++i) f[i] = row[i];
      for (std::size_t i = bpp; i < n; ++i) f[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
      return;
    case PngFilter::up:
      out[0] = 2;
      for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<std::uint8_t>(row[i] - above[i]);
      return;
    case PngFilter::paeth:
      out[0] = 4;
      for (std::size_t i = 0; i < bpp; ++i) f[i] = static_cast<std::uint8_t>(row[i] - above[i]);
      for (std::size_t i = bpp; i < n; ++i) {
        f[i] = static_cast<std::uint8_t>(row[i] - paeth(row[i - bpp], above[i], above[i - bpp]));
      }
      return;
  }
}

// The filter whose bytes, read as signed, add up to the least: the usual
// guess at what deflate compresses best. Tries each into `scratch` (4 rows).
void filter_row_adaptive(const std::uint8_t* row, const std::uint8_t* above, std::size_t n, std::size_t bpp,
                         std::uint8_t* out, std::uint8_t* scratch) noexcept {
  static constexpr PngFilter kTried[] = {PngFilter::none, PngFilter::sub, PngFilter::up, PngFilter::paeth};
  std::size_t best = 0;
  std::uint64_t best_sum = UINT64_MAX;
  for (std::size_t k = 0; k < 4; ++k) {
    std::uint8_t* candidate = scratch + k * (n + 1);
    filter_row(kTried[k], row, above, n, bpp, candidate);
    std::uint64_t sum = 0;
    for (std::size_t i = 1; i <= n; ++i) sum += static_cast<std::uint64_t>(std::abs(static_cast<std::int8_t>(candidate[i])));
    if (sum < best_sum) {
      best_sum = sum;
      best = k;
    }
  }
  std::memcpy(out, scratch + best * (n + 1), n + 1);
}

void put_u32(std::uint8_t* at, std::uint32_t value) noexcept {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

// Appends a chunk whose data is already at out[at + 8 ..], filling in its
// length, type and CRC.
void close_chunk(std::vector<std::uint8_t>& out, std::size_t at, const char (&type)[5], std::size_t length) {
  put_u32(out.data() + at, static_cast<std::uint32_t>(length));
  std::memcpy(out.data() + at + 4, type, 4);
  out.resize(at + 8 + length + 4);
  put_u32(out.data() + at + 8 + length, libdeflate_crc32(0, out.data() + at + 4, 4 + length));
}

void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], std::span<const std::uint8_t> data) {
  const std::size_t at = out.size();
  out.resize(at + 8 + data.size());
  if (!data.empty()) std::memcpy(out.data() + at + 8, data.data(), data.size());
  close_chunk(out, at, type, data.size());
}

}  // namespace

// Measured on rendered pages (bench/encode-compare): unfiltered rows
// compress smallest and fastest there, since a page is mostly runs of one
// colour that any filter only breaks up. Level 6 is where libdeflate's
// size stops falling fast; 10 is its first near-optimal level, about 10%
// smaller at ten times the time (11 and 12 gain 1% more at two and five
// times that again).
PngSettings png_settings(Effort effort) noexcept {
  switch (effort) {
    case Effort::standard: return {6, PngFilter::none, PngFilter::none};
    case Effort::smallest: return {10, PngFilter::none, PngFilter::none};
  }
  return {6, PngFilter::none, PngFilter::none};
}

Encoded encode_png(const RgbRows& image, const GrayImage* gray, Effort effort) {
  return encode_png_with(image, gray, png_settings(effort));
}

Encoded encode_png_with(const RgbRows& image, const GrayImage* gray, const PngSettings& settings) {
  const std::size_t width = image.width;
  Palette palette;
  const ColourType type = gray != nullptr ? kGrey : colour_type_of(image, palette);
  const std::size_t bpp = type == kRgb ? 3 : 1;
  const std::size_t row = width * bpp;
  const std::size_t filtered_length = (row + 1) * image.height;  // below 2^40: no overflow

  // The rows as samples of their colour type, one row at a time, filtered
  // into one buffer for libdeflate.
  std::vector<std::uint8_t> filtered;
  std::vector<std::uint8_t> samples;    // this row and the one above, for grey and palette
  std::vector<std::uint8_t> scratch;
  const PngFilter filter = type == kPalette ? settings.palette_filter : settings.filter;
  try {
    filtered.resize(filtered_length);
    samples.assign(2 * row, 0);
    if (filter == PngFilter::adaptive) scratch.resize(4 * (row + 1));
  } catch (const std::bad_alloc&) {
    return std::unexpected(failure(Kind::library, Format::png, "out of memory"));
  }
  std::vector<std::uint8_t> zero_row;
  if (type == kRgb) zero_row.assign(row, 0);
  const std::uint8_t* above = type == kRgb ? zero_row.data() : samples.data() + row;  // starts all zero
  std::uint32_t last = 0xFFFFFFFF;
  std::uint8_t last_index = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* rgb = image.pixels + std::size_t{y} * image.stride;
    const std::uint8_t* current = rgb;
    if (type != kRgb) {
      std::uint8_t* s = samples.data() + (y % 2) * row;
      if (gray != nullptr) {
        std::memcpy(s, gray->pixels.data() + std::size_t{y} * width, width);
      } else if (type == kGrey) {
        for (std::size_t x = 0; x < width; ++x) s[x] = rgb[3 * x];
      } else {
        for (std::size_t x = 0; x < width; ++x) {
          const std::uint32_t colour = rgb_at(rgb + 3 * x);
          if (colour != last) {
            last = colour;
            last_index = palette.index(colour);
          }
          s[x] = last_index;
        }
      }
      current = s;
    }
    std::uint8_t* out = filtered.data() + std::size_t{y} * (row + 1);
    if (filter == PngFilter::adaptive) {
      filter_row_adaptive(current, above, row, bpp, out, scratch.data());
    } else {
      filter_row(filter, current, above, row, bpp, out);
    }
    above = current;
  }

  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(libdeflate_alloc_compressor(settings.level));
  if (!compressor) return std::unexpected(failure(Kind::library, Format::png, "out of memory"));
  const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filtered_length);
  std::vector<std::uint8_t> png;
  try {
    png.reserve(sizeof kSignature + 25 + 12 + 3 * Palette::kMaxColours + 12 + bound + 12);
  } catch (const std::bad_alloc&) {
    return std::unexpected(failure(Kind::library, Format::png, "out of memory"));
  }
  png.assign(std::begin(kSignature), std::end(kSignature));
  std::uint8_t header[13] = {0, 0, 0, 0, 0, 0, 0, 0, 8, type, 0, 0, 0};  // 8 bits, no interlace
  put_u32(header, image.width);
  put_u32(header + 4, image.height);
  put_chunk(png, "IHDR", header);
  if (type == kPalette) {
    std::array<std::uint8_t, 3 * Palette::kMaxColours> entries{};
    for (std::size_t i = 0; i < palette.size(); ++i) {
      entries[3 * i] = static_cast<std::uint8_t>(palette.colour(i) >> 16);
      entries[3 * i + 1] = static_cast<std::uint8_t>(palette.colour(i) >> 8);
      entries[3 * i + 2] = static_cast<std::uint8_t>(palette.colour(i));
    }
    put_chunk(png, "PLTE", std::span<const std::uint8_t>(entries.data(), 3 * palette.size()));
  }
  const std::size_t idat = png.size();
  png.resize(idat + 8 + bound);
  const std::size_t stream = libdeflate_zlib_compress(compressor.get(), filtered.data(), filtered_length,
                                                      png.data() + idat + 8, bound);
  if (stream == 0) return std::unexpected(failure(Kind::library, Format::png, "compression failed"));
  if (stream > kChunkMax) return std::unexpected(failure(Kind::bad_image, Format::png, "image data too large for one chunk"));
  close_chunk(png, idat, "IDAT", stream);
  put_chunk(png, "IEND", {});
  return png;
}

}  // namespace quillmark::encode::detail
