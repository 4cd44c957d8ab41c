// Values taken from the front of a fuzzer's input, the same way in every
// build: the g++ and arm64 builds that replay the corpus have no
// FuzzedDataProvider. Past the end, every value is zero.
#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

class FuzzInput {
 public:
  explicit FuzzInput(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  // The next sizeof(T) bytes, little-endian.
  template <std::unsigned_integral T>
  [[nodiscard]] T take() noexcept {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value | (T{take_byte()} << (8 * i)));
    return value;
  }

  // A value in [low, high], evenly enough for a fuzzer.
  template <std::unsigned_integral T>
  [[nodiscard]] T take_in(T low, T high) noexcept {
    const T value = take<T>();
    const T span = static_cast<T>(high - low);
    if (span == static_cast<T>(~T{0})) return value;
    return static_cast<T>(low + value % static_cast<T>(span + 1));
  }

  [[nodiscard]] bool take_bool() noexcept { return (take_byte() & 1) != 0; }

  // Every bit pattern of a float, NaNs and infinities included.
  [[nodiscard]] float take_float_bits() noexcept { return std::bit_cast<float>(take<std::uint32_t>()); }

  // What is left, consumed.
  [[nodiscard]] std::span<const std::uint8_t> take_rest() noexcept {
    const auto rest = bytes_;
    bytes_ = {};
    return rest;
  }

  [[nodiscard]] std::size_t remaining() const noexcept { return bytes_.size(); }

 private:
  std::uint8_t take_byte() noexcept {
    if (bytes_.empty()) return 0;
    const std::uint8_t b = bytes_.front();
    bytes_ = bytes_.subspan(1);
    return b;
  }

  std::span<const std::uint8_t> bytes_;
};
