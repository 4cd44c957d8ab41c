// The PNG encoder at any size. Lengths alone for sizes up to 2^32 - 1 a
// side, against the contract's formula; single chunks against zlib's CRC;
// whole images of random size, row
// stride and pixels, written through a writer that takes odd amounts and may
// fail, then read back with libpng: the same size, and every pixel the RGBA
// one composited over white as the encoder does it.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/png/png_encoder.hpp"

namespace {

using quillmark::Bytes;
using quillmark::IoError;
__extension__ typedef unsigned __int128 Wide;  // where no product of these sizes wraps

// Takes at most `chunk` bytes a call and fails for good once `fail_after`
// bytes have gone through.
class UnevenWriter final : public quillmark::ByteWriter {
 public:
  UnevenWriter(std::size_t chunk, std::size_t fail_after) : chunk_(chunk), fail_after_(fail_after) {}
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override {
    if (bytes_.size() >= fail_after_) return std::unexpected(IoError::from_errno(EIO));
    const std::size_t n = std::min({bytes.size(), chunk_, fail_after_ - bytes_.size()});
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  std::expected<void, IoError> flush() override { return {}; }
  [[nodiscard]] const Bytes& bytes() const { return bytes_; }

 private:
  std::size_t chunk_;
  std::size_t fail_after_;
  Bytes bytes_;
};

void check_length_at_any_size(FuzzInput& in) {
  const std::uint32_t width = std::max<std::uint32_t>(in.take<std::uint32_t>(), 1);
  const std::uint32_t height = std::max<std::uint32_t>(in.take<std::uint32_t>(), 1);
  const std::uint64_t slack = in.take_bool() ? in.take<std::uint64_t>() : in.take<std::uint8_t>();
  const bool short_stride = in.take_bool();
  const Wide row = Wide{width} * 4;
  const Wide stride128 = short_stride ? row - 1 : row + slack;
  if (stride128 > std::numeric_limits<std::size_t>::max()) return;
  const auto stride = static_cast<std::size_t>(stride128);
  static const std::uint8_t kNeverRead = 0;
  const auto length = quillmark::png_length({width, height, stride, &kNeverRead});

  const Wide filtered = (1 + Wide{width} * 3) * height;
  const Wide stream = 2 + 5 * ((filtered + 65534) / 65535) + filtered + 4;
  // PNG limits a chunk's data to 2^31 - 1 bytes.
  constexpr std::uint64_t kChunkMax = 0x7FFF'FFFF;
  const bool fits = !short_stride && stride128 * height <= std::numeric_limits<std::size_t>::max() &&
                    filtered <= kChunkMax && stream <= kChunkMax;
  FUZZ_CHECK(length.has_value() == fits);
  if (fits) FUZZ_CHECK(*length == quillmark::contract::png_bytes(width, height));
  // The in-memory form refuses pixels of the wrong length before it reads any.
  FUZZ_CHECK(!quillmark::encode_png(width, height, {}).has_value());
}

std::uint8_t over_white(unsigned colour, unsigned alpha) {
  return static_cast<std::uint8_t>((colour * alpha + 255 * (255 - alpha)) / 255);
}

void check_encoded(FuzzInput& in) {
  // Sizes that cross the encoder's pixel runs, stored blocks (65535 bytes)
  // and output buffer, within 65536 pixels but for one wide row.
  std::uint32_t width = 0;
  switch (in.take<std::uint8_t>() % 3) {
    case 0: width = in.take_in<std::uint32_t>(1, 64); break;
    case 1: width = in.take_in<std::uint32_t>(1, 4096); break;
    // One row past a stored block, up to one past the output buffer.
    default: width = in.take_in<std::uint32_t>(21000, 90000); break;
  }
  const std::uint32_t most_rows = std::max<std::uint32_t>(1, (1u << 16) / width);
  const std::uint32_t height = in.take_in<std::uint32_t>(1, std::min<std::uint32_t>(most_rows, 600));
  const std::size_t stride = std::size_t{width} * 4 + in.take_in<std::uint8_t>(0, 19);
  std::size_t chunk = in.take_bool() ? std::numeric_limits<std::size_t>::max()
                                           : in.take_in<std::uint32_t>(1, 1u << 20);
  const bool failing = in.take_bool();
  const std::uint32_t fail_after = in.take<std::uint32_t>();

  // The pixels: the rest of the input over and over, the gap between rows
  // included (the encoder must not read it, and the pixels would differ).
  const auto pattern = in.take_rest();
  std::vector<std::uint8_t> pixels(stride * height);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = pattern.empty() ? static_cast<std::uint8_t>(i * 131) : pattern[i % pattern.size()];
  }
  const quillmark::RgbaRows image{width, height, stride, pixels.data()};

