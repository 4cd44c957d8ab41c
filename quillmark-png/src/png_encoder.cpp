#include "quillmark/png/png_encoder.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "quillmark/core/failure.hpp"
#include "quillmark/png/checksums.hpp"

namespace quillmark {
namespace {

constexpr std::size_t kStoredBlockMax = 65535;
constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr ChunkType kIhdr{'I', 'H', 'D', 'R'};
constexpr ChunkType kIdat{'I', 'D', 'A', 'T'};
constexpr ChunkType kIend{'I', 'E', 'N', 'D'};
constexpr std::size_t kChunkOverhead = 12;  // length, type, CRC
// What goes out per write: large enough that system calls cost little, small
// enough to stay in cache between encoding and writing.
constexpr std::size_t kOutputBuffer = 256 * 1024;
// Pixels filtered at a time, so that a very wide row never needs a row buffer.
constexpr std::size_t kPixelRun = 8192;

void put_u32_be(std::uint8_t* at, std::uint32_t value) noexcept {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

// The compositing of one colour byte over opaque white, truncating.
inline std::uint8_t over_white(unsigned colour, unsigned alpha) noexcept {
  return static_cast<std::uint8_t>((colour * alpha + (255 - alpha) * 255) / 255);
}

// Red, green, blue over white for `count` pixels. `out` has one byte of slack
// past 3 * count: opaque pixels, nearly all of a rendered page, go four at a
// time as overlapping 4-byte stores.
void filter_pixels(const std::uint8_t* rgba, std::size_t count, std::uint8_t* out) noexcept {
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4, rgba += 16, out += 12) {
    std::uint32_t p[4];
    std::memcpy(p, rgba, sizeof p);
    // Both targets are little-endian: alpha is the top byte of each word.
    if (((p[0] & p[1] & p[2] & p[3]) >> 24) == 0xFF) {
      std::memcpy(out, &p[0], 4);
      std::memcpy(out + 3, &p[1], 4);
      std::memcpy(out + 6, &p[2], 4);
      std::memcpy(out + 9, &p[3], 4);
      continue;
    }
    for (std::size_t k = 0; k < 4; ++k) {
      const unsigned alpha = rgba[4 * k + 3];
      for (std::size_t c = 0; c < 3; ++c) out[3 * k + c] = over_white(rgba[4 * k + c], alpha);
    }
  }
  for (; i < count; ++i, rgba += 4, out += 3) {
    const unsigned alpha = rgba[3];
    for (std::size_t c = 0; c < 3; ++c) out[c] = over_white(rgba[c], alpha);
  }
}

struct Layout {
  std::size_t filtered = 0;  // R: filter bytes and pixels
  std::size_t stream = 0;    // the zlib stream, the IDAT chunk's data
  std::size_t total = 0;     // the whole PNG
};

std::expected<Layout, IoError> layout_of(const RgbaRows& image) {
  if (image.width == 0 || image.height == 0) internal_failure("png of zero width or height");
  std::size_t row_length = 0;
  if (__builtin_mul_overflow(std::size_t{image.width}, std::size_t{4}, &row_length)) {
    return std::unexpected(IoError::other("row overflow"));
  }
  std::size_t image_length = 0;
  if (__builtin_mul_overflow(image.stride, std::size_t{image.height}, &image_length)) {
    return std::unexpected(IoError::other("image overflow"));
  }
  if (image.stride < row_length || image.pixels == nullptr) {
    return std::unexpected(IoError::other("invalid bitmap length"));
  }
  Layout layout;
  // Both fit: 1 + 3 * width <= 4 * width <= stride, so R <= the image length.
  layout.filtered = (1 + std::size_t{3} * image.width) * image.height;
  // The IDAT data must fit a chunk's length, as `chunk` demands.
  if (layout.filtered > kPngChunkDataMax) return std::unexpected(IoError::other(IntConversion::PositiveOverflow));
  const std::size_t blocks = (layout.filtered + kStoredBlockMax - 1) / kStoredBlockMax;
  layout.stream = 2 + 5 * blocks + layout.filtered + 4;  // below 2^34 here
  if (layout.stream > kPngChunkDataMax) return std::unexpected(IoError::other(IntConversion::PositiveOverflow));
  layout.total = sizeof kSignature + (kChunkOverhead + 13) + (kChunkOverhead + layout.stream) + kChunkOverhead;
  return layout;
}

// The PNG's bytes on their way out: gathered in one buffer and written when it
// is full, with the CRC-32 of the IDAT chunk taken over each buffer load just
// before it goes.
class PngOutput {
 public:
  explicit PngOutput(ByteWriter& out)
      : out_(out), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kOutputBuffer)) {}

