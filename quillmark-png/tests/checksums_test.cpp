// Every CRC-32 and Adler-32 kernel this CPU can run, fed the same inputs as
// the reference routines and as zlib, which answers from outside.
#include "quillmark/png/checksums.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string_view>
#include <vector>

namespace quillmark::png {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes noise(std::size_t length, std::uint64_t seed = 0x9E3779B97F4A7C15ull) {
  Bytes bytes(length);
  for (auto& b : bytes) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    b = static_cast<std::uint8_t>(seed >> 56);
  }
  return bytes;
}

std::span<const std::uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint32_t zlib_crc32(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(::crc32_z(0, bytes.data(), bytes.size()));
}

std::uint32_t zlib_adler32(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(::adler32_z(1, bytes.data(), bytes.size()));
}

struct Family {
  std::string_view name;
  std::span<const ChecksumKernel> kernels;
  ChecksumFunction reference;
  ChecksumFunction chosen;
  std::uint32_t start;
  std::uint32_t (*zlib)(std::span<const std::uint8_t>);
  // Running values a stream can be in, the extremes included.
  std::vector<std::uint32_t> runnings;
};

std::vector<Family> families() {
  return {{"crc32", crc32_kernels(), crc32_reference, crc32_update, 0, zlib_crc32, {0, 0xFFFFFFFF, 0x8000'0001, 0x2144DF1C}},
          {"adler32", adler32_kernels(), adler32_reference, adler32_update, 1, zlib_adler32,
           {1, 0, 0xFFF0FFF0, 0xFFF00000, 0x0000FFF0, 0x1234ABCD}}};
}

// Calls `check(family, kernel)` for every kernel, the reference among them.
template <typename Check>
void for_each_kernel(Check check) {
  for (const Family& family : families()) {
    for (const ChecksumKernel& kernel : family.kernels) {
      SCOPED_TRACE(std::string(family.name) + " " + std::string(kernel.name));
      check(family, kernel);
    }
  }
}

TEST(Checksums, EveryKernelGivesTheKnownValues) {
  static constexpr struct {
    std::string_view input;
    std::uint32_t crc32;
    std::uint32_t adler32;
  } kCases[] = {
      {"", 0x00000000, 0x00000001},
      {"a", 0xE8B7BE43, 0x00620062},
      {"123456789", 0xCBF43926, 0x091E01DE},
      {"IEND", 0xAE426082, 0x02D70121},  // the CRC that ends every PNG
      {"The quick brown fox jumps over the lazy dog", 0x414FA339, 0x5BDC0FDA},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    for_each_kernel([&](const Family& family, const ChecksumKernel& kernel) {
      const std::uint32_t expected = family.name == "crc32" ? c.crc32 : c.adler32;
      EXPECT_EQ(kernel.function(family.start, text(c.input)), expected);
      EXPECT_EQ(family.zlib(text(c.input)), expected);
    });
  }
  EXPECT_EQ(crc32(text("123456789")), 0xCBF43926u);
  EXPECT_EQ(adler32(text("123456789")), 0x091E01DEu);
}

// Short inputs exercise every head and tail a kernel has, past two turns of
// the widest kernel's 256-byte loop with each tail after it; the offsets every
// misalignment of the first byte.
TEST(Checksums, EveryKernelMatchesTheReferenceOnEveryLengthAndOffset) {
  constexpr std::size_t kLongest = 1100;
  const Bytes buffer = noise(kLongest + 16);
  for_each_kernel([&](const Family& family, const ChecksumKernel& kernel) {
    for (const std::uint32_t running : family.runnings) {
      for (std::size_t offset = 0; offset < 16; ++offset) {
        for (std::size_t length = 0; length <= kLongest; ++length) {
          const auto bytes = std::span(buffer).subspan(offset, length);
          const std::uint32_t expected = family.reference(running, bytes);
          const std::uint32_t got = kernel.function(running, bytes);
          if (got != expected) {
            ADD_FAILURE() << "running " << running << ", offset " << offset << ", length " << length << ": got "
                          << got << ", expected " << expected;
            return;
          }
        }
      }
    }
  });
}

TEST(Checksums, EveryKernelMatchesTheReferenceAndZlibOnMegabytes) {
  const Bytes big = noise(5 * 1024 * 1024 + 13, 42);
  for (const std::size_t offset : {0, 1, 7}) {
    const auto bytes = std::span(big).subspan(offset);
    SCOPED_TRACE(offset);
    for_each_kernel([&](const Family& family, const ChecksumKernel& kernel) {
      const std::uint32_t expected = family.zlib(bytes);
      EXPECT_EQ(kernel.function(family.start, bytes), expected);
      EXPECT_EQ(family.reference(family.start, bytes), expected);
      EXPECT_EQ(family.chosen(family.start, bytes), expected);
    });
  }
}

// Pieces of odd and block-boundary sizes, so that every piece starts at
// another place of the kernel's blocks and of Adler-32's runs.
TEST(Checksums, StreamingInUnevenPiecesEqualsOneCall) {
  const Bytes data = noise(3 * 1024 * 1024 + 5, 7);
  static constexpr std::size_t kPieces[] = {1, 7, 15, 16, 17, 31, 63, 64, 65, 100, 1000, 5551, 5552, 5553, 12001, 65535, 65536, 2449};
  for_each_kernel([&](const Family& family, const ChecksumKernel& kernel) {
    std::uint32_t running = family.start;
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
      const std::size_t n = std::min(kPieces[i % std::size(kPieces)], data.size() - at);
      running = kernel.function(running, std::span(data).subspan(at, n));
      at += n;
    }
    EXPECT_EQ(running, family.zlib(data));
  });
}

// Adler-32's sums reach their largest from all-0xFF bytes and sums that start
// one below the modulus; runs longer than 5552 bytes must still not overflow.
TEST(Checksums, AdlerOfLongRunsOfHighBytesDoesNotOverflow) {
  const Bytes high(5552 * 24 + 77, 0xFF);
  for (const std::size_t length : {std::size_t{5551}, std::size_t{5552}, std::size_t{5553}, high.size()}) {
    const auto bytes = std::span(high).first(length);
    for (const std::uint32_t running : {1u, 0xFFF0FFF0u}) {
      SCOPED_TRACE(testing::Message() << "length " << length << ", running " << running);
      const auto expected = static_cast<std::uint32_t>(::adler32_z(running, bytes.data(), bytes.size()));
      for (const ChecksumKernel& kernel : adler32_kernels()) {
        SCOPED_TRACE(kernel.name);
        EXPECT_EQ(kernel.function(running, bytes), expected);
      }
    }
  }
}

}  // namespace
}  // namespace quillmark::png
