#include "quillmark/job/serve.hpp"

#include <utility>

#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/job/prepared_job.hpp"
#include "quillmark/job/page_geometry.hpp"
#include "quillmark/job/page_header.hpp"
#include "quillmark/pdfium/pdfium_binding.hpp"
#include "quillmark/pdfium/pdfium_document.hpp"
#include "quillmark/png/png_encoder.hpp"

namespace quillmark {
namespace {

bool above_pixel_limit(std::uint64_t width, std::uint64_t height) { return width * height > contract::kPixelLimit; }

}  // namespace

std::expected<void, JobError> serve(const std::string& library_path, const std::string& expected_digest,
                                    std::uint32_t page, std::unique_ptr<ByteReader> input,
                                    std::unique_ptr<ByteWriter> output,
                                    const std::optional<ConfinementPlan>& confinement) {
  // Held in acquisition order, so that every path releases what the job holds
  // in reverse: the buffers, then the output, then the input if still held.
  std::unique_ptr<ByteReader> held_input = std::move(input);
  std::unique_ptr<ByteWriter> held_output = std::move(output);
  if (page == 0) return std::unexpected(JobMessage::ZeroPage);
  auto prepared = prepare_job(library_path, expected_digest, held_input, confinement);
  if (!prepared.has_value()) return std::unexpected(std::move(prepared.error()));
  Intake* intake = &prepared->intake;
  const PdfiumInstance* instance = &prepared->instance;

  auto document = open_document(*instance, std::move(intake->source));
  if (!document.has_value()) return std::unexpected(std::move(document.error()));

  const std::uint32_t index = page - 1;
  if (!std::in_range<std::int32_t>(index)) return std::unexpected(IntConversion::OutOfRange);
  auto loaded = load_page(*document, static_cast<std::int32_t>(index));
  if (!loaded.has_value()) return std::unexpected(std::move(loaded.error()));
  const ScopedPage pdf_page = std::move(*loaded);

  const auto boxes = read_page_boxes(pdf_page.get());
  if (!boxes.has_value()) return std::unexpected(boxes.error());
  const std::int32_t rotation = instance->api().FPDFPage_GetRotation(pdf_page.get());

  auto geometry = derive_geometry(boxes->media, boxes->crop, rotation);
  if (!geometry.has_value()) return std::unexpected(std::move(geometry.error()));
  if (above_pixel_limit(geometry->pixel_width, geometry->pixel_height)) {
    return std::unexpected(JobMessage::PixelLimit);
  }

  // The pixel limit keeps both sides far below the int range.
  auto rendered = render_page(pdf_page.get(), static_cast<std::int32_t>(geometry->pixel_width),
                              static_cast<std::int32_t>(geometry->pixel_height));
  if (!rendered.has_value()) return std::unexpected(std::move(rendered.error()));
  const ScopedBitmap bitmap = std::move(*rendered);

  const std::int32_t actual_width = instance->api().FPDFBitmap_GetWidth(bitmap.get());
  const std::int32_t actual_height = instance->api().FPDFBitmap_GetHeight(bitmap.get());
  if (actual_width < 0 || actual_height < 0) return std::unexpected(IntConversion::OutOfRange);
  geometry->pixel_width = static_cast<std::uint32_t>(actual_width);
  geometry->pixel_height = static_cast<std::uint32_t>(actual_height);
  if (!geometry->validate().has_value()) return std::unexpected(JobMessage::InvalidGeometry);
  if (above_pixel_limit(geometry->pixel_width, geometry->pixel_height)) {
    return std::unexpected(JobMessage::PixelLimit);
  }

  // The PNG is encoded from the bitmap where it lies while it is written; its
  // length is known first, so every check is done before a byte goes out.
  const BitmapPixels pixels = bitmap_pixels(bitmap.get());
  const RgbaRows image{geometry->pixel_width, geometry->pixel_height, pixels.stride, pixels.first_row};
  auto png_bytes = png_length(image);
  if (!png_bytes.has_value()) return std::unexpected(std::move(png_bytes.error()));

  const Bytes header = encode_header(PageHeader{.version = contract::kHeaderVersion,
                                                .source_hash = std::move(intake->source_hash),
                                                .physical = page,
                                                .geometry = *geometry,
                                                .png_bytes = *png_bytes});
  return write_page_output(*held_output, header, image);
}

}  // namespace quillmark
