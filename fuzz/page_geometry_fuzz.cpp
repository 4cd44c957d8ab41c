// Page geometry from the boxes and rotation PDFium reports, and the check of
// a finished record. A geometry the job accepts must keep the header's
// promises: every number written is non-negative, the crop lies within the
// media, the pixel sides are the crop's at 96 per inch in the rotated order
// (and at any other resolution or fit box, by the pixel rule worked out here
// in 128 bits), and once the job's pixel check passes, the header fits its
// limit.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/job/page_geometry.hpp"
#include "quillmark/job/page_header.hpp"

namespace {

using quillmark::PageGeometry;
__extension__ typedef __int128 Wide;

// Box coordinates the way pages have them, and the odd ones too.
float take_coordinate(FuzzInput& in) {
  switch (in.take<std::uint8_t>() % 5) {
    case 0: return 0.0f;
    case 1: return static_cast<float>(static_cast<std::int16_t>(in.take<std::uint16_t>()));
    case 2: return static_cast<float>(static_cast<std::int16_t>(in.take<std::uint16_t>())) / 64.0f;
    case 3: {
      // Around the limit, a few steps either side.
      float value = quillmark::kPointLimit;
      const std::uint8_t steps = in.take<std::uint8_t>();
      for (unsigned i = 0; i < (steps & 7u); ++i) {
        value = std::nextafter(value, (steps & 8u) != 0 ? 0.0f : std::numeric_limits<float>::infinity());
      }
      return (steps & 16u) != 0 ? -value : value;
    }
    default: return in.take_float_bits();
  }
}

bool every_number_non_negative(const nlohmann::json& value) {
  if (value.is_number()) return value.is_number_unsigned();
  if (value.is_object() || value.is_array()) {
    for (const auto& member : value) {
      if (!every_number_non_negative(member)) return false;
    }
  }
  return true;
}

void check_derived(const PageGeometry& g, std::int32_t rotation_index, std::uint32_t page) {
  FUZZ_CHECK(g.validate().has_value());
  FUZZ_CHECK(g.media_width > 0 && g.media_height > 0);
  FUZZ_CHECK(g.crop.x >= 0 && g.crop.y >= 0 && g.crop.width > 0 && g.crop.height > 0);
  FUZZ_CHECK(g.crop.x + g.crop.width <= g.media_width);
  FUZZ_CHECK(g.crop.y + g.crop.height <= g.media_height);
  FUZZ_CHECK(g.rotation_degrees == rotation_index * 90);
  const bool sideways = g.rotation_degrees % 180 != 0;
  const auto pixels_of = [](std::int64_t millipoints) { return (millipoints + 749) / 750; };
  FUZZ_CHECK(g.pixel_width == pixels_of(sideways ? g.crop.height : g.crop.width));
  FUZZ_CHECK(g.pixel_height == pixels_of(sideways ? g.crop.width : g.crop.height));

  // The job's pixel check; past it, the page is rendered and its header written.
  if (std::uint64_t{g.pixel_width} * g.pixel_height > quillmark::contract::kPixelLimit) return;
  FUZZ_CHECK(g.pixel_width <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()));
  FUZZ_CHECK(g.pixel_height <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()));
  const quillmark::PageHeader header{
      .version = quillmark::contract::kHeaderVersion,
      .source_hash = std::string(64, 'f'),
      .physical = page,
      .geometry = g,
      .png_bytes = quillmark::contract::png_bytes(g.pixel_width, g.pixel_height)};
  const quillmark::Bytes text = quillmark::encode_header(header);
  FUZZ_CHECK(text.size() <= quillmark::contract::kHeaderLimit);
  const auto parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  FUZZ_CHECK(!parsed.is_discarded());
  FUZZ_CHECK(every_number_non_negative(parsed));
}

