// The least work that renders what the worker renders: the PDF from standard
// input, PDFium bound, the page loaded and rendered at the worker's size with
// its settings, and the raw RGBA pixels written straight from PDFium's bitmap
// to standard output. No digest, no pixel copy, no PNG, no header: the worker
// is measured against this. Given a range, the pages render in turn in the
// one process, each written as soon as it is drawn: PDFium in-process, what
// the engine worker is measured against. Each bitmap is PDFium's own, as in
// an application that renders with it; the workers keep theirs from page to
// page, which an application could do as well. PDFium alone: only the names it
// calls are bound, so the bare PDFium build serves, loaded from its own file.
// Usage: quillmark-render-floor [--as-worker] <pdfium library> <page | first-last, 1-based> [--dpi=N | --fit=WxH]
// --as-worker binds as the worker does (every name, each checked to lie in the
// file, loaded through its descriptor), to show what loading the handed file
// costs.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/job/page_geometry.hpp"
#include "quillmark/pdfium/pdfium_binding.hpp"
#include "quillmark/pdfium/pdfium_document.hpp"
#include "quillmark/job/serve.hpp"
#include "quillmark/job/worker_command_line.hpp"

namespace {

using quillmark::pdfium;

int fail(const char* what) {
  std::fprintf(stderr, "quillmark-render-floor: %s\n", what);
  return 1;
}

// One page from loading to its pixels on `output`; a message on failure.
const char* render_one(const quillmark::Document& document, std::uint32_t page,
                       const quillmark::contract::PixelScale& scale, quillmark::FdWriter& output) {
  auto loaded = quillmark::load_page(document, static_cast<std::int32_t>(page - 1));
  if (!loaded.has_value()) return "cannot load the page";
  const quillmark::ScopedPage pdf_page = std::move(*loaded);

  // The worker's size: from the same boxes and rotation, by the same rule.
  const auto boxes = quillmark::read_page_boxes(pdf_page.get());
  if (!boxes.has_value()) return "cannot read the page boxes";
  const auto geometry =
      quillmark::derive_geometry(boxes->media, boxes->crop, pdfium().FPDFPage_GetRotation(pdf_page.get()), scale);
  if (!geometry.has_value()) return "no geometry for the page";
  if (std::uint64_t{geometry->pixel_width} * geometry->pixel_height > quillmark::contract::kPixelLimit) {
    return "pixel limit";  // the worker refuses the same pages
  }

  const auto rendered = quillmark::render_page(pdf_page.get(), static_cast<std::int32_t>(geometry->pixel_width),
                                               static_cast<std::int32_t>(geometry->pixel_height), nullptr);
  if (!rendered.has_value()) return "cannot render the page";
  const quillmark::PdfiumApi& api = pdfium();
  quillmark::FPDF_BITMAP bitmap = rendered->get();
  const auto* pixels = static_cast<const std::uint8_t*>(api.FPDFBitmap_GetBuffer(bitmap));
  const auto length = static_cast<std::size_t>(api.FPDFBitmap_GetStride(bitmap)) *
                      static_cast<std::size_t>(api.FPDFBitmap_GetHeight(bitmap));
  if (!quillmark::write_all(output, std::span(pixels, length)).has_value()) return "cannot write the pixels";
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::span<char* const> args(argv, static_cast<std::size_t>(argc));
  const bool as_worker = args.size() > 1 && std::string_view(args[1]) == "--as-worker";
  if (as_worker) args = args.subspan(1);
  if (args.size() != 3 && args.size() != 4) {
    return fail(
        "usage: quillmark-render-floor [--as-worker] <pdfium library> <page | first-last, 1-based> "
        "[--dpi=N | --fit=WxH]");
  }
  const auto options = quillmark::parse_render_options(args.subspan(3));
  if (!options.has_value() || options->password_on_stdin) return fail("the scale must be --dpi=N or --fit=WxH");
  const auto pages = quillmark::parse_page_range(args[2]);
  if (!pages.has_value() || pages->first == 0 || pages->last > 2147483647u) {
    return fail("pages must be a number or a range from 1");
  }

  quillmark::FdReader input{quillmark::UniqueFd(STDIN_FILENO)};
  auto source = quillmark::read_capped(input, quillmark::contract::kSourceReadCap);
  if (!source.has_value()) return fail("cannot read standard input");
  const auto instance =
      as_worker ? quillmark::bind_pdfium(std::string(args[1])) : quillmark::bind_called_entries_unchecked(args[1]);
  if (!instance.has_value()) return fail("cannot bind PDFium");
  const auto document = quillmark::open_document(*instance, std::move(*source));
  if (!document.has_value()) return fail("cannot open the document");

  quillmark::FdWriter output{quillmark::UniqueFd(STDOUT_FILENO)};
  for (std::uint32_t page = pages->first; page <= pages->last; ++page) {
    if (const char* failure = render_one(*document, page, options->scale, output)) return fail(failure);
  }
  return 0;
}
