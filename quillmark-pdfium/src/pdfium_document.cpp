/*
 * Opens PDF bytes through PDFium and reads a page's boxes, glyph sizes and pixels. open_document
 * ties the handle to the bytes behind it, load_page takes a page from that document, and the later
 * functions work on the bare page or bitmap handle. They reach PDFium through the process-wide
 * binding, so it must be bound first. A refused open, page, box or bitmap comes back as a
 * PdfiumFailure, a failed glyph survey as false.
 */
#include "quillmark/pdfium/pdfium_document.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "quillmark/core/failure.hpp"

namespace quillmark {
namespace {

// PDFium's error categories FPDF_ERR_UNKNOWN (1) to FPDF_ERR_PAGE (6).
unsigned long open_category(unsigned long last_error) noexcept {
  // Any other code, 0 included, counts as unknown, so a failed open still carries a category in
  // range.
  return last_error >= 1 && last_error <= 6 ? last_error : 1;
}

// Greater-than comparisons, so that a pair holding a non-number stays as read.
PageBox normalised(float left, float bottom, float right, float top) noexcept {
  PageBox box{left, bottom, right, top};
  if (left > right) std::swap(box.left, box.right);
  if (bottom > top) std::swap(box.bottom, box.top);
  return box;
}

using BoxReader = FPDF_BOOL (*)(FPDF_PAGE, float*, float*, float*, float*);

std::expected<PageBox, PdfiumFailure> read_box(BoxReader reader, FPDF_PAGE page) {
  float left = 0, bottom = 0, right = 0, top = 0;
  if (reader(page, &left, &bottom, &right, &top) == 0) {
    return std::unexpected(PdfiumFailure::of(PdfiumFailure::Kind::CallFailed));
  }
  return normalised(left, bottom, right, top);
}

// Nearest integer, halves away from zero; saturates to the int range, and a
// non-number gives 0.
std::int32_t round_to_int(float value) noexcept {
  if (std::isnan(value)) return 0;
  // 2147483648 is 2^31, exact as a float, while the largest int32 is not. The largest float below
  // it, 2147483520, still fits, so the cast below stays defined.
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(std::round(value));
}

}  // namespace

void close_page(FPDF_PAGE page) noexcept { pdfium().FPDF_ClosePage(page); }

void Document::close_document() noexcept {
  // The handle goes first: PDFium reads from the source bytes for as long as the document is open.
  handle_.reset();
  Bytes().swap(source_);
}

Bytes Document::close_keeping_source() && noexcept {
  handle_.reset();
  return std::move(source_);
}

std::expected<Document, PdfiumFailure> open_document(const PdfiumInstance& pdfium_instance, Bytes source,
                                                     const char* password) {
  const PdfiumApi& api = pdfium_instance.api();
  // PDFium keeps the pointer instead of copying the bytes, so the source moves into the Document
  // along with the handle.
  FPDF_DOCUMENT handle = api.FPDF_LoadMemDocument64(source.data(), source.size(), password);
  if (handle == nullptr) {
    const unsigned long category = open_category(api.FPDF_GetLastError());
    Bytes().swap(source);
    return std::unexpected(PdfiumFailure::open_failed(category));
  }
  return Document(std::move(source), handle);
}

std::expected<ScopedPage, PdfiumFailure> load_page(const Document& document, std::int32_t index) {
  const PdfiumApi& api = pdfium();
  // Index 3 of a 3-page document stops here, which keeps a missing page apart from one PDFium
  // cannot load (CallFailed).
  if (index >= api.FPDF_GetPageCount(document.handle())) {
    return std::unexpected(PdfiumFailure::of(PdfiumFailure::Kind::PageOutOfRange));
  }
  ScopedPage page(api.FPDF_LoadPage(document.handle(), index));
  if (!page) return std::unexpected(PdfiumFailure::of(PdfiumFailure::Kind::CallFailed));
  return page;
}

std::expected<PageBox, PdfiumFailure> read_media_box(FPDF_PAGE page) {
  return read_box(pdfium().FPDFPage_GetMediaBox, page);
}

std::expected<PageBox, PdfiumFailure> read_crop_box(FPDF_PAGE page) {
  return read_box(pdfium().FPDFPage_GetCropBox, page);
}

std::expected<PageBox, PdfiumFailure> read_visible_box(FPDF_PAGE page) {
  FS_RECTF rect{0, 0, 0, 0};
  if (pdfium().FPDF_GetPageBoundingBox(page, &rect) == 0) {
    return std::unexpected(PdfiumFailure::of(PdfiumFailure::Kind::CallFailed));
  }
  return normalised(rect.left, rect.bottom, rect.right, rect.top);
}

// Changes the page's crop box for a moment, so the caller must have read both the crop box and the
// visible area beforehand; the latter is what gets put back.
std::expected<PageBox, PdfiumFailure> read_inherited_media_box(FPDF_PAGE page, const PageBox& visible) {
  const PdfiumApi& api = pdfium();
  // Holds any media box, so that the visible area becomes the media box.
  constexpr float kEverywhere = 1e30f;
  api.FPDFPage_SetCropBox(page, -kEverywhere, -kEverywhere, kEverywhere, kEverywhere);
  auto media = read_visible_box(page);
  // The visible area as the page's own crop box, clipped to the same media
  // box, is the visible area again: PDFium displays the page as before.
  api.FPDFPage_SetCropBox(page, visible.left, visible.bottom, visible.right, visible.top);
  // A failed read is returned only now, after the crop box has been set back.
  return media;
}

// Falls back step by step when the page has no box of its own to read. With a media box of 0 0 612
// 792 and no crop box, the crop becomes the visible area, here the same 0 0 612 792.
std::expected<PageBoxes, PdfiumFailure> read_page_boxes(FPDF_PAGE page) {
  auto media = read_media_box(page);
  auto crop = read_crop_box(page);
  if (!media.has_value() || !crop.has_value()) {
    const auto visible = read_visible_box(page);
    if (visible.has_value()) {
      if (!crop.has_value()) crop = *visible;
      if (!media.has_value()) {
        const auto inherited = read_inherited_media_box(page, *visible);
        media = inherited.has_value() ? *inherited : *visible;
      }
    }
  }
  if (!media.has_value()) return std::unexpected(std::move(media.error()));
  // The crop is still absent here only if the visible area could not be read either; the media box
  // then stands in.
  return PageBoxes{*media, crop.has_value() ? *crop : *media};
}

// Pixels per page unit on each axis: a 612 by 792 page asked for at 1224 by 1584 gives 2 and 2.
RenderScale render_scale(FPDF_PAGE page, std::int32_t width, std::int32_t height) {
  const PdfiumApi& api = pdfium();
  // Single precision throughout, so the bitmap comes back at width × height.
  return RenderScale{static_cast<float>(width) / api.FPDF_GetPageWidthF(page),
                     static_cast<float>(height) / api.FPDF_GetPageHeightF(page)};
}

namespace {

// Row vectors, as PDFium composes them: first `m`, then `n`.
struct Linear {
  // The linear part of a matrix; offsets are dropped because they move glyphs without changing
  // their size. The defaults are the identity.
  double a = 1, b = 0, c = 0, d = 1;
};
Linear then(const Linear& m, const Linear& n) noexcept {
  return Linear{m.a * n.a + m.b * n.c, m.a * n.b + m.b * n.d, m.c * n.a + m.d * n.c, m.c * n.b + m.d * n.d};
}

// Deeper than any document made for reading; a deeper one is not surveyed.
constexpr int kFormDepthLimit = 32;

// Walks page objects and, through forms, the objects nested in them, adding one entry to out for
// each text object. The first false ends the whole walk.
struct Survey {
  const PdfiumApi& api;
  Linear to_device;  // page space to pixels
  std::vector<GlyphScale>& out;

