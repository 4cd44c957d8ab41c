// Units and page geometry: points, pixels, the geometry derived from the page
// boxes, and the check of a finished record.
#include "quillmark/job/page_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "quillmark/job/page_geometry.hpp"

namespace quillmark {
namespace {

// Pins down how page boxes in points become whole millipoints and pixel counts, and which finished
// geometry records are accepted. The tests climb from single conversions with points and pixels,
// through pixel_sides for two sides under a scale, to derive_geometry, which turns two boxes and a
// rotation into a PageGeometry that validate then accepts. They walk tables of rows whose expected
// values are written out as numbers instead of being computed. Where several things are wrong at
// once, the tables also fix which failure is reported, so reordering the checks in the code breaks
// them.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// A box is left, bottom, right, top in points, while the crop inside a PageGeometry is x, y,
// width, height in millipoints. The box {36, 72, 576, 720} therefore becomes {36000, 72000,
// 540000, 648000}, not four scaled corners.
constexpr PageBox kLetter{0, 0, 612, 792};

// The crop is the whole sheet, and media and crop stay unrotated whatever the degrees. The caller
// passes the pixel sides, so a row for a quarter turn has to spell out the swap itself, 1056 by
// 816 instead of 816 by 1056.
PageGeometry letter(std::uint16_t degrees, std::uint32_t pixel_width, std::uint32_t pixel_height) {
  return PageGeometry{612000, 792000, {0, 0, 612000, 792000}, degrees, pixel_width, pixel_height};
}

TEST(Points, ConvertsWithSinglePrecisionProductAndTiesAwayFromZero) {
  // The premise of the 0.0025 row: a double product would round to 2.
  ASSERT_EQ(std::llround(static_cast<double>(0.0025f) * 1000.0), 2);

  // The half cases fix the rounding: 0.0005 gives 0.5 and goes to 1, its negative to -1, so halves
  // move away from zero and not to the even neighbour. The last two rows show that a million
  // points is still accepted in both directions.
  static constexpr struct {
    float value;
    std::int64_t millipoints;
  } kCases[] = {
      {0.0f, 0},
      {-0.0f, 0},
      {1e-40f, 0},  // subnormal
      {0.0004f, 0},
      {0.0005f, 1},
      {-0.0005f, -1},
      {0.0025f, 3},
      {-0.0025f, -3},
      {1.5f, 1500},
      {612.0f, 612000},
      {595.2756f, 595276},
      {841.8898f, 841890},
      {1000000.0f, 1000000000},
      {-1000000.0f, -1000000000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    auto result = points(c.value);
    // The streamed text is evaluated just when the assertion fails, so error() is not touched on a
    // result that holds a value.
    ASSERT_TRUE(result.has_value()) << describe(result.error());
    EXPECT_EQ(*result, c.millipoints);
  }
}

TEST(Points, RefusesNaNInfinitiesAndValuesBeyondTheLimit) {
  // The nextafter entries are one float step past the accepted million, 1000000.0625 and its
  // negative, so a limit loosened by the smallest amount is noticed. NaN compares false with
  // everything, so a range check written as "refuse if greater" would let it through.
  const float kCases[] = {kNaN, -kNaN, kInf, -kInf, std::nextafter(1000000.0f, kInf),
                          std::nextafter(-1000000.0f, -kInf), std::numeric_limits<float>::max()};
  for (const float value : kCases) {
    SCOPED_TRACE(value);
    auto result = points(value);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(JobMessage::InvalidPoint)) << describe(result.error());
  }
}

// A pixel is 1/96 inch and a point 1/72 inch, which makes 750 millipoints a pixel. A started pixel
// counts whole: 751 gives 2, and 1000000000 / 750 = 1333333.3 gives 1333334. The last row is
// 4294967295 * 750, the longest length whose count still fits in 32 bits.
TEST(Pixels, RoundsUpAt750MillipointsAPixel) {
  static constexpr struct {
    std::int64_t length;
    std::uint32_t pixels;
  } kCases[] = {
      {1, 1},
      {749, 1},
      {750, 1},
      {751, 2},
      {612000, 816},
      {792000, 1056},
      {1000000000, 1333334},
      {3221225471250, 4294967295u},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.length);
    auto result = pixels(c.length);
    ASSERT_TRUE(result.has_value()) << describe(result.error());
    EXPECT_EQ(*result, c.pixels);
  }
}

TEST(Pixels, RefusesEmptyAndNegativeLengthsAndOverflow) {
  // The two refusals are different errors: zero or negative lengths are a bad page size, while
  // 3221225471251, one millipoint past the longest accepted length, would need 4294967296 pixels
  // and is a conversion overflow.
  static constexpr struct {
    std::int64_t length;
    bool overflow;  // else "invalid page size"
  } kCases[] = {
      {0, false},
      {-5, false},
      {std::numeric_limits<std::int64_t>::min(), false},
      {3221225471251, true},
      // Large enough that length * 96 would wrap in 64 bits.
      {std::numeric_limits<std::int64_t>::max(), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.length);
    auto result = pixels(c.length);
    ASSERT_FALSE(result.has_value());
    if (c.overflow) {
      EXPECT_TRUE(result.error().is(IntConversion::PositiveOverflow)) << describe(result.error());
    } else {
      EXPECT_TRUE(result.error().is(JobMessage::InvalidPageSize)) << describe(result.error());
    }
  }
}

// The pixel rule at other resolutions and fit boxes, on a rotated crop
// (across by down, already swapped) as derive_geometry hands it over.
TEST(Pixels, EveryScaleFollowsThePixelRule) {
  using contract::PixelScale;
  // The two kinds of scale round differently. With dpi a side is length * dpi / 72000 rounded up,
  // so 523276 at 150 gives 1090.2 and then 1091. With a fit box the tighter side takes the box's
  // size and the other is rounded to nearest: 612000 by 792000 in 1000 by 100 is held by the
  // height, and the width 77.27 becomes 77.
  static constexpr struct {
    std::int64_t across, down;
    PixelScale scale;
    std::uint32_t width, height;
  } kCases[] = {
      {612000, 792000, {.dpi = 36}, 306, 396},
      {612000, 792000, {.dpi = 72}, 612, 792},
      {612000, 792000, {.dpi = 150}, 1275, 1650},
      {612000, 792000, {.dpi = 300}, 2550, 3300},
      {769890, 523276, {.dpi = 150}, 1604, 1091},  // A4's crop inset by half an inch, sideways
      {769890, 523276, {.dpi = 1}, 11, 8},
      {612000, 792000, {.fit_width = 256, .fit_height = 256}, 198, 256},
      {612000, 792000, {.fit_width = 1000, .fit_height = 100}, 77, 100},
      {612000, 792000, {.fit_width = 100, .fit_height = 1000}, 100, 129},
      {792000, 612000, {.fit_width = 256, .fit_height = 256}, 256, 198},
      {612000, 612000, {.fit_width = 40, .fit_height = 30}, 30, 30},
      {4, 2, {.fit_width = 3, .fit_height = 100}, 3, 2},         // 1.5 rounds up
      {2, 4, {.fit_width = 100, .fit_height = 3}, 2, 3},
      {1000000, 1, {.fit_width = 10, .fit_height = 10}, 10, 1},  // never below one pixel
      {3000000, 2250000, {.fit_width = 65535, .fit_height = 65535}, 65535, 49151},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.across) + " x " + std::to_string(c.down));
    const auto sides = pixel_sides(c.across, c.down, c.scale);
    ASSERT_TRUE(sides.has_value()) << describe(sides.error());
    EXPECT_EQ(sides->width, c.width);
    EXPECT_EQ(sides->height, c.height);
  }
  // One empty side is enough for refusal; it is not lifted to the one pixel that a very thin but
  // real side gets.
  const auto empty = pixel_sides(0, 100, {.dpi = 300});
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().is(JobMessage::InvalidPageSize));
}

