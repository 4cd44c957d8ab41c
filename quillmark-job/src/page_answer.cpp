/*
 * Takes a page from its number to an answer ready to be written, in two steps. plan_page loads the
 * page and derives its geometry without drawing; render_page_answer draws that plan, checks the
 * bitmap it really got and builds the header. Describing pages uses the first step alone, so it
 * refuses a page on the same grounds as a render's planning. A failure carries the JobError and,
 * where one is assigned, the contract's refusal.
 */
#include "quillmark/job/page_answer.hpp"

#include <ostream>
#include <utility>

#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/job/page_header.hpp"

namespace quillmark {
namespace {

using contract::Refusal;

// Multiplied in 64 bits, where two 32-bit sides cannot overflow: 100000 by 100000 is 10000000000,
// too much for 32 bits. A page exactly at the limit passes.
bool above_pixel_limit(std::uint64_t width, std::uint64_t height) { return width * height > contract::kPixelLimit; }

PageFailure refused(JobError error, Refusal refusal) { return PageFailure{std::move(error), refusal}; }

// A page past the end has no refusal but a mark of its own, which `describe` writes as a separate
// field.
PageFailure past_the_end(JobError error) {
  return PageFailure{.error = std::move(error), .refusal = std::nullopt, .out_of_range = true};
}

PageFailure over_pixel_limit(std::uint32_t width, std::uint32_t height) {
  return PageFailure{.error = JobMessage::PixelLimit,
                     .refusal = Refusal::PixelLimit,
                     .pixel_width = width,
                     .pixel_height = height};
}

// The checks of the geometry, named as the contract names them.
PageFailure geometry_failure(JobError error) {
  // The error holds one value, so at most one test matches; with no match the refusal stays empty.
  std::optional<Refusal> refusal;
  if (error.is(JobMessage::InvalidPoint)) refusal = Refusal::InvalidPoint;
  if (error.is(JobMessage::InvalidPageSize)) refusal = Refusal::InvalidPageSize;
  if (error.is(JobMessage::UnsupportedMediaOrigin)) refusal = Refusal::UnsupportedMediaOrigin;
  if (error.is(PdfiumFailure::Kind::UnknownRotation)) refusal = Refusal::UnknownRotation;
  return PageFailure{std::move(error), refusal};
}

}  // namespace

void PrintTo(const PageFailure& failure, std::ostream* os) {
  *os << describe(failure.error);
  if (failure.refusal.has_value()) *os << " (refusal \"" << contract::refusal_text(*failure.refusal) << "\")";
  if (failure.out_of_range) *os << " (out of range)";
}

std::expected<PlannedPage, PageFailure> plan_page(const PdfiumInstance& instance, const Document& document,
                                                  std::uint32_t page, const contract::PixelScale& scale) {
  // Must come before the subtraction, which would wrap 0 to 4294967295 and make it look like a
  // page past the end.
  if (page == 0) return std::unexpected(PageFailure{JobMessage::ZeroPage});
  const std::uint32_t index = page - 1;
  // The index is passed on as a signed 32-bit number: page 2147483648 still fits as index
  // 2147483647, and the next page does not.
  if (!std::in_range<std::int32_t>(index)) return std::unexpected(past_the_end(IntConversion::OutOfRange));
  auto loaded = load_page(document, static_cast<std::int32_t>(index));
  if (!loaded.has_value()) {
    if (loaded.error().kind == PdfiumFailure::Kind::PageOutOfRange) {
      return std::unexpected(past_the_end(std::move(loaded.error())));
    }
    return std::unexpected(refused(std::move(loaded.error()), Refusal::PageLoadFailed));
  }
  // Kept through the checks and moved into the plan, so rendering uses the very page that was
  // measured.
  ScopedPage pdf_page = std::move(*loaded);

  const auto boxes = read_page_boxes(pdf_page.get());
  if (!boxes.has_value()) return std::unexpected(refused(boxes.error(), Refusal::BoxReadFailed));
  // A count of quarter turns, not degrees; derive_geometry refuses one outside 0 to 3.
  const std::int32_t rotation = instance.api().FPDFPage_GetRotation(pdf_page.get());

  auto geometry = derive_geometry(boxes->media, boxes->crop, rotation, scale);
  if (!geometry.has_value()) return std::unexpected(geometry_failure(std::move(geometry.error())));
  // Tested before anything is drawn, so a page that is too large never gets a bitmap.
  if (above_pixel_limit(geometry->pixel_width, geometry->pixel_height)) {
    return std::unexpected(over_pixel_limit(geometry->pixel_width, geometry->pixel_height));
  }
  return PlannedPage{std::move(pdf_page), *geometry};
}

// Takes the plan over by value and moves its page into the answer, next to the bitmap. The image
// only points into that bitmap, so the answer must be kept until the PNG is written.
std::expected<PageAnswer, PageFailure> render_page_answer(const PdfiumInstance& instance, PlannedPage planned,
                                                          std::uint32_t page, std::string source_hash,
                                                          PixelRoom& room) {
  PageGeometry geometry = planned.geometry;
  // The pixel limit keeps both sides far below the int range.
  auto rendered = render_page(planned.page.get(), static_cast<std::int32_t>(geometry.pixel_width),
                              static_cast<std::int32_t>(geometry.pixel_height), &room);
  if (!rendered.has_value()) return std::unexpected(refused(std::move(rendered.error()), Refusal::RenderFailed));
  PageAnswer answer{.page = std::move(planned.page), .bitmap = std::move(*rendered), .image = {}, .header = {}};

  // The header must match the pixels that follow it, so the sides are read back from the bitmap
  // instead of taken from the plan.
  const std::int32_t actual_width = instance.api().FPDFBitmap_GetWidth(answer.bitmap.get());
  const std::int32_t actual_height = instance.api().FPDFBitmap_GetHeight(answer.bitmap.get());
  // Cast to unsigned, a side of -1 would become 4294967295.
  if (actual_width < 0 || actual_height < 0) {
    return std::unexpected(refused(IntConversion::OutOfRange, Refusal::RenderFailed));
  }
  geometry.pixel_width = static_cast<std::uint32_t>(actual_width);
  geometry.pixel_height = static_cast<std::uint32_t>(actual_height);
  // The sides may have changed since the plan, so the geometry and the pixel limit are checked
  // again; a side of 0 is refused here.
  if (!geometry.validate().has_value()) {
    return std::unexpected(refused(JobMessage::InvalidGeometry, Refusal::InvalidGeometry));
  }
  if (above_pixel_limit(geometry.pixel_width, geometry.pixel_height)) {
    return std::unexpected(over_pixel_limit(geometry.pixel_width, geometry.pixel_height));
  }

  // The PNG is encoded from the bitmap where it lies while it is written; its
  // length is known first, so every check is done before a byte goes out.
  const BitmapPixels pixels = bitmap_pixels(answer.bitmap.get());
  answer.image = RgbaRows{geometry.pixel_width, geometry.pixel_height, pixels.stride, pixels.first_row};
  auto png_bytes = png_length(answer.image);
  if (!png_bytes.has_value()) return std::unexpected(refused(std::move(png_bytes.error()), Refusal::RenderFailed));

  // Built last, because it states the final sides and the PNG's length.
  answer.header = encode_header(PageHeader{.version = contract::kHeaderVersion,
                                           .source_hash = std::move(source_hash),
                                           .physical = page,
                                           .geometry = geometry,
                                           .png_bytes = *png_bytes});
  return answer;
}

}  // namespace quillmark