  [[nodiscard]] std::size_t room() const noexcept { return kOutputBuffer - fill_; }
  [[nodiscard]] std::uint8_t* cursor() noexcept { return buffer_.get() + fill_; }
  void advance(std::size_t n) noexcept { fill_ += n; }

  // Small pieces: the signature, chunk headers, block headers, checksums.
  [[nodiscard]] std::expected<void, IoError> put(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (room() == 0) {
        if (auto sent = send(); !sent.has_value()) return sent;
      }
      const std::size_t n = std::min(bytes.size(), room());
      std::memcpy(cursor(), bytes.data(), n);
      advance(n);
      bytes = bytes.subspan(n);
    }
    return {};
  }
  [[nodiscard]] std::expected<void, IoError> put_u32(std::uint32_t value) {
    std::uint8_t bytes[4];
    put_u32_be(bytes, value);
    return put(bytes);
  }

  // From here on, every byte put counts towards the running CRC.
  void start_crc() noexcept {
    crc_ = 0;
    crc_from_ = fill_;
    crc_on_ = true;
  }
  // The CRC of everything since start_crc; stops counting.
  [[nodiscard]] std::uint32_t take_crc() noexcept {
    take_crc_of_buffer();
    crc_on_ = false;
    return crc_;
  }

  [[nodiscard]] std::expected<void, IoError> send() {
    take_crc_of_buffer();
    auto written = write_all(out_, std::span<const std::uint8_t>(buffer_.get(), fill_));
    fill_ = 0;
    crc_from_ = 0;
    return written;
  }

 private:
  void take_crc_of_buffer() noexcept {
    if (crc_on_) crc_ = png::crc32_update(crc_, std::span<const std::uint8_t>(buffer_.get() + crc_from_, fill_ - crc_from_));
    crc_from_ = fill_;
  }

  ByteWriter& out_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t fill_ = 0;
  std::uint32_t crc_ = 0;
  std::size_t crc_from_ = 0;
  bool crc_on_ = false;
};

// The filtered image data cut into stored blocks as it is made.
class StoredBlocks {
 public:
  StoredBlocks(PngOutput& out, std::size_t total) noexcept : out_(out), remaining_(total) {}

  [[nodiscard]] std::expected<void, IoError> put(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (left_in_block_ == 0) {
        if (auto opened = open_block(); !opened.has_value()) return opened;
      }
      if (out_.room() == 0) {
        if (auto sent = out_.send(); !sent.has_value()) return sent;
      }
      const std::size_t n = std::min({bytes.size(), left_in_block_, out_.room()});
      std::memcpy(out_.cursor(), bytes.data(), n);
      out_.advance(n);
      left_in_block_ -= n;
      bytes = bytes.subspan(n);
    }
    return {};
  }

 private:
  [[nodiscard]] std::expected<void, IoError> open_block() {
    const auto length = static_cast<std::uint16_t>(std::min(remaining_, kStoredBlockMax));
    remaining_ -= length;
    left_in_block_ = length;
    const auto complement = static_cast<std::uint16_t>(~length);
    const std::uint8_t header[5] = {
        static_cast<std::uint8_t>(remaining_ == 0 ? 0x01 : 0x00),  // final-block bit, stored type
        static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
        static_cast<std::uint8_t>(complement), static_cast<std::uint8_t>(complement >> 8)};
    return out_.put(header);
  }

  PngOutput& out_;
  std::size_t remaining_;  // filtered bytes not yet given a block
  std::size_t left_in_block_ = 0;
};

std::expected<void, IoError> put_chunk(PngOutput& out, const ChunkType& type, std::span<const std::uint8_t> data) {
  if (auto done = out.put_u32(static_cast<std::uint32_t>(data.size())); !done.has_value()) return done;
  out.start_crc();
  if (auto done = out.put(type); !done.has_value()) return done;
  if (auto done = out.put(data); !done.has_value()) return done;
  return out.put_u32(out.take_crc());
}