// A row fills exactly one of geometry and error. check chooses its branch by geometry and reads
// error without testing it, so a row with neither would dereference an empty optional.
struct DeriveCase {
  const char* name;
  PageBox media;
  PageBox crop;
  std::int32_t rotation;
  std::optional<PageGeometry> geometry;   // expected on success
  std::optional<JobError> error;          // expected on failure
};

// A failed ASSERT returns from this function alone, so the loops that call it go on to the
// remaining rows. The trace puts the row's name into each failure message.
void check(const DeriveCase& c) {
  SCOPED_TRACE(c.name);
  auto result = derive_geometry(c.media, c.crop, c.rotation);
  if (c.geometry) {
    ASSERT_TRUE(result.has_value()) << describe(result.error());
    EXPECT_EQ(*result, *c.geometry);
    // Whatever derive_geometry returns passes the crop tests of validate.
    EXPECT_TRUE(result->validate().has_value());
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), *c.error) << describe(result.error());
  }
}

// The crop is first cut to the media: {-10, -10, 700, 800} on a letter page leaves the full 612 by
// 792, while a crop starting at 700 leaves nothing and is refused. The inner crop is 540 by 648
// points, so 540000 / 750 = 720 and 648000 / 750 = 864 pixels; a turn by 270 swaps those two but
// leaves the crop as it was.
TEST(DeriveGeometry, WorkedExamples) {
  const DeriveCase kCases[] = {
      {"letter", kLetter, kLetter, 0, letter(0, 816, 1056), {}},
      {"letter turned 90", kLetter, kLetter, 1, letter(90, 1056, 816), {}},
      {"crop larger than media", kLetter, {-10, -10, 700, 800}, 0, letter(0, 816, 1056), {}},
      {"inner crop", kLetter, {36, 72, 576, 720}, 0,
       PageGeometry{612000, 792000, {36000, 72000, 540000, 648000}, 0, 720, 864}, {}},
      {"inner crop turned 270", kLetter, {36, 72, 576, 720}, 3,
       PageGeometry{612000, 792000, {36000, 72000, 540000, 648000}, 270, 864, 720}, {}},
      {"A4", {0, 0, 595.2756f, 841.8898f}, {0, 0, 595.2756f, 841.8898f}, 0,
       PageGeometry{595276, 841890, {0, 0, 595276, 841890}, 0, 794, 1123}, {}},
      {"crop right of media", kLetter, {700, 0, 800, 792}, 0, {}, JobError(JobMessage::InvalidPageSize)},
      {"media off origin", {10, 10, 622, 802}, {10, 10, 622, 802}, 0, {},
       JobError(JobMessage::UnsupportedMediaOrigin)},
  };
  for (const auto& c : kCases) check(c);
}

