// The pages of a run that has no page count: batch after batch from page 1,
// until a page is said to lie past the end (an engine counts the pages
// itself, even when the pdf-worker could not) or the last kEndRun pages
// tried have all failed, which cannot be told from the end of the document.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "quillmark/contract/page_range.hpp"

namespace quillmark::render {

inline constexpr std::size_t kEndRun = 3;

enum class PageOutcome : std::uint8_t { Rendered, Failed, PastTheEnd };

class EndProbe {
 public:
  explicit EndProbe(std::uint32_t batch) : batch_(batch == 0 ? 1 : batch) {}

  // The pages to render next, once every page of the batch before has
  // finished; none when the probe is over.
  [[nodiscard]] std::optional<contract::PageSpan> next_batch();
  void finished(std::uint32_t page, PageOutcome outcome);
  // The first page said to lie past the end, once one has.
  [[nodiscard]] std::optional<std::uint32_t> end() const { return end_; }

 private:
  std::uint32_t batch_;
  std::uint64_t next_ = 1;  // 64 bits: may step past the last 32-bit page
  std::optional<std::uint32_t> end_;
  std::map<std::uint32_t, bool> failed_;  // each page tried: whether it failed
};

}  // namespace quillmark::render
