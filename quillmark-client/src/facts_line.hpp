// Reading the pdf-worker's facts line (quillmark/contract/pdf_worker_contract.hpp):
// a pure function over bytes, which trusts nothing it has not checked.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmark/client/client.hpp"
#include "quillmark/contract/compact_json.hpp"
#include "quillmark/contract/pdf_worker_contract.hpp"
#include "quillmark/contract/render_options.hpp"

namespace quillmark::client {

// Why a worker does not render a page, as the pdf-worker's page facts and
// the engine's failure frames both say it: exactly one of the three.
struct PageRefusal {
  std::optional<contract::Refusal> refusal;
  bool out_of_range = false;
  bool unnamed_failure = false;   // engine frames only
  std::uint32_t pixel_width = 0;  // pixel-limit refusals: the size the page would have had
  std::uint32_t pixel_height = 0;
};

// Who says it: the pdf-worker names only the checks and the PDFium calls
// before any rendering; an engine also what rendering meets.
enum class RefusalSource : std::uint8_t { PdfWorker, Engine };

// Reads the members after an element's first (its page) as a refusal:
// "out_of_range":true, "unnamed_failure":true (engine only), or "refusal"
// with a listed text, a pixel-limit one followed by its pixel size over the
// limit. Nothing when the second member is none of these; the error says
// how the members break the contract.
[[nodiscard]] std::optional<std::expected<PageRefusal, std::string>> read_page_refusal(
    const contract::json::Json& object, RefusalSource source);

struct PageFact {
  std::uint32_t physical = 0;
  std::optional<Geometry> geometry;  // or
  PageRefusal refusal;
};

struct Facts {
  std::optional<std::uint32_t> page_count;     // when the document opened
  std::optional<contract::OpenError> open_error;  // when it did not
  std::vector<PageFact> pages;                 // one per page asked about, in order
};

// The pages a run asked about: none, or first to last.
struct AskedPages {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

// Checks the standard output of a pdf-worker that exited with status 0 for
// the document whose digest text is `source_hash`: one line of compact JSON
// and its newline within the contract's bound, version 1, this document,
// either a page count or an open error, and, when pages were asked about,
// one element for each in order, each naming exactly one of geometry (a
// valid one at `scale`), a listed refusal (a pixel-limit one with its pixel size over
// the limit) or out_of_range, the last exactly for pages past the count.
[[nodiscard]] std::expected<Facts, std::string> read_facts_line(std::string_view output,
                                                                std::string_view source_hash,
                                                                std::optional<AskedPages> asked,
                                                                const contract::PixelScale& scale = {});

}  // namespace quillmark::client
