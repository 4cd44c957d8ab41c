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
#include "quillmark/contract/pdf_worker_contract.hpp"

namespace quillmark::client {

struct PageFact {
  std::uint32_t physical = 0;
  // Exactly one of the three.
  std::optional<Geometry> geometry;
  std::optional<contract::Refusal> refusal;
  bool out_of_range = false;
  std::uint32_t pixel_width = 0;  // pixel-limit refusals: the size the page would have had
  std::uint32_t pixel_height = 0;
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
// valid one), a listed refusal (a pixel-limit one with its pixel size over
// the limit) or out_of_range, the last exactly for pages past the count.
[[nodiscard]] std::expected<Facts, std::string> read_facts_line(std::string_view output,
                                                                std::string_view source_hash,
                                                                std::optional<AskedPages> asked);

}  // namespace quillmark::client
