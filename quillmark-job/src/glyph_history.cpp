#include "quillmark/job/glyph_history.hpp"

#include <algorithm>
#include <cmath>

namespace quillmark {
namespace {

// PDFium truncates each component times 10000 to an integer for its key, so
// two components share a key only when less than 1e-4 apart. Its own product
// is in single precision, a few units of 2^-24 of the value off ours: the
// margin is twice both.
double margin(double x, double y) noexcept { return 2e-4 + 2.4e-7 * std::max(x, y); }

bool near(double x, double y) noexcept { return std::abs(x - y) <= margin(x, y); }

}  // namespace

bool near_glyph_scales(const GlyphScale& x, const GlyphScale& y) noexcept {
  return x != y && near(x.a, y.a) && near(x.b, y.b) && near(x.c, y.c) && near(x.d, y.d);
}

bool GlyphHistory::could_differ(std::span<const GlyphScale> page) const {
  if (unknown_) return true;
  for (const GlyphScale& scale : page) {
    if (drawn_.contains(scale)) continue;
    // Ordered by `a` first: only those within the widest margin can be near.
    const double widest = margin(scale.a, 2 * scale.a + 1);
    auto it = drawn_.lower_bound(GlyphScale{scale.a - widest, 0, 0, 0});
    for (; it != drawn_.end() && it->a <= scale.a + widest; ++it) {
      if (near_glyph_scales(*it, scale)) return true;
    }
  }
  return false;
}

void GlyphHistory::add(std::span<const GlyphScale> page) { drawn_.insert(page.begin(), page.end()); }

}  // namespace quillmark
