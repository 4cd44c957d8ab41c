#include "baseline_jpeg.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace quillmark::bench {
namespace {

// Row-major index of the k-th coefficient in zigzag order.
constexpr std::array<std::uint8_t, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The example quantisation tables of the JPEG standard (Annex K), row-major.
constexpr std::array<std::uint8_t, 64> kLuminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55,  64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<std::uint8_t, 64> kChrominance = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

using Quant = std::array<std::uint8_t, 64>;

// The usual quality scaling: 50 keeps the example tables, 100 makes all ones.
Quant scaled(const Quant& base, int quality) {
  quality = std::clamp(quality, 1, 100);
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  Quant out{};
  for (std::size_t i = 0; i < 64; ++i) {
    out[i] = static_cast<std::uint8_t>(std::clamp((base[i] * scale + 50) / 100, 1, 255));
  }
  return out;
}

// One Huffman symbol and the extra bits that follow its code.
struct Symbol {
  std::uint8_t table;  // 0, 1: DC and AC of grey or Y; 2, 3: DC and AC of Cb and Cr
  std::uint8_t value;
  std::uint8_t extra_length;
  std::uint16_t extra;
};

// JPEG's magnitude category and the bits that select a value within it.
Symbol coded(std::uint8_t table, std::uint8_t run, int value) {
  const auto size = static_cast<std::uint8_t>(std::bit_width(static_cast<unsigned>(std::abs(value))));
  const int extra = value >= 0 ? value : value + (1 << size) - 1;
  return {table, static_cast<std::uint8_t>(run << 4 | size), size, static_cast<std::uint16_t>(extra)};
}

// Row-major coefficients of one block into symbols: the DC difference, then
// runs of zeros with ZRL for every 16, and EOB after the last non-zero value.
void block_symbols(const std::array<int, 64>& q, int& previous_dc, std::uint8_t dc_table,
                   std::vector<Symbol>& out) {
  out.push_back(coded(dc_table, 0, q[0] - previous_dc));
  previous_dc = q[0];
  const auto ac_table = static_cast<std::uint8_t>(dc_table + 1);
  std::uint8_t run = 0;
  for (std::size_t k = 1; k < 64; ++k) {
    const int v = q[kZigzag[k]];
    if (v == 0) {
      ++run;
      continue;
    }
    for (; run >= 16; run = static_cast<std::uint8_t>(run - 16)) out.push_back({ac_table, 0xF0, 0, 0});
    out.push_back(coded(ac_table, run, v));
    run = 0;
  }
  if (run > 0) out.push_back({ac_table, 0x00, 0, 0});
}

struct HuffmanTable {
  std::array<std::uint8_t, 17> counts{};  // codes of each length, 1 to 16
  std::vector<std::uint8_t> values;       // symbols in code order
  std::array<std::uint16_t, 256> code{};
  std::array<std::uint8_t, 256> length{};
};

// Code lengths by Huffman's algorithm, then limited to 16 bits, as in the
// JPEG standard's Annex K.2. A reserved symbol of frequency 1 takes the one
// all-ones code, which JPEG forbids, and is dropped at the end.
HuffmanTable fitted(const std::array<std::uint64_t, 256>& frequency) {
  std::array<std::uint64_t, 257> freq{};
  std::copy(frequency.begin(), frequency.end(), freq.begin());
  freq[256] = 1;
  std::array<int, 257> size{};
  std::array<int, 257> next{};
  next.fill(-1);
  while (true) {
    int v1 = -1, v2 = -1;
    for (int i = 0; i < 257; ++i) {
      if (freq[i] != 0 && (v1 < 0 || freq[i] <= freq[v1])) v1 = i;
    }
    for (int i = 0; i < 257; ++i) {
      if (freq[i] != 0 && i != v1 && (v2 < 0 || freq[i] <= freq[v2])) v2 = i;
    }
    if (v2 < 0) break;
    freq[v1] += freq[v2];
    freq[v2] = 0;
    for (++size[v1]; next[v1] >= 0; ++size[v1]) v1 = next[v1];
    next[v1] = v2;
    for (++size[v2]; next[v2] >= 0; ++size[v2]) v2 = next[v2];
  }
  std::array<int, 258> bits{};
  for (const int s : size) {
    if (s != 0) ++bits[static_cast<std::size_t>(s)];
  }
  for (std::size_t i = 257; i > 16; --i) {
    while (bits[i] > 0) {
      std::size_t j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      bits[i - 1] += 1;
      bits[j + 1] += 2;
      bits[j] -= 1;
    }
  }
  std::size_t longest = 16;
  while (bits[longest] == 0) --longest;
  --bits[longest];

  HuffmanTable table;
  for (std::size_t len = 1; len <= 257; ++len) {
    for (std::size_t s = 0; s < 256; ++s) {
      if (static_cast<std::size_t>(size[s]) == len) table.values.push_back(static_cast<std::uint8_t>(s));
    }
  }
  std::uint32_t code = 0;
  std::size_t k = 0;
  for (std::size_t len = 1; len <= 16; ++len) {
    table.counts[len] = static_cast<std::uint8_t>(bits[len]);
    for (int n = 0; n < bits[len]; ++n, ++k, ++code) {
      table.code[table.values[k]] = static_cast<std::uint16_t>(code);
      table.length[table.values[k]] = static_cast<std::uint8_t>(len);
    }
    code <<= 1;
  }
  table.values.resize(k);
  return table;
}

// Entropy-coded bytes, most significant bit first, with a 0x00 after every
// 0xFF so that no marker appears by accident.
class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}

  void put(std::uint32_t bits, int length) {
    buffer_ = (buffer_ << length) | (bits & ((1u << length) - 1));
    count_ += length;
    while (count_ >= 8) {
      const auto byte = static_cast<char>((buffer_ >> (count_ - 8)) & 0xFF);
      out_ += byte;
      if (byte == '\xFF') out_ += '\0';
      count_ -= 8;
    }
  }
  // Pads the last byte with one bits.
  void finish() {
    const int pad = (8 - count_ % 8) % 8;
    put((1u << pad) - 1, pad);
  }

 private:
  std::string& out_;
  std::uint32_t buffer_ = 0;
  int count_ = 0;
};

