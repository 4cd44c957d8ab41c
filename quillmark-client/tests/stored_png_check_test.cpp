// The PNG check done piece by piece as the bytes come: the same verdict
// however the bytes are cut, and every change outside the pixels caught,
// even with the IDAT's CRC mended as a forger would.
#include "stored_png_check.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quillmark/png/checksums.hpp"
#include "quillmark/png/png_encoder.hpp"

namespace quillmark::client {
namespace {

constexpr std::size_t kIdatData = 8 + 25 + 8;
constexpr std::size_t kBlock = 65535;

// The worker's encoder's PNG of w × h random pixels.
std::string png_of(std::uint32_t w, std::uint32_t h) {
  std::mt19937 random(w * 7919 + h);
  std::vector<std::uint8_t> pixels(std::size_t{4} * w * h);
  for (auto& byte : pixels) byte = static_cast<std::uint8_t>(random());
  const auto png = encode_png(w, h, pixels);
  return {png->begin(), png->end()};
}

bool holds_in_pieces(const std::string& png, std::size_t piece, std::size_t length) {
  StoredPngCheck check(length);
  for (std::size_t at = 0; at < png.size(); at += piece) check.add(std::string_view(png).substr(at, piece));
  return check.holds(png);
}

// Sets the rows' Adler-32 to what the rows (the blocks' data) give.
void mend_adler(std::string& png, std::size_t filtered) {
  std::uint32_t adler = 1;
  for (std::size_t done = 0, at = kIdatData + 2; done < filtered; done += kBlock, at += 5 + kBlock) {
    const std::size_t length = std::min(kBlock, filtered - done);
    adler = png::adler32_update(adler, {reinterpret_cast<const std::uint8_t*>(png.data()) + at + 5, length});
  }
  const std::size_t end = png.size() - 16 - 4;
  for (int i = 0; i < 4; ++i) png[end + i] = static_cast<char>(adler >> (24 - 8 * i));
}

void mend_idat_crc(std::string& png) {
  const std::size_t end = png.size() - 16;
  const std::uint32_t crc = png::crc32({reinterpret_cast<const std::uint8_t*>(png.data()) + kIdatData - 4,
                                        end - kIdatData + 4});
  for (int i = 0; i < 4; ++i) png[end + i] = static_cast<char>(crc >> (24 - 8 * i));
}

struct Size {
  std::uint32_t w, h;
};

// One pixel; one pixel wide over many blocks; rows crossing block bounds;
// a row longer than a block; rows filling one and two blocks exactly.
constexpr Size kSizes[] = {{1, 1}, {1, 40000}, {300, 300}, {21845, 2}, {28, 771}, {28, 1542}};

TEST(StoredPngCheck, TheEncodersPngHoldsHoweverItIsCut) {
  for (const Size& size : kSizes) {
    const std::string png = png_of(size.w, size.h);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, kBlock + 5, png.size()}) {
      if (piece == 1 && png.size() > 200'000) continue;
      SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h) + " in pieces of " + std::to_string(piece));
      EXPECT_TRUE(holds_in_pieces(png, piece, png.size()));
    }
  }
}

TEST(StoredPngCheck, RefusesEveryChangeOutsideThePixels) {
  const Size size{300, 300};
  const std::string good = png_of(size.w, size.h);
  const std::size_t row = 1 + 3 * size.w, filtered = row * size.h;
  const std::size_t second_block = kIdatData + 2 + 5 + kBlock;  // its header
  // Where a byte changes, and which checksums are then mended (the CRC
  // always after the Adler-32, which it covers).
  const struct {
    const char* name;
    std::size_t at;
    bool crc_mended, adler_mended;
  } kCases[] = {
      {"a pixel, the CRC left", kIdatData + 2 + 5 + 1, false, false},
      {"a pixel, the CRC mended: the Adler-32 catches it", kIdatData + 2 + 5 + 1, true, false},
      {"the zlib header", kIdatData, true, false},
      {"a block's final bit", second_block, true, false},
      {"a block's length", second_block + 1, true, false},
      {"a block's complement", second_block + 4, true, false},
      {"the filter of a row in the second block, both checksums mended",
       second_block + 5 + (kBlock / row + 1) * row - kBlock, true, true},
      {"the Adler-32", good.size() - 16 - 1, true, false},
      {"the CRC itself", good.size() - 16, false, false},
  };
  ASSERT_LT(2 * kBlock, filtered);
  {
    std::string mended = good;  // mending alone changes nothing
    mend_adler(mended, filtered);
    mend_idat_crc(mended);
    ASSERT_EQ(mended, good);
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string png = good;
    png[c.at] = static_cast<char>(png[c.at] ^ 0x04);
    if (c.adler_mended) mend_adler(png, filtered);
    if (c.crc_mended) mend_idat_crc(png);
    EXPECT_FALSE(holds_in_pieces(png, 7, png.size()));
    EXPECT_FALSE(holds_in_pieces(png, png.size(), png.size()));
  }
}

TEST(StoredPngCheck, HoldsOnlyForAllTheBytesOfItsLength) {
  const std::string png = png_of(300, 300);
  StoredPngCheck missing_the_last(png.size());
  missing_the_last.add(std::string_view(png).substr(0, png.size() - 1));
  EXPECT_FALSE(missing_the_last.holds(png));
  EXPECT_FALSE(holds_in_pieces(png, 4096, png.size() + 1));
  EXPECT_FALSE(holds_in_pieces(png, 4096, png.size() - 1));
}

}  // namespace
}  // namespace quillmark::client
