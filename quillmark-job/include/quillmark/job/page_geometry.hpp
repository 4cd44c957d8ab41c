// The geometry of the page the job renders: points to millipoints,
// millipoints to pixels by the contract's pixel rule (96 per inch unless
// asked otherwise), the record the header reports, the
// check a finished record must pass and its derivation from the page boxes
// and the rotation.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string_view>

#include "quillmark/contract/render_options.hpp"
#include "quillmark/job/job_error.hpp"
#include "quillmark/pdfium/page_box.hpp"

namespace quillmark {

// A region of a page in millipoints (1/1000 point), in the unrotated page's
// coordinates: origin at the top-left corner of the media box, y downward.
struct PageRectangle {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const PageRectangle&, const PageRectangle&) = default;
};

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

// Largest magnitude of a box coordinate, in points.
inline constexpr float kPointLimit = 1000000.0f;

// Points to millipoints: the product is formed in single precision, then
// rounded to the nearest integer with ties away from zero. Fails with
// "invalid point" for NaN, infinities and magnitudes above kPointLimit.
[[nodiscard]] std::expected<std::int64_t, JobError> points(float value);

// Millipoints to pixels (750 millipoints each), rounded up. Fails with
// "invalid page size" for a length of 0 or less, and with a positive-overflow
// conversion failure above 4294967295 pixels.
[[nodiscard]] std::expected<std::uint32_t, JobError> pixels(std::int64_t length);

struct PixelSides {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The pixel rule for a rotated crop `across` by `down` millipoints, with the
// failures of `pixels` for either side.
[[nodiscard]] std::expected<PixelSides, JobError> pixel_sides(std::int64_t across, std::int64_t down,
                                                              const contract::PixelScale& scale);

// The geometry to render at: media size, the crop box clipped to the media box
// and measured from its top-left corner, the rotation in degrees, and the pixel
// size at `scale` with the sides swapped for 90 and 270 degrees. `crop` is the
// media box when the page has none; `rotation_index` is PDFium's 0 to 3.
[[nodiscard]] std::expected<PageGeometry, JobError> derive_geometry(const PageBox& media, const PageBox& crop,
                                                                    std::int32_t rotation_index,
                                                                    const contract::PixelScale& scale = {});

}  // namespace quillmark
