// The geometry record of one rendered page, as the header reports it, and the
// check a finished record must pass.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string_view>

#include "quillmark/core/evidence.hpp"

namespace quillmark {

// Why `PageGeometry::validate` refused a record; the kinds are listed in the
// order in which they are tested.
enum class GeometryError : std::uint8_t {
  InvalidMediaSize,
  InvalidCrop,
  InvalidRotation,
  InvalidPixelSize,
};
[[nodiscard]] std::string_view geometry_error_name(GeometryError error) noexcept;
void PrintTo(GeometryError error, std::ostream* os);

// Lengths in millipoints. The crop stays in unrotated page coordinates; only
// the pixel sides follow the rotation. The field order is the header's.
struct PageGeometry {
  std::int64_t media_width = 0;
  std::int64_t media_height = 0;
  PageRectangle crop;
  std::uint16_t rotation_degrees = 0;  // clockwise: 0, 90, 180 or 270
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;

  // Positive media, a non-empty crop inside it, a known rotation and no zero
  // pixel side. The first failing test decides the kind.
  [[nodiscard]] std::expected<void, GeometryError> validate() const;

  friend bool operator==(const PageGeometry&, const PageGeometry&) = default;
};

}  // namespace quillmark