  bool object(FPDF_PAGEOBJECT object, const Linear& to_page, int depth) {
    if (object == nullptr) return false;
    const int type = api.FPDFPageObj_GetType(object);
    if (type != kFPDF_PAGEOBJ_TEXT && type != kFPDF_PAGEOBJ_FORM) return true;
    FS_MATRIX m{};
    if (api.FPDFPageObj_GetMatrix(object, &m) == 0) return false;
    const Linear own{m.a, m.b, m.c, m.d};
    if (type == kFPDF_PAGEOBJ_FORM) {
      // Page objects have depth 0, so 32 nested forms are entered and one at depth 32 fails the
      // survey. This also bounds the recursion.
      if (depth >= kFormDepthLimit) return false;
      // Objects in a form are placed in the form's own space, so its matrix applies before those
      // around it.
      const Linear inner = then(own, to_page);
      const int count = api.FPDFFormObj_CountObjects(object);
      if (count < 0) return false;
      for (int i = 0; i < count; ++i) {
        if (!this->object(api.FPDFFormObj_GetObject(object, static_cast<unsigned long>(i)), inner, depth + 1)) {
          return false;
        }
      }
      return true;
    }
    float size = 0;
    if (api.FPDFTextObj_GetFontSize(object, &size) == 0) return false;
    const double font_size = size;
    const Linear sized{own.a * font_size, own.b * font_size, own.c * font_size, own.d * font_size};
    const Linear device = then(then(sized, to_page), to_device);
    // Size 12 with identity matrices and a scale of 2 gives a and d of 24, b and c of 0; on a page
    // turned by a quarter the 24s land in b and c instead.
    out.push_back(GlyphScale{std::abs(device.a), std::abs(device.b), std::abs(device.c), std::abs(device.d)});
    return true;
  }
};

}  // namespace

// Appends to out without clearing it; on false, the entries found before the failure remain there.
bool glyph_scales(FPDF_PAGE page, std::int32_t rotation_index, RenderScale scale, std::vector<GlyphScale>& out) {
  const PdfiumApi& api = pdfium();
  // The page's rotation is a quarter turn or none; only magnitudes are kept,
  // so its direction does not matter.
  const Linear turn = (rotation_index % 2 != 0) ? Linear{0, 1, -1, 0} : Linear{};
  // The turn comes before the scale, since scale.x belongs to the width of the page as displayed,
  // after rotation.
  Survey survey{api, then(turn, Linear{scale.x, 0, 0, scale.y}), out};
  const int count = api.FPDFPage_CountObjects(page);
  if (count < 0) return false;
  for (int i = 0; i < count; ++i) {
    if (!survey.object(api.FPDFPage_GetObject(page, i), Linear{}, 0)) return false;
  }
  return true;
}

// With a room, PDFium draws into the room's memory and does not own it, so that memory must
// outlast the bitmap. Without one, PDFium allocates the pixels itself.
std::expected<ScopedBitmap, PdfiumFailure> render_page(FPDF_PAGE page, std::int32_t width, std::int32_t height,
                                                       PixelRoom* room) {
  const PdfiumApi& api = pdfium();
  const float page_width = api.FPDF_GetPageWidthF(page);
  const float page_height = api.FPDF_GetPageHeightF(page);
  const RenderScale scale = render_scale(page, width, height);
  const float sx = scale.x;
  const float sy = scale.y;
  const float scaled_width = page_width * sx;
  const float scaled_height = page_height * sy;
  // Rounding absorbs the small float error of dividing and multiplying again. A page width of 0
  // gives an infinite scale, then a non-number, then 0, which is refused below.
  const std::int32_t bitmap_width = round_to_int(scaled_width);
  const std::int32_t bitmap_height = round_to_int(scaled_height);

  const FS_MATRIX matrix{sx, 0, 0, sy, 0, 0};
  const FS_RECTF clip{0, 0, static_cast<float>(bitmap_width), static_cast<float>(bitmap_height)};
  // Refused as PDFium refuses such sides, before any room is made for them.
  if (bitmap_width <= 0 || bitmap_height <= 0 || bitmap_width > std::numeric_limits<std::int32_t>::max() / 4) {
    return std::unexpected(PdfiumFailure::of(PdfiumFailure::Kind::CallFailed));
  }
  const std::int32_t stride = room != nullptr ? bitmap_width * 4 : 0;  // 0: PDFium's own choice
  // Multiplied as size_t: 40000 by 20000 pixels need 3200000000 bytes, more than an int32 holds.
  std::uint8_t* const pixels =
      room != nullptr ? room->hold(static_cast<std::size_t>(stride) * static_cast<std::size_t>(bitmap_height)) : nullptr;
  ScopedBitmap bitmap(api.FPDFBitmap_CreateEx(bitmap_width, bitmap_height, kFPDFBitmap_BGRA, pixels, stride));
  if (!bitmap) return std::unexpected(PdfiumFailure::of(PdfiumFailure::Kind::CallFailed));
  // Opaque white under the page, over what the room held; the result says
  // nothing the job can act on.
  (void)api.FPDFBitmap_FillRect(bitmap.get(), 0, 0, bitmap_width, bitmap_height, 0xFFFFFFFFul);
  // The flag makes PDFium write red first, so the bytes read R, G, B, A although the bitmap was
  // created as BGRA. The white fill is the same in either order.
  api.FPDF_RenderPageBitmapWithMatrix(bitmap.get(), page, &matrix, &clip, kFPDF_REVERSE_BYTE_ORDER);
  return bitmap;
}

// The result only borrows the bitmap's memory and must not be used after the bitmap is destroyed.
// Rows are stride bytes apart, which may be more than width times 4.
BitmapPixels bitmap_pixels(FPDF_BITMAP bitmap) {
  const PdfiumApi& api = pdfium();
  const void* buffer = api.FPDFBitmap_GetBuffer(bitmap);
  const std::int32_t stride = api.FPDFBitmap_GetStride(bitmap);
  if (buffer == nullptr) internal_failure("PDFium gave no pixel buffer for a bitmap it created");
  // Checked before the cast below, which would turn a negative stride into a huge size.
  if (stride < 0) internal_failure("PDFium gave a bitmap with a negative stride");
  return BitmapPixels{static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(stride)};
}

}  // namespace quillmark
