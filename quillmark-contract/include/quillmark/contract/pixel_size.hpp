// How many pixels a page's side becomes: the one rule the workers draw by
// and every parent checks against.
#pragma once

#include <cstdint>

namespace quillmark::contract {

inline constexpr std::uint32_t kDefaultDpi = 96;
inline constexpr std::uint64_t kMillipointsPerInch = 72'000;

// ceil(side × dpi / 72000) for a side in millipoints, in exact integer
// arithmetic and without the product, which would wrap for long sides: the
// whole inches and the rest are scaled apart. At 96 dpi this is
// ceil(side / 750).
[[nodiscard]] constexpr std::uint64_t pixels_for_side(std::uint64_t millipoints,
                                                      std::uint32_t dpi = kDefaultDpi) noexcept {
  const std::uint64_t inches = millipoints / kMillipointsPerInch;
  const std::uint64_t rest = millipoints % kMillipointsPerInch;
  return inches * dpi + (rest * dpi + kMillipointsPerInch - 1) / kMillipointsPerInch;
}
static_assert(pixels_for_side(750) == 1 && pixels_for_side(751) == 2 && pixels_for_side(1) == 1);
static_assert(pixels_for_side(612'000) == 816 && pixels_for_side(72'000, 300) == 300);
static_assert(pixels_for_side(UINT64_MAX / 96) == (UINT64_MAX / 96 + 749) / 750);

}  // namespace quillmark::contract
