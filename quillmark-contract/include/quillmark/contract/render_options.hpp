// The options the engine worker and the pdf-worker take after their
// positional arguments, and the pixel rule every resolution follows. The page
// worker takes none: it always draws at 96 dpi, without a password.
//
//   --dpi=N               pixels per inch, N from 1 to 9600 (default 96)
//   --fit=WxH             the largest size within W by H pixels (each 1 to
//                         65535) with the page's proportions; excludes --dpi
//   --password-on-stdin   standard input holds the password (at most 1024
//                         bytes, no NUL, no newline), one "\n", then the PDF
//
// Each option is one argument. An unknown, repeated or malformed option, or
// --dpi with --fit, is an unusable command line. The source limit counts the
// PDF alone, and the source hash is the PDF's alone.
//
// The pixel rule, with the crop box's sides in millipoints after rotation
// (cw, ch), in exact integer arithmetic:
//   at N dpi   each side is ceil(side × N / 72000);
//   to fit W×H if cw × H >= ch × W the width is W and the height is
//              max(1, round(W × ch / cw)), otherwise the height is H and the
//              width is max(1, round(H × cw / ch)), halves rounded up.
// The pixel limit holds at every resolution.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmark/contract/pixel_size.hpp"

namespace quillmark::contract {

inline constexpr std::uint32_t kLargestDpi = 9600;
inline constexpr std::uint32_t kLargestFitSide = 65535;
inline constexpr std::size_t kLongestPassword = 1024;

inline constexpr std::string_view kDpiOption = "--dpi=";
inline constexpr std::string_view kFitOption = "--fit=";
inline constexpr std::string_view kPasswordOnStdinOption = "--password-on-stdin";

// How big a page is drawn: at a resolution, or fitted into a box.
struct PixelScale {
  std::uint32_t dpi = kDefaultDpi;  // used when fit_width is 0
  std::uint32_t fit_width = 0;      // with fit_height, a box; 0: no box
  std::uint32_t fit_height = 0;
  [[nodiscard]] constexpr bool fits() const noexcept { return fit_width != 0; }
  [[nodiscard]] constexpr bool is_default() const noexcept { return !fits() && dpi == kDefaultDpi; }
  friend constexpr bool operator==(const PixelScale&, const PixelScale&) = default;
};

struct PixelSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  friend constexpr bool operator==(const PixelSize&, const PixelSize&) = default;
};

// Sides in millipoints, both above 0 and at most 2^43 (a page's sides are
// far inside that, and a longer one is more than 2^32 pixels at 96 dpi), so
// that no product of a fit box can wrap.
inline constexpr std::uint64_t kLongestSide = std::uint64_t{1} << 43;

// round(numerator / denominator), halves up, at least 1.
[[nodiscard]] constexpr std::uint64_t rounded_at_least_one(std::uint64_t numerator,
                                                           std::uint64_t denominator) noexcept {
  const std::uint64_t rounded = (2 * numerator + denominator) / (2 * denominator);
  return rounded == 0 ? 1 : rounded;
}

// The pixel size of a page whose rotated crop box is `width` by `height`
// millipoints; both above 0 and at most kLongestSide, the scale valid.
[[nodiscard]] constexpr PixelSize pixel_size(std::uint64_t width, std::uint64_t height,
                                             const PixelScale& scale) noexcept {
  if (!scale.fits()) return {pixels_for_side(width, scale.dpi), pixels_for_side(height, scale.dpi)};
  const std::uint64_t box_width = scale.fit_width;
  const std::uint64_t box_height = scale.fit_height;
  if (width * box_height >= height * box_width) return {box_width, rounded_at_least_one(box_width * height, width)};
  return {rounded_at_least_one(box_height * width, height), box_height};
}

static_assert(pixel_size(612'000, 792'000, {}) == PixelSize{816, 1056});
static_assert(pixel_size(612'000, 792'000, {.dpi = 300}) == PixelSize{2550, 3300});
static_assert(pixel_size(612'000, 792'000, {.dpi = 96, .fit_width = 256, .fit_height = 256}) == PixelSize{198, 256});
static_assert(pixel_size(1'000, 1'000'000, {.dpi = 96, .fit_width = 100, .fit_height = 100}) == PixelSize{1, 100});
static_assert(pixel_size(kLongestSide, 1, {.dpi = kLargestDpi}) == PixelSize{(kLongestSide * kLargestDpi + 71999) / 72000, 1});

// A decimal number without sign, within [1, largest]; nothing otherwise.
[[nodiscard]] constexpr std::optional<std::uint32_t> option_number(std::string_view text,
                                                                   std::uint32_t largest) noexcept {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > largest) return std::nullopt;  // before it could wrap
  }
  if (value < 1) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// "WxH" of --fit, each side from 1 to kLargestFitSide.
[[nodiscard]] constexpr std::optional<PixelScale> fit_box(std::string_view text) noexcept {
  const std::size_t x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto width = option_number(text.substr(0, x), kLargestFitSide);
  const auto height = option_number(text.substr(x + 1), kLargestFitSide);
  if (!width || !height) return std::nullopt;
  return PixelScale{.dpi = kDefaultDpi, .fit_width = *width, .fit_height = *height};
}

// The options a parent gives a worker for `scale` and a password on
// standard input, as the worker reads them; none for the defaults.
[[nodiscard]] inline std::vector<std::string> option_arguments(const PixelScale& scale, bool password_on_stdin) {
  std::vector<std::string> arguments;
  if (scale.fits()) {
    arguments.push_back(std::string(kFitOption) + std::to_string(scale.fit_width) + "x" +
                        std::to_string(scale.fit_height));
  } else if (scale.dpi != kDefaultDpi) {
    arguments.push_back(std::string(kDpiOption) + std::to_string(scale.dpi));
  }
  if (password_on_stdin) arguments.emplace_back(kPasswordOnStdinOption);
  return arguments;
}

}  // namespace quillmark::contract