// Filters the rows into the blocks. The pixels of a row are filtered a run
// at a time into a small scratch area that stays in cache; each run goes
// through Adler-32 there and is then copied into the blocks.
std::expected<std::uint32_t, IoError> put_rows(StoredBlocks& blocks, const RgbaRows& image) {
  static constexpr std::uint8_t kFilterNone[] = {0};
  auto scratch = std::make_unique_for_overwrite<std::uint8_t[]>(3 * kPixelRun + 1);
  std::uint32_t adler = 1;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.pixels + std::size_t{y} * image.stride;
    adler = png::adler32_update(adler, kFilterNone);
    if (auto done = blocks.put(kFilterNone); !done.has_value()) return std::unexpected(std::move(done.error()));
    for (std::size_t x = 0; x < image.width; x += kPixelRun) {
      const std::size_t count = std::min<std::size_t>(kPixelRun, image.width - x);
      filter_pixels(row + 4 * x, count, scratch.get());
      const std::span<const std::uint8_t> filtered(scratch.get(), 3 * count);
      adler = png::adler32_update(adler, filtered);
      if (auto done = blocks.put(filtered); !done.has_value()) return std::unexpected(std::move(done.error()));
    }
  }
  return adler;
}

}  // namespace

std::expected<std::uint64_t, IoError> png_length(const RgbaRows& image) {
  auto layout = layout_of(image);
  if (!layout.has_value()) return std::unexpected(std::move(layout.error()));
  return layout->total;
}

std::expected<void, IoError> write_png(ByteWriter& out, const RgbaRows& image) {
  auto layout = layout_of(image);
  if (!layout.has_value()) return std::unexpected(std::move(layout.error()));

  PngOutput png(out);
  if (auto done = png.put(kSignature); !done.has_value()) return done;
  std::uint8_t header[13] = {0, 0, 0, 0, 0, 0, 0, 0, 8, 2, 0, 0, 0};  // 8-bit RGB, no interlace
  put_u32_be(header, image.width);
  put_u32_be(header + 4, image.height);
  if (auto done = put_chunk(png, kIhdr, header); !done.has_value()) return done;

  if (auto done = png.put_u32(static_cast<std::uint32_t>(layout->stream)); !done.has_value()) return done;
  png.start_crc();
  if (auto done = png.put(kIdat); !done.has_value()) return done;
  // Deflate with a 32 KiB window, no dictionary, fastest; 0x7801 is a multiple of 31.
  static constexpr std::uint8_t kZlibHeader[] = {0x78, 0x01};
  if (auto done = png.put(kZlibHeader); !done.has_value()) return done;
  StoredBlocks blocks(png, layout->filtered);
  auto adler = put_rows(blocks, image);
  if (!adler.has_value()) return std::unexpected(std::move(adler.error()));
  if (auto done = png.put_u32(*adler); !done.has_value()) return done;
  if (auto done = png.put_u32(png.take_crc()); !done.has_value()) return done;

  if (auto done = put_chunk(png, kIend, {}); !done.has_value()) return done;
  return png.send();
}

namespace {

// Collects what the encoder writes, for encode_png.
class BytesWriter final : public ByteWriter {
 public:
  explicit BytesWriter(Bytes& bytes) : bytes_(bytes) {}
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  std::expected<void, IoError> flush() override { return {}; }

 private:
  Bytes& bytes_;
};

}  // namespace

std::expected<Bytes, IoError> encode_png(std::uint32_t width, std::uint32_t height,
                                         std::span<const std::uint8_t> rgba) {
  if (width == 0 || height == 0) internal_failure("png of zero width or height");
  std::size_t row_length = 0;
  std::size_t image_length = 0;
  if (__builtin_mul_overflow(std::size_t{width}, std::size_t{4}, &row_length)) {
    return std::unexpected(IoError::other("row overflow"));
  }
  if (__builtin_mul_overflow(row_length, std::size_t{height}, &image_length)) {
    return std::unexpected(IoError::other("image overflow"));
  }
  if (rgba.size() != image_length) return std::unexpected(IoError::other("invalid bitmap length"));
  const RgbaRows image{width, height, row_length, rgba.data()};
  auto length = png_length(image);
  if (!length.has_value()) return std::unexpected(std::move(length.error()));
  Bytes png;
  png.reserve(*length);
  BytesWriter writer(png);
  if (auto done = write_png(writer, image); !done.has_value()) return std::unexpected(std::move(done.error()));
  if (png.size() != *length) internal_failure("png length differs from its computed length");
  return png;
}

std::expected<void, IoError> chunk(Bytes& out, const ChunkType& type, std::span<const std::uint8_t> data) {
  if (data.size() > kPngChunkDataMax) {
    return std::unexpected(IoError::other(IntConversion::PositiveOverflow));
  }
  BytesWriter writer(out);
  PngOutput png(writer);
  if (auto done = put_chunk(png, type, data); !done.has_value()) return done;
  return png.send();
}

}  // namespace quillmark
