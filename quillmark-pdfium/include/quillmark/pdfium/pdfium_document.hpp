// The job's use of PDFium: the document, its page and the rendered bitmap,
// each with one owner that releases it through the process-wide binding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "quillmark/core/io.hpp"
#include "quillmark/pdfium/page_box.hpp"
#include "quillmark/pdfium/pdfium_binding.hpp"
#include "quillmark/pdfium/pdfium_failure.hpp"
#include "quillmark/pdfium/pixel_room.hpp"

namespace quillmark {

void close_page(FPDF_PAGE page) noexcept;

struct PageCloser {
  void operator()(FPDF_PAGE page) const noexcept { close_page(page); }
};
struct BitmapDestroyer {
  void operator()(FPDF_BITMAP bitmap) const noexcept { pdfium().FPDFBitmap_Destroy(bitmap); }
};
using ScopedPage = std::unique_ptr<FpdfPage, PageCloser>;
using ScopedBitmap = std::unique_ptr<FpdfBitmap, BitmapDestroyer>;

struct DocumentCloser {
  void operator()(FPDF_DOCUMENT document) const noexcept { pdfium().FPDF_CloseDocument(document); }
};

// An open document together with the source bytes it was opened from.
// PDFium reads those bytes for as long as the document is open, so they are
// released only after the handle is closed.
class Document {
 public:
  [[nodiscard]] FPDF_DOCUMENT handle() const noexcept { return handle_.get(); }

  // Closes the handle, then releases the source bytes. Idempotent; the
  // destructor does the same.
  void close_document() noexcept;

  // Closes the handle and hands back the source bytes, to be opened again.
  [[nodiscard]] Bytes close_keeping_source() && noexcept;

 private:
  Document(Bytes source, FPDF_DOCUMENT handle) noexcept : source_(std::move(source)), handle_(handle) {}
  friend std::expected<Document, PdfiumFailure> open_document(const PdfiumInstance&, Bytes source,
                                                               const char* password);

  // Declared first, destroyed last.
  Bytes source_;
  std::unique_ptr<FpdfDocument, DocumentCloser> handle_;
};

// Opens the document with an empty password, through a bound PDFium. On
// failure the source bytes are already released and the failure carries
// PDFium's error category (1 to 6).
[[nodiscard]] std::expected<Document, PdfiumFailure> open_document(const PdfiumInstance& pdfium_instance,
                                                                   Bytes source, const char* password = "");

// PageOutOfRange without asking PDFium to load an index past the last page.
[[nodiscard]] std::expected<ScopedPage, PdfiumFailure> load_page(const Document& document, std::int32_t index);

// The page's own /MediaBox and /CropBox, normalised. CallFailed when PDFium
// reports none.
[[nodiscard]] std::expected<PageBox, PdfiumFailure> read_media_box(FPDF_PAGE page);
[[nodiscard]] std::expected<PageBox, PdfiumFailure> read_crop_box(FPDF_PAGE page);

// PDFium's visible area of the page: the crop box in force, inherited ones
// included, clipped to the media box in force. Normalised.
[[nodiscard]] std::expected<PageBox, PdfiumFailure> read_visible_box(FPDF_PAGE page);

struct PageBoxes {
  PageBox media;
  PageBox crop;
};

// The media box that the page tree passes down to a page without one of its
// own, given the page's visible area. Asks PDFium through the page's crop
// box, which it then sets to the visible area: the page displays as before.
[[nodiscard]] std::expected<PageBox, PdfiumFailure> read_inherited_media_box(FPDF_PAGE page, const PageBox& visible);

// The boxes a page is rendered by: its own where it has them. A box inherited
// from the page tree is invisible to the own-box reads: the visible area
// stands in for the crop box when the page has none of its own, and the media
// box is asked of the page tree (the visible area, if that fails). CallFailed
// when no media box can be found.
[[nodiscard]] std::expected<PageBoxes, PdfiumFailure> read_page_boxes(FPDF_PAGE page);

// The scale that takes the page as PDFium displays it (rotated, in points)
// to about `width` × `height` pixels, in single precision as PDFium gets it.
struct RenderScale {
  float x = 0;
  float y = 0;
};
[[nodiscard]] RenderScale render_scale(FPDF_PAGE page, std::int32_t width, std::int32_t height);

// How large one text object's glyphs come out on the device: the linear part
// of the matrix from its text space (font size included) to pixels, each
// component as a magnitude. PDFium keys the glyphs it keeps by these four
// numbers to 1/10000 and draws one anew only for a new key.
struct GlyphScale {
  double a = 0, b = 0, c = 0, d = 0;
  friend auto operator<=>(const GlyphScale&, const GlyphScale&) = default;
};

// The glyph scales of every text object of the page, those inside form
// objects too, at `scale` and PDFium's rotation index 0 to 3; in any order,
// with repeats. Fails (the page cannot be surveyed) when an object does not
// answer or forms nest deeper than any ordinary document does.
[[nodiscard]] bool glyph_scales(FPDF_PAGE page, std::int32_t rotation_index, RenderScale scale,
                                std::vector<GlyphScale>& out);

// Renders the page as PDFium displays it, scaled to cover a new BGRA bitmap of
// about `width` × `height` pixels, onto white, without annotations, with the
// bytes of each pixel in the order red, green, blue, alpha. The bitmap's
// pixels lie in `room`, which must outlive it; without one, in memory PDFium
// allocates for this bitmap alone, as an application's own use of it does.
[[nodiscard]] std::expected<ScopedBitmap, PdfiumFailure> render_page(FPDF_PAGE page, std::int32_t width,
                                                                     std::int32_t height, PixelRoom* room);

// The bitmap's pixel rows where PDFium keeps them, borrowed for as long as the
// bitmap lives. A bitmap without a pixel buffer, or with a negative stride, is
// a broken invariant.
struct BitmapPixels {
  const std::uint8_t* first_row = nullptr;
  std::size_t stride = 0;  // bytes from the start of one row to the next
};
[[nodiscard]] BitmapPixels bitmap_pixels(FPDF_BITMAP bitmap);

}  // namespace quillmark
