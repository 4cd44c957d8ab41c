#include "quillmark/png/png_encoder.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "quillmark/core/failure.hpp"

namespace quillmark {
namespace {

constexpr std::uint32_t kCrcPolynomial = 0xEDB88320;
constexpr std::uint32_t kAdlerModulus = 65521;
// Most bytes whose sums fit 32 bits before Adler-32 must reduce (as in zlib).
constexpr std::size_t kAdlerRun = 5552;
constexpr std::size_t kStoredBlockMax = 65535;
constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr ChunkType kIhdr{'I', 'H', 'D', 'R'};
constexpr ChunkType kIdat{'I', 'D', 'A', 'T'};
constexpr ChunkType kIend{'I', 'E', 'N', 'D'};
constexpr std::size_t kChunkOverhead = 12;  // length, type, CRC

// One byte through the (uncomplemented) CRC register, one bit at a time.
inline std::uint32_t crc_byte(std::uint32_t crc, std::uint8_t byte) noexcept {
  crc ^= byte;
  for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (kCrcPolynomial & (0u - (crc & 1u)));
  return crc;
}

std::uint32_t crc_serial(std::uint32_t crc, const std::uint8_t* p, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) crc = crc_byte(crc, p[i]);
  return crc;
}

// Four CRC registers side by side (GNU vector extension, as GCC and Clang
// have it); kLaneGroups of them make kChains independent registers.
typedef std::uint32_t CrcLanes __attribute__((vector_size(16)));
constexpr std::size_t kLaneGroups = 4;
constexpr std::size_t kChains = 4 * kLaneGroups;
// Shorter inputs (the IHDR and IEND chunks) go through one register.
constexpr std::size_t kSplitFrom = 1024;

inline std::uint32_t load_le32(const std::uint8_t* at) noexcept {
  return std::uint32_t{at[0]} | (std::uint32_t{at[1]} << 8) | (std::uint32_t{at[2]} << 16) |
         (std::uint32_t{at[3]} << 24);
}

// a(x) * b(x) modulo the CRC polynomial, bit by bit, in the reflected
// representation (bit 31 holds x^0).
std::uint32_t multiply_mod(std::uint32_t a, std::uint32_t b) noexcept {
  std::uint32_t product = 0;
  for (std::uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if ((a & m) != 0) product ^= b;
    b = (b >> 1) ^ (kCrcPolynomial & (0u - (b & 1u)));
  }
  return product;
}

// x^(8 * bytes) modulo the polynomial, by repeated squaring. For CRCs a of A
// and b of B, the CRC of A followed by B is multiply_mod(shift_operator(|B|), a) ^ b.
std::uint32_t shift_operator(std::uint64_t bytes) noexcept {
  std::uint32_t result = 1u << 31;  // x^0
  std::uint32_t power = 1u << 23;   // x^8
  for (; bytes != 0; bytes >>= 1) {
    if ((bytes & 1) != 0) result = multiply_mod(power, result);
    power = multiply_mod(power, power);
  }
  return result;
}

// The compositing of one colour byte over opaque white, truncating.
inline std::uint8_t over_white(unsigned colour, unsigned alpha) noexcept {
  return static_cast<std::uint8_t>((colour * alpha + (255 - alpha) * 255) / 255);
}

// One filtered row: filter type 0, then red, green, blue over white.
void filter_row(const std::uint8_t* rgba, std::uint32_t width, std::uint8_t* out) noexcept {
  *out++ = 0;
  for (std::uint32_t x = 0; x < width; ++x, rgba += 4, out += 3) {
    const unsigned alpha = rgba[3];
    if (alpha == 255) {  // rendered pages are opaque nearly everywhere
      out[0] = rgba[0];
      out[1] = rgba[1];
      out[2] = rgba[2];
    } else {
      out[0] = over_white(rgba[0], alpha);
      out[1] = over_white(rgba[1], alpha);
      out[2] = over_white(rgba[2], alpha);
    }
  }
}

void put_u32_be(std::uint8_t* at, std::uint32_t value) noexcept {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

void append_u32_be(Bytes& out, std::uint32_t value) {
  std::uint8_t bytes[4];
  put_u32_be(bytes, value);
  out.insert(out.end(), bytes, bytes + 4);
}

// Writes the filtered data as consecutive stored blocks straight into the
// zlib stream's place in the PNG buffer, starting each block as it is reached.
class StoredBlocks {
 public:
  StoredBlocks(std::uint8_t* out, std::size_t total) noexcept : out_(out), remaining_(total) {}

  void put(const std::uint8_t* data, std::size_t n) noexcept {
    while (n > 0) {
      if (left_in_block_ == 0) start_block();
      const std::size_t k = std::min(n, left_in_block_);
      std::memcpy(out_, data, k);
      out_ += k;
      data += k;
      n -= k;
      left_in_block_ -= k;
    }
  }

  [[nodiscard]] std::uint8_t* end() const noexcept { return out_; }

 private:
  void start_block() noexcept {
    const auto length = static_cast<std::uint16_t>(std::min(remaining_, kStoredBlockMax));
    remaining_ -= length;
    const auto complement = static_cast<std::uint16_t>(~length);
    out_[0] = remaining_ == 0 ? 0x01 : 0x00;  // final-block bit, stored type
    out_[1] = static_cast<std::uint8_t>(length);
    out_[2] = static_cast<std::uint8_t>(length >> 8);
    out_[3] = static_cast<std::uint8_t>(complement);
    out_[4] = static_cast<std::uint8_t>(complement >> 8);
    out_ += 5;
    left_in_block_ = length;
  }

  std::uint8_t* out_;
  std::size_t remaining_;       // filtered bytes not yet given a block
  std::size_t left_in_block_ = 0;
};

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  if (n < kSplitFrom) return ~crc_serial(0xFFFFFFFF, p, n);
  // Each bit step waits for the one before it, so one register is slow. The
  // input is cut into kChains consecutive segments whose registers step side
  // by side in vector lanes, still one bit per step; the segments' CRCs are
  // then joined exactly, as zlib's crc32_combine does.
  const std::size_t segment = n / kChains / 4 * 4;  // whole 32-bit words
  CrcLanes lanes[kLaneGroups];
  for (auto& group : lanes) group = ~CrcLanes{};
  for (std::size_t i = 0; i < segment; i += 4) {
    for (std::size_t g = 0; g < kLaneGroups; ++g) {
      const std::uint8_t* at = p + 4 * g * segment + i;
      // XORing in four bytes at once and then stepping 32 bits is the same as
      // four bytes of 8 steps each: the later bytes sit above the earlier ones.
      lanes[g] ^= CrcLanes{load_le32(at), load_le32(at + segment), load_le32(at + 2 * segment),
                           load_le32(at + 3 * segment)};
    }
    for (int bit = 0; bit < 32; ++bit) {
      for (auto& group : lanes) group = (group >> 1) ^ (kCrcPolynomial & (CrcLanes{} - (group & 1u)));
    }
  }
  std::uint32_t registers[kChains];
  for (std::size_t k = 0; k < kChains; ++k) registers[k] = lanes[k / 4][k % 4];
  // The last segment also takes the bytes that did not divide evenly.
  const std::size_t tail_from = kChains * segment;
  registers[kChains - 1] = crc_serial(registers[kChains - 1], p + tail_from, n - tail_from);

  const std::uint32_t past_segment = shift_operator(segment);
  std::uint32_t crc = ~registers[0];
  for (std::size_t k = 1; k + 1 < kChains; ++k) crc = multiply_mod(past_segment, crc) ^ ~registers[k];
  const std::size_t last = n - (kChains - 1) * segment;
  return multiply_mod(shift_operator(last), crc) ^ ~registers[kChains - 1];
}

std::uint32_t adler32(std::span<const std::uint8_t> bytes, std::uint32_t running) noexcept {
  std::uint32_t s1 = running & 0xFFFF;
  std::uint32_t s2 = running >> 16;
  // Reducing once per run instead of after every byte gives the same sums.
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kAdlerRun);
    for (const std::uint8_t b : bytes.first(n)) {
      s1 += b;
      s2 += s1;
    }
    s1 %= kAdlerModulus;
    s2 %= kAdlerModulus;
    bytes = bytes.subspan(n);
  }
  return (s2 << 16) | s1;
}

