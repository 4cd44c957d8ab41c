/*
 * Turns a page's media and crop boxes, given in points as floats, into whole thousandths of a
 * point and a size in pixels. derive_geometry converts the eight coordinates first, so the rest of
 * its work on the boxes is exact integer arithmetic. It then checks origin and rotation, cuts the
 * crop to the media box and has the sides scaled. PageGeometry::validate checks a finished
 * geometry by itself, and is used again once a bitmap's real size is known.
 */
#include "quillmark/job/page_geometry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <ostream>

namespace quillmark {

std::string_view geometry_error_name(GeometryError error) noexcept {
  switch (error) {
    case GeometryError::InvalidMediaSize: return "InvalidMediaSize";
    case GeometryError::InvalidCrop: return "InvalidCrop";
    case GeometryError::InvalidRotation: return "InvalidRotation";
    case GeometryError::InvalidPixelSize: return "InvalidPixelSize";
  }
  return "?";
}

void PrintTo(GeometryError error, std::ostream* os) { *os << geometry_error_name(error); }

// The sign tests must come before the sums: cast to unsigned, a negative value would turn into a
// huge one.
std::expected<void, GeometryError> PageGeometry::validate() const {
  if (media_width <= 0 || media_height <= 0) return std::unexpected(GeometryError::InvalidMediaSize);
  if (crop.x < 0 || crop.y < 0) return std::unexpected(GeometryError::InvalidCrop);
  if (crop.width <= 0 || crop.height <= 0) return std::unexpected(GeometryError::InvalidCrop);
  // All four terms are non-negative here; as unsigned 64-bit values their sum
  // cannot wrap, where a signed sum could overflow.
  const auto right = static_cast<std::uint64_t>(crop.x) + static_cast<std::uint64_t>(crop.width);
  const auto bottom = static_cast<std::uint64_t>(crop.y) + static_cast<std::uint64_t>(crop.height);
  // A crop may touch the media's edge: on a width of 600, x 100 with width 500 passes and width
  // 501 does not.
  if (right > static_cast<std::uint64_t>(media_width) || bottom > static_cast<std::uint64_t>(media_height)) {
    return std::unexpected(GeometryError::InvalidCrop);
  }
  if (rotation_degrees != 0 && rotation_degrees != 90 && rotation_degrees != 180 && rotation_degrees != 270) {
    return std::unexpected(GeometryError::InvalidRotation);
  }
  if (pixel_height == 0 || pixel_width == 0) return std::unexpected(GeometryError::InvalidPixelSize);
  return {};
}


// Converts points to thousandths, 612 to 612000, and refuses a value beyond the limit on either
// side of zero.
std::expected<std::int64_t, JobError> points(float value) {
  // The negated test also refuses NaN.
  if (!(std::fabs(value) <= kPointLimit)) return std::unexpected(JobMessage::InvalidPoint);
  // A float product on purpose: the float nearest 0.0025 times 1000 is exactly
  // 2.5 in single precision (and becomes 3), but 2.4999... in double.
  const float millipoints = value * 1000.0f;
  // llround rounds halfway cases away from zero; |millipoints| <= 1e9.
  return static_cast<std::int64_t>(std::llround(millipoints));
}

namespace {

// Zero and negative lengths are refused first, so the casts below keep the value.
std::expected<std::uint64_t, JobError> checked_side(std::int64_t length) {
  if (length <= 0) return std::unexpected(JobMessage::InvalidPageSize);
  if (static_cast<std::uint64_t>(length) > contract::kLongestSide) {
    return std::unexpected(IntConversion::PositiveOverflow);
  }
  return static_cast<std::uint64_t>(length);
}

// Reports a count that does not fit instead of cutting it: 4294967296 would otherwise become 0.
std::expected<std::uint32_t, JobError> narrowed(std::uint64_t count) {
  if (count > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(IntConversion::PositiveOverflow);
  return static_cast<std::uint32_t>(count);
}

}  // namespace

std::expected<std::uint32_t, JobError> pixels(std::int64_t length) {
  auto side = checked_side(length);
  if (!side.has_value()) return std::unexpected(std::move(side.error()));
  return narrowed(contract::side_at_dpi(*side, contract::kDefaultDpi));
}

// Both lengths are checked before either is scaled, as pixel_size takes them together. If both are
// bad, the error is that of `across`.
std::expected<PixelSides, JobError> pixel_sides(std::int64_t across, std::int64_t down,
                                                const contract::PixelScale& scale) {
  auto width = checked_side(across);
  if (!width.has_value()) return std::unexpected(std::move(width.error()));
  auto height = checked_side(down);
  if (!height.has_value()) return std::unexpected(std::move(height.error()));
  const contract::PixelSize size = contract::pixel_size(*width, *height, scale);
  auto pixel_width = narrowed(size.width);
  if (!pixel_width.has_value()) return std::unexpected(std::move(pixel_width.error()));
  auto pixel_height = narrowed(size.height);
  if (!pixel_height.has_value()) return std::unexpected(std::move(pixel_height.error()));
  return PixelSides{*pixel_width, *pixel_height};
}

std::expected<PageGeometry, JobError> derive_geometry(const PageBox& media, const PageBox& crop,
                                                      std::int32_t rotation_index, const contract::PixelScale& scale) {
  const std::array<float, 8> coordinates{media.left, media.bottom, media.right, media.top,
                                         crop.left,  crop.bottom,  crop.right,  crop.top};
  std::array<std::int64_t, 8> mp{};
  for (std::size_t i = 0; i < coordinates.size(); ++i) {
    auto converted = points(coordinates[i]);
    if (!converted.has_value()) return std::unexpected(std::move(converted.error()));
    mp[i] = *converted;
  }
  // The names must keep the order of `coordinates`: left, bottom, right, top, media before crop.
  const auto [mL, mB, mR, mT, cL, cB, cR, cT] = mp;

  // Compared after rounding: an origin at 0.0004 points counts as 0, one at 0.001 becomes 1 and is
  // refused.
  if (mL != 0 || mB != 0) return std::unexpected(JobMessage::UnsupportedMediaOrigin);
  if (rotation_index < 0 || rotation_index > 3) {
    return std::unexpected(PdfiumFailure::of(PdfiumFailure::Kind::UnknownRotation));
  }

  // Every term is within +-1e9, so none of this can overflow. A crop outside
  // the media box gives a side of 0 or less, which `pixels` refuses.
  PageRectangle region;
  // PDF measures up from the bottom, the region down from the top. With media 612000 by 792000 and
  // a crop from 36000, 36000 to 576000, 756000, x is 36000, y is 792000 - 756000 = 36000, the
  // width 540000 and the height 720000. A crop edge outside the media is pulled back to it.
  region.x = std::max<std::int64_t>(cL, 0);
  region.width = std::min(mR, cR) - region.x;
  region.y = std::max<std::int64_t>(mT - cT, 0);
  region.height = std::min(mT, cT) - std::max<std::int64_t>(cB, 0);

  const auto degrees = static_cast<std::uint16_t>(rotation_index * 90);
  const bool sideways = degrees == 90 || degrees == 270;

  // Only the pixel sides follow the rotation; the region stays as on the unturned page. At 90
  // degrees, a region of 540000 by 720000 is scaled as 720000 across and 540000 down.
  auto sides = pixel_sides(sideways ? region.height : region.width, sideways ? region.width : region.height, scale);
  if (!sides.has_value()) return std::unexpected(std::move(sides.error()));

  PageGeometry geometry;
  // The origin is 0, so the right and top edges are the width and height. They are positive by
  // now: an edge of 0 or less would have left the region no side that pixel_sides accepts.
  geometry.media_width = mR;
  geometry.media_height = mT;
  geometry.crop = region;
  geometry.rotation_degrees = degrees;
  geometry.pixel_width = sides->width;
  geometry.pixel_height = sides->height;
  return geometry;
}

}  // namespace quillmark
