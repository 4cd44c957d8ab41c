#include "quillmark/pdfium/pdfium_document.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "quillmark/core/failure.hpp"

namespace quillmark {
namespace {

// PDFium's error categories FPDF_ERR_UNKNOWN (1) to FPDF_ERR_PAGE (6).
unsigned long open_category(unsigned long last_error) noexcept {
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
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(std::round(value));
}

}  // namespace

void close_page(FPDF_PAGE page) noexcept { pdfium().FPDF_ClosePage(page); }

void Document::close_document() noexcept {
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

std::expected<PageBox, PdfiumFailure> read_inherited_media_box(FPDF_PAGE page, const PageBox& visible) {
  const PdfiumApi& api = pdfium();
  // Holds any media box, so that the visible area becomes the media box.
  constexpr float kEverywhere = 1e30f;
  api.FPDFPage_SetCropBox(page, -kEverywhere, -kEverywhere, kEverywhere, kEverywhere);
  auto media = read_visible_box(page);
  // The visible area as the page's own crop box, clipped to the same media
  // box, is the visible area again: PDFium displays the page as before.
  api.FPDFPage_SetCropBox(page, visible.left, visible.bottom, visible.right, visible.top);
  return media;
}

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
  return PageBoxes{*media, crop.has_value() ? *crop : *media};
}

std::expected<ScopedBitmap, PdfiumFailure> render_page(FPDF_PAGE page, std::int32_t width, std::int32_t height) {
  const PdfiumApi& api = pdfium();
  const float page_width = api.FPDF_GetPageWidthF(page);
  const float page_height = api.FPDF_GetPageHeightF(page);
  // Single precision throughout, so the bitmap comes back at width × height.
  const float sx = static_cast<float>(width) / page_width;
  const float sy = static_cast<float>(height) / page_height;
  const float scaled_width = page_width * sx;
  const float scaled_height = page_height * sy;
  const std::int32_t bitmap_width = round_to_int(scaled_width);
  const std::int32_t bitmap_height = round_to_int(scaled_height);

  const FS_MATRIX matrix{sx, 0, 0, sy, 0, 0};
  const FS_RECTF clip{0, 0, static_cast<float>(bitmap_width), static_cast<float>(bitmap_height)};
  ScopedBitmap bitmap(api.FPDFBitmap_CreateEx(bitmap_width, bitmap_height, kFPDFBitmap_BGRA, nullptr, 0));
  if (!bitmap) return std::unexpected(PdfiumFailure::of(PdfiumFailure::Kind::CallFailed));
  // Opaque white under the page; the result says nothing the job can act on.
  (void)api.FPDFBitmap_FillRect(bitmap.get(), 0, 0, bitmap_width, bitmap_height, 0xFFFFFFFFul);
  api.FPDF_RenderPageBitmapWithMatrix(bitmap.get(), page, &matrix, &clip, kFPDF_REVERSE_BYTE_ORDER);
  return bitmap;
}

BitmapPixels bitmap_pixels(FPDF_BITMAP bitmap) {
  const PdfiumApi& api = pdfium();
  const void* buffer = api.FPDFBitmap_GetBuffer(bitmap);
  const std::int32_t stride = api.FPDFBitmap_GetStride(bitmap);
  if (buffer == nullptr) internal_failure("PDFium gave no pixel buffer for a bitmap it created");
  if (stride < 0) internal_failure("PDFium gave a bitmap with a negative stride");
  return BitmapPixels{static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(stride)};
}

}  // namespace quillmark