TEST(DeriveGeometry, EdgesAndTheOrderOfFailures) {
  // Any rotation outside the quarter turns 0 to 3 gives this same error, which does not carry the
  // number.
  const auto unknown_rotation = JobError(PdfiumFailure::of(PdfiumFailure::Kind::UnknownRotation));
  // Rows with two faults fix the order: coordinates that cannot be converted, then the media
  // origin, then the rotation, then an empty crop. The origin is judged after rounding, so 0.0004
  // passes as 0 and 0.0005 is refused as 1 millipoint. A crop that merely touches the media, with
  // its bottom at 792, has no height left and counts as empty.
  const DeriveCase kCases[] = {
      {"turned 180 keeps the sides", kLetter, kLetter, 2, letter(180, 816, 1056), {}},
      {"crop partly left of media", kLetter, {-10, 0, 300, 792}, 0,
       PageGeometry{612000, 792000, {0, 0, 300000, 792000}, 0, 400, 1056}, {}},
      {"largest page", {0, 0, 1e6f, 1e6f}, {0, 0, 1e6f, 1e6f}, 0,
       PageGeometry{1000000000, 1000000000, {0, 0, 1000000000, 1000000000}, 0, 1333334, 1333334}, {}},
      {"origin 0.0004 rounds to 0", {0.0004f, 0.0004f, 612, 792}, kLetter, 0, letter(0, 816, 1056), {}},
      {"origin left 0.0005", {0.0005f, 0, 612, 792}, kLetter, 0, {}, JobError(JobMessage::UnsupportedMediaOrigin)},
      {"origin bottom 0.0005", {0, 0.0005f, 612, 792}, kLetter, 0, {},
       JobError(JobMessage::UnsupportedMediaOrigin)},
      {"crop above media", kLetter, {0, 792, 612, 900}, 0, {}, JobError(JobMessage::InvalidPageSize)},
      {"crop below media", kLetter, {0, -100, 612, -1}, 0, {}, JobError(JobMessage::InvalidPageSize)},
      {"rotation 4", kLetter, kLetter, 4, {}, unknown_rotation},
      {"rotation -1", kLetter, kLetter, -1, {}, unknown_rotation},
      {"infinite crop", kLetter, {0, 0, kInf, 792}, 0, {}, JobError(JobMessage::InvalidPoint)},
      {"media beyond the limit", {0, 0, 1000000.0625f, 792}, kLetter, 0, {}, JobError(JobMessage::InvalidPoint)},
      // Every coordinate is converted before the origin is looked at.
      {"NaN crop beats bad origin", {10, 10, 622, 802}, {0, 0, 612, kNaN}, 9, {},
       JobError(JobMessage::InvalidPoint)},
      {"bad origin beats bad rotation", {10, 10, 622, 802}, kLetter, 9, {},
       JobError(JobMessage::UnsupportedMediaOrigin)},
      {"bad rotation beats empty crop", kLetter, {700, 0, 800, 792}, 7, {}, unknown_rotation},
  };
  for (const auto& c : kCases) check(c);
}