  const auto length = quillmark::png_length(image);
  FUZZ_CHECK(length.has_value());
  FUZZ_CHECK(*length == quillmark::contract::png_bytes(width, height));

  // At most a few thousand writes, however small the chunk.
  chunk = std::max<std::size_t>(chunk, *length / 4096);
  UnevenWriter whole(chunk, std::numeric_limits<std::size_t>::max());
  FUZZ_CHECK(quillmark::write_png(whole, image).has_value());
  FUZZ_CHECK(whole.bytes().size() == *length);

  if (stride == std::size_t{width} * 4) {
    // The in-memory form, for rows without gaps, gives the same bytes.
    const auto in_memory = quillmark::encode_png(width, height, pixels);
    FUZZ_CHECK(in_memory.has_value() && *in_memory == whole.bytes());
  }

  if (failing && fail_after < *length) {
    // A failed write ends the encoding with what was written before it.
    UnevenWriter cut(chunk, fail_after);
    FUZZ_CHECK(!quillmark::write_png(cut, image).has_value());
    FUZZ_CHECK(std::equal(cut.bytes().begin(), cut.bytes().end(), whole.bytes().begin()));
  }

  png_image decoded{};
  decoded.version = PNG_IMAGE_VERSION;
  FUZZ_CHECK(png_image_begin_read_from_memory(&decoded, whole.bytes().data(), whole.bytes().size()) != 0);
  FUZZ_CHECK(decoded.width == width && decoded.height == height);
  FUZZ_CHECK(decoded.format == PNG_FORMAT_RGB);
  std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(decoded));
  FUZZ_CHECK(png_image_finish_read(&decoded, nullptr, rgb.data(), 0, nullptr) != 0);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint8_t* rgba = pixels.data() + y * stride + 4 * x;
      const std::uint8_t* out = rgb.data() + 3 * (y * width + x);
      for (std::size_t c = 0; c < 3; ++c) FUZZ_CHECK(out[c] == over_white(rgba[c], rgba[3]));
    }
  }
}

// One chunk on its own: length, type, data, and zlib's CRC-32 of type and data.
void check_chunk(FuzzInput& in) {
  const quillmark::ChunkType type{in.take<std::uint8_t>(), in.take<std::uint8_t>(), in.take<std::uint8_t>(),
                                  in.take<std::uint8_t>()};
  const auto data = in.take_rest();
  Bytes out{0xAB};  // appended to, never replaced
  FUZZ_CHECK(quillmark::chunk(out, type, data).has_value());
  FUZZ_CHECK(out.size() == 1 + 12 + data.size() && out[0] == 0xAB);
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t{out[at]} << 24) | (std::uint32_t{out[at + 1]} << 16) | (std::uint32_t{out[at + 2]} << 8) |
           out[at + 3];
  };
  FUZZ_CHECK(be32(1) == data.size());
  FUZZ_CHECK(std::equal(type.begin(), type.end(), out.begin() + 5));
  FUZZ_CHECK(std::equal(data.begin(), data.end(), out.begin() + 9));
  const uLong crc = ::crc32(::crc32(0, type.data(), 4), data.data(), static_cast<uInt>(data.size()));
  FUZZ_CHECK(be32(9 + data.size()) == crc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in({data, size});
  switch (in.take<std::uint8_t>() % 8) {
    case 0: check_length_at_any_size(in); break;
    case 1: check_chunk(in); break;
    default: check_encoded(in); break;
  }
  return 0;
}