void put16(std::string& out, std::size_t value) {
  out += static_cast<char>((value >> 8) & 0xFF);
  out += static_cast<char>(value & 0xFF);
}

void marker(std::string& out, std::uint8_t code, std::size_t length) {
  out += '\xFF';
  out += static_cast<char>(code);
  put16(out, length);
}

}  // namespace

std::string encode_baseline_jpeg(std::uint32_t width, std::uint32_t height, std::size_t colours,
                                 std::span<const std::uint8_t> samples, int quality) {
  const std::size_t components = colours == 3 ? 3 : 1;
  const std::array<Quant, 2> quant = {scaled(kLuminance, quality), scaled(kChrominance, quality)};

  // cosine[u][x] = C(u) / 2 * cos((2x + 1) u pi / 16), C(0) = 1 / sqrt 2.
  std::array<std::array<double, 8>, 8> cosine{};
  for (std::size_t u = 0; u < 8; ++u) {
    for (std::size_t x = 0; x < 8; ++x) {
      cosine[u][x] = (u == 0 ? std::numbers::sqrt2 / 2 : 1.0) / 2 *
                     std::cos(static_cast<double>((2 * x + 1) * u) * std::numbers::pi / 16);
    }
  }

  std::vector<Symbol> symbols;
  std::array<int, 3> previous_dc{};
  std::array<std::array<double, 64>, 3> block{};
  for (std::uint32_t by = 0; by < height; by += 8) {
    for (std::uint32_t bx = 0; bx < width; bx += 8) {
      // Edge pixels repeat past the right and bottom borders.
      for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 8; ++x) {
          const std::size_t at =
              (std::size_t{std::min(by + y, height - 1)} * width + std::min(bx + x, width - 1)) * colours;
          const std::size_t i = y * 8 + x;
          if (components == 1) {
            block[0][i] = samples[at] - 128.0;
            continue;
          }
          const double r = samples[at], g = samples[at + 1], b = samples[at + 2];
          block[0][i] = 0.299 * r + 0.587 * g + 0.114 * b - 128;
          block[1][i] = -0.168736 * r - 0.331264 * g + 0.5 * b;
          block[2][i] = 0.5 * r - 0.418688 * g - 0.081312 * b;
        }
      }
      for (std::size_t c = 0; c < components; ++c) {
        std::array<double, 64> rows{};  // rows[y * 8 + u]
        for (std::size_t y = 0; y < 8; ++y) {
          for (std::size_t u = 0; u < 8; ++u) {
            double sum = 0;
            for (std::size_t x = 0; x < 8; ++x) sum += cosine[u][x] * block[c][y * 8 + x];
            rows[y * 8 + u] = sum;
          }
        }
        const Quant& q = quant[c == 0 ? 0 : 1];
        std::array<int, 64> coefficients{};
        for (std::size_t v = 0; v < 8; ++v) {
          for (std::size_t u = 0; u < 8; ++u) {
            double sum = 0;
            for (std::size_t y = 0; y < 8; ++y) sum += cosine[v][y] * rows[y * 8 + u];
            coefficients[v * 8 + u] = static_cast<int>(std::lround(sum / q[v * 8 + u]));
          }
        }
        block_symbols(coefficients, previous_dc[c], c == 0 ? 0 : 2, symbols);
      }
    }
  }

  const std::size_t table_count = components == 3 ? 4 : 2;
  std::array<std::array<std::uint64_t, 256>, 4> frequency{};
  for (const Symbol& s : symbols) ++frequency[s.table][s.value];
  std::vector<HuffmanTable> tables;
  for (std::size_t t = 0; t < table_count; ++t) tables.push_back(fitted(frequency[t]));

  std::string out = "\xFF\xD8";
  marker(out, 0xE0, 16);  // JFIF 1.01, square pixels, no thumbnail
  out.append("JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14);
  const std::size_t quant_count = components == 3 ? 2 : 1;
  marker(out, 0xDB, 2 + 65 * quant_count);
  for (std::size_t t = 0; t < quant_count; ++t) {
    out += static_cast<char>(t);
    for (std::size_t k = 0; k < 64; ++k) out += static_cast<char>(quant[t][kZigzag[k]]);
  }
  marker(out, 0xC0, 8 + 3 * components);
  out += '\x08';
  put16(out, height);
  put16(out, width);
  out += static_cast<char>(components);
  for (std::size_t c = 0; c < components; ++c) {
    out += static_cast<char>(c + 1);
    out += '\x11';
    out += static_cast<char>(c == 0 ? 0 : 1);
  }
  std::size_t huffman_length = 2;
  for (const HuffmanTable& t : tables) huffman_length += 17 + t.values.size();
  marker(out, 0xC4, huffman_length);
  for (std::size_t t = 0; t < table_count; ++t) {
    out += static_cast<char>((t % 2) << 4 | t / 2);  // class (DC 0, AC 1), then table number
    for (std::size_t len = 1; len <= 16; ++len) out += static_cast<char>(tables[t].counts[len]);
    for (const std::uint8_t v : tables[t].values) out += static_cast<char>(v);
  }
  marker(out, 0xDA, 6 + 2 * components);
  out += static_cast<char>(components);
  for (std::size_t c = 0; c < components; ++c) {
    out += static_cast<char>(c + 1);
    out += static_cast<char>(c == 0 ? 0x00 : 0x11);
  }
  out.append("\x00\x3F\x00", 3);  // all 64 coefficients, no successive approximation

  BitWriter bits(out);
  for (const Symbol& s : symbols) {
    const HuffmanTable& t = tables[s.table];
    bits.put(t.code[s.value], t.length[s.value]);
    if (s.extra_length > 0) bits.put(s.extra, s.extra_length);
  }
  bits.finish();
  out += "\xFF\xD9";
  return out;
}

}  // namespace quillmark::bench