// change is a plain function pointer, so the lambdas in the table cannot capture anything; they
// work on the record they are handed.
struct ValidateCase {
  const char* name;
  void (*change)(PageGeometry&);
  std::optional<GeometryError> error;  // none: passes
};

// validate goes through media size, crop, rotation and pixel size in that order. The edge rows
// miss by one millipoint: x becomes 612000 - 540000 + 1 = 72001, so the crop ends at 612001. The
// pixel size needs to be nonzero but is not compared with the crop, which is why 1 by 1 passes.
TEST(Validate, TestsInOrderAndReportsTheFirstFailure) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  static const ValidateCase kCases[] = {
      {"valid", [](PageGeometry&) {}, {}},
      {"crop touching every edge", [](PageGeometry& g) { g.crop = {0, 0, g.media_width, g.media_height}; }, {}},
      {"pixel size unrelated to crop", [](PageGeometry& g) { g.pixel_width = g.pixel_height = 1; }, {}},
      {"rotated 270", [](PageGeometry& g) { g.rotation_degrees = 270; }, {}},
      {"media width 0", [](PageGeometry& g) { g.media_width = 0; }, GeometryError::InvalidMediaSize},
      {"media height negative", [](PageGeometry& g) { g.media_height = -1; }, GeometryError::InvalidMediaSize},
      {"media test comes first",
       [](PageGeometry& g) {
         // Two faults at once: the crop would be refused too, so the result shows which test runs
         // first.
         g.media_width = 0;
         g.crop.x = -1;
       },
       GeometryError::InvalidMediaSize},
      {"crop x negative", [](PageGeometry& g) { g.crop.x = -1; }, GeometryError::InvalidCrop},
      {"crop y negative", [](PageGeometry& g) { g.crop.y = -1; }, GeometryError::InvalidCrop},
      {"crop width 0", [](PageGeometry& g) { g.crop.width = 0; }, GeometryError::InvalidCrop},
      {"crop height negative", [](PageGeometry& g) { g.crop.height = -3; }, GeometryError::InvalidCrop},
      {"crop past the right edge", [](PageGeometry& g) { g.crop.x = g.media_width - g.crop.width + 1; },
       GeometryError::InvalidCrop},
      {"crop past the bottom edge", [](PageGeometry& g) { g.crop.height = g.media_height - g.crop.y + 1; },
       GeometryError::InvalidCrop},
      // A signed sum would overflow here (and the sanitizer would say so).
      {"sums at the top of the range",
       [](PageGeometry& g) {
         // The true sum of x and width is twice kMax, far beyond the media width. Wrapped in
         // signed 64 bits it would be -2, which a plain comparison with the width would accept.
         g.media_width = kMax;
         g.crop.x = kMax;
         g.crop.width = kMax;
       },
       GeometryError::InvalidCrop},
      {"rotation 45", [](PageGeometry& g) { g.rotation_degrees = 45; }, GeometryError::InvalidRotation},
      {"rotation 360", [](PageGeometry& g) { g.rotation_degrees = 360; }, GeometryError::InvalidRotation},
      {"crop test comes before rotation",
       [](PageGeometry& g) {
         g.crop.width = 0;
         g.rotation_degrees = 45;
       },
       GeometryError::InvalidCrop},
      {"pixel width 0", [](PageGeometry& g) { g.pixel_width = 0; }, GeometryError::InvalidPixelSize},
      {"pixel height 0", [](PageGeometry& g) { g.pixel_height = 0; }, GeometryError::InvalidPixelSize},
      {"rotation test comes before pixel size",
       [](PageGeometry& g) {
         g.rotation_degrees = 45;
         g.pixel_width = 0;
       },
       GeometryError::InvalidRotation},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so a change does not reach the next one. It is valid as it stands,
    // with a crop inset from the edges and the sides swapped for 90 degrees, so a failure comes
    // from the row's change.
    PageGeometry geometry{612000, 792000, {36000, 72000, 540000, 648000}, 90, 864, 720};
    c.change(geometry);
    auto result = geometry.validate();
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << geometry_error_name(result.error());
    }
  }
}

}  // namespace
}  // namespace quillmark
