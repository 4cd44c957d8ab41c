// One page of an open document, from loading it to its answer: the steps
// every worker shares. The page worker runs them for its one page, the engine
// worker for each page of its range, the pdf-worker up to the geometry.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>

#include "quillmark/contract/pdf_worker_contract.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/job/job_error.hpp"
#include "quillmark/job/page_geometry.hpp"
#include "quillmark/pdfium/pdfium_document.hpp"
#include "quillmark/png/png_encoder.hpp"

namespace quillmark {

// Why a page has no answer: the job's error as the page worker ends with it,
// and how the contract names it to a parent.
struct PageFailure {
  JobError error;
  // One of the contract's refusals; none for a page past the end and for a
  // failure that no check names.
  std::optional<contract::Refusal> refusal;
  bool out_of_range = false;  // past the document's last page
  // Pixel-limit refusals: the size the page would have had.
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;
};
void PrintTo(const PageFailure& failure, std::ostream* os);

// A loaded page and the geometry it is rendered at: within the pixel limit.
struct PlannedPage {
  ScopedPage page;
  PageGeometry geometry;
};

// Loads page `page` (1-based), reads its boxes and rotation, derives its
// geometry at `scale` and applies the pixel limit to it. Nothing is rendered.
[[nodiscard]] std::expected<PlannedPage, PageFailure> plan_page(const PdfiumInstance& instance,
                                                                const Document& document, std::uint32_t page,
                                                                const contract::PixelScale& scale = {});

// A rendered page ready to go out: its header line and the image it
// describes, whose rows are the bitmap's, borrowed for as long as it lives.
// Members are released bitmap first, then the page.
struct PageAnswer {
  ScopedPage page;
  ScopedBitmap bitmap;
  RgbaRows image;
  Bytes header;
};

// Renders a planned page at its geometry into `room`, which must outlive the
// answer, checks the bitmap's actual size against it and the pixel limit
// again, and builds the header for `page`.
[[nodiscard]] std::expected<PageAnswer, PageFailure> render_page_answer(const PdfiumInstance& instance,
                                                                        PlannedPage planned, std::uint32_t page,
                                                                        std::string source_hash, PixelRoom& room);

}  // namespace quillmark