std::expected<void, IoError> chunk(Bytes& out, const ChunkType& type, std::span<const std::uint8_t> data) {
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(IoError::other(IntConversion::PositiveOverflow));
  }
  const std::size_t start = out.size();
  append_u32_be(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  append_u32_be(out, crc32(std::span(out).subspan(start + 4)));
  return {};
}

std::expected<Bytes, IoError> encode_png(std::uint32_t width, std::uint32_t height,
                                         std::span<const std::uint8_t> rgba) {
  if (width == 0 || height == 0) internal_failure("png of zero width or height");
  std::size_t row_length = 0;
  if (__builtin_mul_overflow(std::size_t{width}, std::size_t{4}, &row_length)) {
    return std::unexpected(IoError::other("row overflow"));
  }
  std::size_t image_length = 0;
  if (__builtin_mul_overflow(row_length, std::size_t{height}, &image_length)) {
    return std::unexpected(IoError::other("image overflow"));
  }
  if (rgba.size() != image_length) return std::unexpected(IoError::other("invalid bitmap length"));

  // Both fit: 1 + 3 * width <= 4 * width, so R <= the image length.
  const std::size_t filtered_row = 1 + std::size_t{3} * width;
  const std::size_t filtered = filtered_row * height;
  const std::size_t blocks = (filtered + kStoredBlockMax - 1) / kStoredBlockMax;
  // The IDAT data must fit the chunk's 32-bit length, as `chunk` demands.
  constexpr std::size_t kChunkDataMax = std::numeric_limits<std::uint32_t>::max();
  if (filtered > kChunkDataMax) return std::unexpected(IoError::other(IntConversion::PositiveOverflow));
  const std::size_t stream = 2 + 5 * blocks + filtered + 4;  // below 2^34 here
  if (stream > kChunkDataMax) return std::unexpected(IoError::other(IntConversion::PositiveOverflow));
  const std::size_t total = sizeof kSignature + (kChunkOverhead + 13) + (kChunkOverhead + stream) + kChunkOverhead;

  // The buffer is reserved once at its final size; the zlib stream is built in
  // place inside the IDAT chunk rather than copied into it.
  Bytes png;
  png.reserve(total);
  png.insert(png.end(), std::begin(kSignature), std::end(kSignature));
  std::uint8_t header[13] = {0, 0, 0, 0, 0, 0, 0, 0, 8, 2, 0, 0, 0};  // 8-bit RGB, no interlace
  put_u32_be(header, width);
  put_u32_be(header + 4, height);
  if (auto done = chunk(png, kIhdr, header); !done.has_value()) return std::unexpected(std::move(done.error()));

  const std::size_t idat = png.size();
  append_u32_be(png, static_cast<std::uint32_t>(stream));
  png.insert(png.end(), kIdat.begin(), kIdat.end());
  png.resize(png.size() + stream);
  std::uint8_t* z = png.data() + idat + 8;
  z[0] = 0x78;  // deflate, 32 KiB window
  z[1] = 0x01;  // no dictionary, fastest; 0x7801 is a multiple of 31
  StoredBlocks blocks_out(z + 2, filtered);
  // The filtered data is made one row at a time and never held whole: each
  // row goes through Adler-32 and into its blocks while it is still in cache.
  Bytes row(filtered_row);
  std::uint32_t adler = 1;
  for (std::uint32_t y = 0; y < height; ++y) {
    filter_row(rgba.data() + y * row_length, width, row.data());
    adler = adler32(row, adler);
    blocks_out.put(row.data(), row.size());
  }
  put_u32_be(blocks_out.end(), adler);
  append_u32_be(png, crc32(std::span(png).subspan(idat + 4, 4 + stream)));

  if (auto done = chunk(png, kIend, {}); !done.has_value()) return std::unexpected(std::move(done.error()));
  if (png.size() != total) internal_failure("png length differs from its computed length");
  return png;
}

}  // namespace quillmark
