/*
 * Runs one render job from library file and source bytes to a written page. Intake checks the
 * library digest and hashes the source, then PDFium is bound, the document opened and the
 * requested page loaded. Geometry derived from the page boxes sets the bitmap size, and the
 * finished bitmap's own size then replaces it in the record. The PNG is encoded before the header,
 * which carries its length. Each step returns its error at once, and output is written only at the
 * end.
 */
#include "quillmark/pages/pdfium_worker.hpp"

#include <utility>

#include "quillmark/core/digest.hpp"
#include "quillmark/pages/geometry.hpp"
#include "quillmark/pages/page_output.hpp"
#include "quillmark/pages/pdfium_binding.hpp"
#include "quillmark/pages/pdfium_document.hpp"
#include "quillmark/pages/png.hpp"

namespace quillmark {
namespace {

inline constexpr std::uint64_t kPixelLimit = 12'000'000;

// Members in acquisition order: destroyed hash first, library bytes last.
struct Intake {
  Bytes library;
  Bytes source;
  std::string source_hash;
};

// Refuses page 0, proves the library file, reads and hashes the source.
// Releases `input` as soon as the source is read.
std::expected<Intake, JobError> take_in(const std::string& library_path, const std::string& expected_digest,
                                        std::uint32_t page, std::unique_ptr<ByteReader>& input) {
  // Page numbers start at 1; refusing 0 here keeps the later subtraction of 1 from wrapping
  // around.
  if (page == 0) return std::unexpected(JobMessage::ZeroPage);

  Intake intake;
  auto library = read_whole_file(library_path);
  if (!library.has_value()) return std::unexpected(std::move(library.error()));
  intake.library = std::move(*library);
  // The digest must match before the caller binds the library, so a changed file ends the job
  // here.
  if (digest_text(intake.library) != expected_digest) return std::unexpected(JobMessage::LibraryChanged);

  auto source = read_capped(*input, kReadCap);
  // Comes before the error check, so the reader is released after a failed read as well.
  input.reset();
  if (!source.has_value()) return std::unexpected(std::move(source.error()));
  if (source->size() > kSourceLimit) return std::unexpected(JobMessage::SourceTooLarge);
  intake.source = std::move(*source);
  intake.source_hash = digest_text(intake.source);
  return intake;
}

// Two 32-bit sides widened to 64 bits cannot overflow the product. The limit itself passes: 4000
// by 3000 is exactly 12,000,000, and 4001 by 3000 is refused.
bool above_pixel_limit(std::uint64_t width, std::uint64_t height) { return width * height > kPixelLimit; }

}  // namespace

std::expected<void, JobError> serve(const std::string& library_path, const std::string& expected_digest,
                                    std::uint32_t page, std::unique_ptr<ByteReader> input,
                                    std::unique_ptr<ByteWriter> output) {
  // Held in acquisition order, so that every path releases what the job holds
  // in reverse: the buffers, then the output, then the input if still held.
  std::unique_ptr<ByteReader> held_input = std::move(input);
  std::unique_ptr<ByteWriter> held_output = std::move(output);
  auto intake = take_in(library_path, expected_digest, page, held_input);
  if (!intake.has_value()) return std::unexpected(std::move(intake.error()));

  auto instance = bind_pdfium(library_path);
  if (!instance.has_value()) return std::unexpected(std::move(instance.error()));

  // The source bytes are moved away here; their hash was already taken during intake.
  auto document = open_document(std::move(intake->source));
  if (!document.has_value()) return std::unexpected(std::move(document.error()));

  const std::uint32_t index = page - 1;
  // PDFium takes a signed page index: page 2147483648 gives 2147483647 and still fits, the next
  // page number does not.
  if (!std::in_range<std::int32_t>(index)) return std::unexpected(IntConversion::OutOfRange);
  auto loaded = load_page(*document, static_cast<std::int32_t>(index));
  if (!loaded.has_value()) return std::unexpected(std::move(loaded.error()));
  // Declared after the document and before the bitmap, so on return the bitmap goes first, then
  // the page, then the document it came from.
  const ScopedPage pdf_page = std::move(*loaded);

  const auto boxes = read_page_boxes(pdf_page.get());
  if (!boxes.has_value()) return std::unexpected(boxes.error());
  const std::int32_t rotation = pdfium().FPDFPage_GetRotation(pdf_page.get());

  auto geometry = derive_geometry(boxes->media, boxes->crop, rotation);
  if (!geometry.has_value()) return std::unexpected(std::move(geometry.error()));
  // Checked before rendering, so an oversized page is refused before a bitmap is requested for it.
  if (above_pixel_limit(geometry->pixel_width, geometry->pixel_height)) {
    return std::unexpected(JobMessage::PixelLimit);
  }

  // The pixel limit keeps both sides far below the int range.
  auto rendered = render_page(pdf_page.get(), static_cast<std::int32_t>(geometry->pixel_width),
                              static_cast<std::int32_t>(geometry->pixel_height));
  if (!rendered.has_value()) return std::unexpected(std::move(rendered.error()));
  const ScopedBitmap bitmap = std::move(*rendered);

  const std::int32_t actual_width = pdfium().FPDFBitmap_GetWidth(bitmap.get());
  const std::int32_t actual_height = pdfium().FPDFBitmap_GetHeight(bitmap.get());
  // Negative sizes must be caught before the unsigned casts, which would make them huge positive
  // sides.
  if (actual_width < 0 || actual_height < 0) return std::unexpected(IntConversion::OutOfRange);
  geometry->pixel_width = static_cast<std::uint32_t>(actual_width);
  geometry->pixel_height = static_cast<std::uint32_t>(actual_height);
  // Validates the record with the bitmap's real sides, so a zero side is caught here. The specific
  // GeometryError is dropped; every kind becomes the same job message.
  if (!geometry->validate().has_value()) return std::unexpected(JobMessage::InvalidGeometry);
  // Repeated because the sides now come from the bitmap and not from the derived geometry.
  if (above_pixel_limit(geometry->pixel_width, geometry->pixel_height)) {
    return std::unexpected(JobMessage::PixelLimit);
  }

  const Bytes rgba = rgba_bytes(bitmap.get());
  auto png = encode_png(geometry->pixel_width, geometry->pixel_height, rgba);
  if (!png.has_value()) return std::unexpected(std::move(png.error()));

  // `physical` keeps the caller's page number counted from 1, not the PDFium index.
  const PageWire wire{.version = 1,
                      .source_hash = std::move(intake->source_hash),
                      .physical = page,
                      .geometry = *geometry,
                      .png_bytes = png->size()};
  auto header = encode_header(wire);
  if (!header.has_value()) return std::unexpected(std::move(header.error()));

  // First use of the output: a job that fails in any earlier step has written nothing to it.
  return write_page_output(*held_output, *header, *png);
}

}  // namespace quillmark
