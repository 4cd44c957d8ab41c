// fuzz-needs: quillmark-client
// The client's reader of the pdf-worker's facts line. The input is the
// document's digest text (64 bytes), the pages asked about and the worker's
// standard output. Whatever the reader accepts must be what the contract
// promises: a page count or an open error, one fact per page asked about in
// order, each exactly one of a geometry that keeps the header's promises, a
// refusal (a pixel-limit one over the limit) or out_of_range, the last
// exactly for pages past the count.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "facts_line.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/contract/pdf_worker_contract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in({data, size});
  const auto hash_bytes = in.take_bytes(64);
  const std::string_view source_hash(reinterpret_cast<const char*>(hash_bytes.data()), hash_bytes.size());
  std::optional<quillmark::client::AskedPages> asked;
  const std::uint8_t mode = in.take<std::uint8_t>();
  const std::uint32_t first = in.take<std::uint32_t>();
  const std::uint32_t last_or_count = in.take<std::uint32_t>();
  if (mode % 3 == 1) asked = {first, first + last_or_count % 64};  // may wrap: a range the reader refuses
  if (mode % 3 == 2) asked = {first, last_or_count};
  const auto rest = in.take_rest();
  const std::string_view output(reinterpret_cast<const char*>(rest.data()), rest.size());

  const auto facts = quillmark::client::read_facts_line(output, source_hash, asked);
  if (!facts.has_value()) return 0;

  FUZZ_CHECK(!output.empty() && output.back() == '\n' && output.find('\n') == output.size() - 1);
  FUZZ_CHECK(facts->page_count.has_value() != facts->open_error.has_value());
  if (facts->open_error.has_value() || !asked.has_value()) {
    FUZZ_CHECK(facts->pages.empty());
    return 0;
  }
  FUZZ_CHECK(asked->first >= 1 && asked->first <= asked->last);
  FUZZ_CHECK(std::uint64_t{asked->last} - asked->first < quillmark::contract::kLongestPageRange);
  FUZZ_CHECK(facts->pages.size() == std::uint64_t{asked->last} - asked->first + 1);
  for (std::size_t i = 0; i < facts->pages.size(); ++i) {
    const auto& page = facts->pages[i];
    FUZZ_CHECK(page.physical == asked->first + i);
    const auto& refused = page.refusal;
    const int kinds = int{page.geometry.has_value()} + int{refused.refusal.has_value()} + int{refused.out_of_range};
    FUZZ_CHECK(kinds == 1 && !refused.unnamed_failure);
    FUZZ_CHECK(refused.out_of_range == (page.physical > *facts->page_count));
    if (page.geometry.has_value()) {
      const auto& g = *page.geometry;
      FUZZ_CHECK(g.media_width > 0 && g.media_height > 0);
      FUZZ_CHECK(g.crop_x >= 0 && g.crop_y >= 0 && g.crop_width > 0 && g.crop_height > 0);
      FUZZ_CHECK(g.crop_x + g.crop_width <= g.media_width && g.crop_y + g.crop_height <= g.media_height);
      FUZZ_CHECK(g.rotation_degrees % 90 == 0 && g.rotation_degrees < 360);
      const bool sideways = g.rotation_degrees % 180 != 0;
      FUZZ_CHECK(g.pixel_width == ((sideways ? g.crop_height : g.crop_width) + 749) / 750);
      FUZZ_CHECK(g.pixel_height == ((sideways ? g.crop_width : g.crop_height) + 749) / 750);
    }
    if (refused.refusal == quillmark::contract::Refusal::PixelLimit) {
      FUZZ_CHECK(std::uint64_t{refused.pixel_width} * refused.pixel_height > quillmark::contract::kPixelLimit);
    }
  }
  return 0;
}
