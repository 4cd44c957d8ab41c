// Units of the render job and the geometry of the page it renders: points to
// millipoints, millipoints to pixels at 96 per inch, and the geometry derived
// from the page boxes and the rotation.
#pragma once

#include <cstdint>
#include <expected>

#include "quillmark/core/evidence.hpp"
#include "quillmark/core/job_error.hpp"
#include "quillmark/pages/page_geometry.hpp"

namespace quillmark {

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

// The geometry to render at: media size, the crop box clipped to the media box
// and measured from its top-left corner, the rotation in degrees, and the pixel
// size with the sides swapped for 90 and 270 degrees. `crop` is the media box
// when the page has none; `rotation_index` is PDFium's 0 to 3.
[[nodiscard]] std::expected<PageGeometry, JobError> derive_geometry(const PageBox& media, const PageBox& crop,
                                                                    std::int32_t rotation_index);

}  // namespace quillmark
