#include "quillmark/job/glyph_history.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillmark {
namespace {

GlyphScale upright(double size) { return GlyphScale{size, 0, 0, size}; }

// Near means: PDFium could key both to the same glyphs (each component
// within 1e-4 and its rounding) while they are not the same numbers.
TEST(GlyphHistory, NearScales) {
  const struct {
    const char* name;
    GlyphScale x, y;
    bool near;
  } kCases[] = {
      {"equal", upright(16), upright(16), false},
      {"one part in a million", upright(16), upright(16.000016), true},
      {"just inside the key and rounding", upright(16), upright(16.00019), true},
      {"a key and more apart", upright(16), upright(16.0003), false},
      {"large glyphs round more", upright(4000), upright(4000.001), true},
      {"one component far", GlyphScale{16, 0, 0, 16}, GlyphScale{16.00001, 0, 0, 17}, false},
      {"turned a quarter", GlyphScale{0, 16, 16, 0}, upright(16.00001), false},
      {"sheared a little", GlyphScale{16, 0, 0.00005, 16}, upright(16), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(near_glyph_scales(c.x, c.y), c.near);
    EXPECT_EQ(near_glyph_scales(c.y, c.x), c.near);
  }
}

TEST(GlyphHistory, APageCouldDifferOnlyByANearScaleOrAnUnsurveyedPage) {
  GlyphHistory history;
  EXPECT_TRUE(history.empty());
  const std::vector<GlyphScale> first{upright(12), upright(16), GlyphScale{0, 20, 20, 0}};
  EXPECT_FALSE(history.could_differ(first));
  history.add(first);
  EXPECT_FALSE(history.empty());
  EXPECT_FALSE(history.could_differ(first)) << "the same scales again";
  EXPECT_FALSE(history.could_differ(std::vector{upright(24), upright(12)}));
  EXPECT_TRUE(history.could_differ(std::vector{upright(24), upright(16.00001)}));
  EXPECT_TRUE(history.could_differ(std::vector{GlyphScale{0, 20.00001, 20, 0}}));
  // Near one below and one above in the order of the first component.
  EXPECT_TRUE(history.could_differ(std::vector{upright(11.99999)}));
  EXPECT_TRUE(history.could_differ(std::vector{upright(12.00001)}));
  history.add_unknown();
  EXPECT_TRUE(history.could_differ(std::vector<GlyphScale>{}));
}

}  // namespace
}  // namespace quillmark
