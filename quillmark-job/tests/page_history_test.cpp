// Why the engine opens a document anew before a page whose glyphs PDFium
// could take from an earlier page: with the real PDFium, each page drawn
// both ways, after the pages before it in one open document and from the
// document alone. They differ only where the history says they could. (Fonts
// from the system are shown through whole workers, in the engine's frames
// test: PDFium started again in the same process is not always new there.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmark/job/glyph_history.hpp"
#include "quillmark/job/page_answer.hpp"
#include "quillmark/pdf_fixtures/documents.hpp"
#include "quillmark/pdfium/pdfium_binding.hpp"
#include "quillmark/pdfium/pdfium_document.hpp"

namespace quillmark {
namespace {

namespace fx = pdf_fixtures;

const std::string kLibrary = std::string(QUILLMARK_PDFIUM_DIR) + "/libquillmark-pdfium.so";

const PdfiumInstance& instance() {
  static const PdfiumInstance bound = [] {
    auto instance = bind_pdfium(kLibrary);
    if (!instance.has_value()) throw std::runtime_error("PDFium did not bind: " + instance.error().loader_message);
    return *instance;
  }();
  return bound;
}

Document open(const std::string& pdf) {
  auto document = open_document(instance(), Bytes(pdf.begin(), pdf.end()));
  if (!document.has_value()) throw std::runtime_error("the fixture does not open");
  return std::move(*document);
}

struct Drawn {
  std::string pixels;
  std::vector<GlyphScale> scales;
};

// Page `page` of the open document, as the engine draws it.
Drawn draw(const Document& document, std::uint32_t page) {
  auto planned = plan_page(instance(), document, page);
  if (!planned.has_value()) throw std::runtime_error("the page has no plan");
  Drawn drawn;
  const RenderScale scale = render_scale(planned->page.get(), static_cast<std::int32_t>(planned->geometry.pixel_width),
                                         static_cast<std::int32_t>(planned->geometry.pixel_height));
  EXPECT_TRUE(glyph_scales(planned->page.get(), planned->geometry.rotation_degrees / 90, scale, drawn.scales));
  PixelRoom room;
  auto answer = render_page_answer(instance(), std::move(*planned), page, "", room);
  if (!answer.has_value()) throw std::runtime_error("the page has no answer");
  const RgbaRows& rows = answer->image;
  for (std::uint32_t y = 0; y < rows.height; ++y) {
    const auto* row = reinterpret_cast<const char*>(rows.pixels + y * rows.stride);
    drawn.pixels.append(row, std::size_t{rows.width} * 4);
  }
  return drawn;
}

// From the document just opened (its fonts are all embedded).
Drawn draw_alone(const std::string& pdf, std::uint32_t page) { return draw(open(pdf), page); }

// Pages drawn at scales PDFium keys alike: through the content's matrix and
// through the page's size. Kept open, the document gives some of them other
// pixels; the history marks each of those.
TEST(PageHistory, AGlyphScaleNearOneDrawnBeforeCanChangeThePage) {
  for (const auto& [name, pdf] : {std::pair{"content", fx::nearly_equal_scales()},
                                  std::pair{"page size", fx::nearly_equal_page_scales()}}) {
    SCOPED_TRACE(name);
    const Document kept = open(pdf);
    GlyphHistory history;
    int differing = 0, marked = 0;
    for (std::uint32_t page = 1; page <= 60; ++page) {
      SCOPED_TRACE(page);
      const Drawn after = draw(kept, page);
      const bool could_differ = history.could_differ(after.scales);
      history.add(after.scales);
      marked += could_differ ? 1 : 0;
      if (after.pixels == draw_alone(pdf, page).pixels) continue;  // no pixels printed on failure
      ++differing;
      EXPECT_TRUE(could_differ);
    }
    EXPECT_GT(differing, 0) << "no page came out otherwise: the fixture shows nothing";
    EXPECT_LT(marked, 60);
  }
}

}  // namespace
}  // namespace quillmark
