// What one open document has drawn so far, as far as what PDFium keeps
// depends on it: whether the next page can be drawn from the same document
// and come out as it would in a new worker.
#pragma once

#include <set>
#include <span>

#include "quillmark/pdfium/pdfium_document.hpp"

namespace quillmark {

class GlyphHistory {
 public:
  // True when a glyph of `page` could be taken from one PDFium kept for an
  // earlier page: a glyph scale near one drawn before, within PDFium's key of
  // 1/10000 and single-precision rounding, without being equal to it. Equal
  // scales give the same glyphs either way. After an unsurveyed page,
  // anything could.
  [[nodiscard]] bool could_differ(std::span<const GlyphScale> page) const;

  void add(std::span<const GlyphScale> page);
  // A page drawn without a survey of its text.
  void add_unknown() noexcept { unknown_ = true; }
  [[nodiscard]] bool empty() const noexcept { return !unknown_ && drawn_.empty() && !system_fonts_; }

  // PDFium draws a system font otherwise for a font object once another
  // font object took the same font: a page given a system font again after
  // an earlier page took one could differ.
  void add_system_fonts() noexcept { system_fonts_ = true; }
  [[nodiscard]] bool took_system_fonts() const noexcept { return system_fonts_; }

 private:
  std::set<GlyphScale> drawn_;
  bool unknown_ = false;
  bool system_fonts_ = false;
};

// Two glyph scales that PDFium could take for one another.
[[nodiscard]] bool near_glyph_scales(const GlyphScale& x, const GlyphScale& y) noexcept;

}  // namespace quillmark