// Any record validate() passes is one the header can carry.
void check_validated(FuzzInput& in) {
  PageGeometry g;
  g.media_width = static_cast<std::int64_t>(in.take<std::uint64_t>());
  g.media_height = static_cast<std::int64_t>(in.take<std::uint64_t>());
  g.crop.x = static_cast<std::int64_t>(in.take<std::uint64_t>());
  g.crop.y = static_cast<std::int64_t>(in.take<std::uint64_t>());
  g.crop.width = static_cast<std::int64_t>(in.take<std::uint64_t>());
  g.crop.height = static_cast<std::int64_t>(in.take<std::uint64_t>());
  g.rotation_degrees = in.take<std::uint16_t>();
  g.pixel_width = in.take<std::uint32_t>();
  g.pixel_height = in.take<std::uint32_t>();
  if (!g.validate().has_value()) return;
  FUZZ_CHECK(g.media_width > 0 && g.media_height > 0);
  FUZZ_CHECK(g.crop.x >= 0 && g.crop.y >= 0 && g.crop.width > 0 && g.crop.height > 0);
  // In 128 bits, where no sum of two int64 values can wrap.
  FUZZ_CHECK(Wide{g.crop.x} + g.crop.width <= g.media_width);
  FUZZ_CHECK(Wide{g.crop.y} + g.crop.height <= g.media_height);
  FUZZ_CHECK(g.rotation_degrees % 90 == 0 && g.rotation_degrees < 360);
  FUZZ_CHECK(g.pixel_width > 0 && g.pixel_height > 0);
}

// A scale from the input: a resolution, or a box.
quillmark::contract::PixelScale take_scale(FuzzInput& in) {
  quillmark::contract::PixelScale scale;
  if (in.take_bool()) {
    scale.fit_width = 1 + in.take<std::uint16_t>() % quillmark::contract::kLargestFitSide;
    scale.fit_height = 1 + in.take<std::uint16_t>() % quillmark::contract::kLargestFitSide;
  } else {
    scale.dpi = 1 + in.take<std::uint16_t>() % quillmark::contract::kLargestDpi;
  }
  return scale;
}

// The same page at another scale: everything but the pixel sides as at 96
// dpi, and those by the rule: at N dpi the least p with p × 72000 >= side × N;
// in a box, one side meets it and the other is the nearest count, at least 1.
void check_scaled(const PageGeometry& at_96, const PageGeometry& g, const quillmark::contract::PixelScale& scale) {
  PageGeometry same = g;
  same.pixel_width = at_96.pixel_width;
  same.pixel_height = at_96.pixel_height;
  FUZZ_CHECK(same == at_96);
  const bool sideways = g.rotation_degrees % 180 != 0;
  const Wide across = sideways ? g.crop.height : g.crop.width;
  const Wide down = sideways ? g.crop.width : g.crop.height;
  if (!scale.fits()) {
    for (const auto& [side, pixels] : {std::pair{across, g.pixel_width}, std::pair{down, g.pixel_height}}) {
      FUZZ_CHECK(Wide{pixels} * 72000 >= side * scale.dpi);
      FUZZ_CHECK(Wide{pixels - 1} * 72000 < side * scale.dpi);
    }
    return;
  }
  const Wide w = scale.fit_width;
  const Wide h = scale.fit_height;
  const bool wide = across * h >= down * w;
  FUZZ_CHECK(wide ? g.pixel_width == w : g.pixel_height == h);
  const Wide other = wide ? g.pixel_height : g.pixel_width;
  // |other - exact| <= 1/2, halves up: 2·other·d - 2·n lies in (-d, d].
  const Wide n = wide ? w * down : h * across;
  const Wide d = wide ? across : down;
  FUZZ_CHECK(other >= 1);
  if (2 * n >= d) {
    FUZZ_CHECK(2 * other * d - 2 * n > -d && 2 * other * d - 2 * n <= d);
  } else {
    FUZZ_CHECK(other == 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in({data, size});
  const bool validate_only = in.take_bool();
  if (validate_only) {
    check_validated(in);
    return 0;
  }
  quillmark::PageBox media;
  quillmark::PageBox crop;
  for (float* coordinate : {&media.left, &media.bottom, &media.right, &media.top, &crop.left, &crop.bottom,
                            &crop.right, &crop.top}) {
    *coordinate = take_coordinate(in);
  }
  const std::uint8_t rotation_kind = in.take<std::uint8_t>();
  const auto rotation_index = static_cast<std::int32_t>(
      rotation_kind < 128 ? std::uint32_t{rotation_kind} % 4 : in.take<std::uint32_t>());
  const std::uint32_t page = in.take<std::uint32_t>();
  const auto geometry = quillmark::derive_geometry(media, crop, rotation_index);
  if (geometry.has_value()) check_derived(*geometry, rotation_index, page);
  const auto scale = take_scale(in);
  const auto scaled = quillmark::derive_geometry(media, crop, rotation_index, scale);
  FUZZ_CHECK(scaled.has_value() == geometry.has_value());
  if (geometry.has_value() && scaled.has_value()) check_scaled(*geometry, *scaled, scale);
  return 0;
}
