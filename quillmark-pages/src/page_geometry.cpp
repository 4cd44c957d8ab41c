/*
 * Judges whether a finished page geometry record is consistent and puts a name to the kind of
 * failure. Validation stops at the first failing test, and the kind it returns can be turned into
 * text for a stream.
 */
#include "quillmark/pages/page_geometry.hpp"

#include <ostream>

namespace quillmark {

std::string_view geometry_error_name(GeometryError error) noexcept {
  switch (error) {
    case GeometryError::InvalidMediaSize: return "InvalidMediaSize";
    case GeometryError::InvalidCrop: return "InvalidCrop";
    case GeometryError::InvalidRotation: return "InvalidRotation";
    case GeometryError::InvalidPixelSize: return "InvalidPixelSize";
  }
  // Reached only by a value outside the four enumerators, such as a cast integer.
  return "?";
}

void PrintTo(GeometryError error, std::ostream* os) { *os << geometry_error_name(error); }

std::expected<void, GeometryError> PageGeometry::validate() const {
  if (media_width <= 0 || media_height <= 0) return std::unexpected(GeometryError::InvalidMediaSize);
  // Signs are tested before the casts below, which would turn -1 into the largest 64-bit value.
  if (crop.x < 0 || crop.y < 0) return std::unexpected(GeometryError::InvalidCrop);
  if (crop.width <= 0 || crop.height <= 0) return std::unexpected(GeometryError::InvalidCrop);
  // All four terms are non-negative here; as unsigned 64-bit values their sum
  // cannot wrap, where a signed sum could overflow.
  const auto right = static_cast<std::uint64_t>(crop.x) + static_cast<std::uint64_t>(crop.width);
  const auto bottom = static_cast<std::uint64_t>(crop.y) + static_cast<std::uint64_t>(crop.height);
  // Touching the edge is allowed: x 100 with width 900 fits a media width of 1000, width 901 does
  // not.
  if (right > static_cast<std::uint64_t>(media_width) || bottom > static_cast<std::uint64_t>(media_height)) {
    return std::unexpected(GeometryError::InvalidCrop);
  }
  if (rotation_degrees != 0 && rotation_degrees != 90 && rotation_degrees != 180 && rotation_degrees != 270) {
    return std::unexpected(GeometryError::InvalidRotation);
  }
  if (pixel_height == 0 || pixel_width == 0) return std::unexpected(GeometryError::InvalidPixelSize);
  return {};
}

}  // namespace quillmark
