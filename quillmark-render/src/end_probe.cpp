/*
 * Hands out consecutive page spans and decides when to stop from the outcomes reported back.
 */
#include "end_probe.hpp"

#include <algorithm>
#include <cstdint>

namespace quillmark::render {

std::optional<contract::PageSpan> EndProbe::next_batch() {
  if (end_.has_value() || next_ > UINT32_MAX) return std::nullopt;
  std::size_t failed_at_the_top = 0;
  // The map is ordered by page, so this counts back from the highest page tried: if 4, 5 and 6 are
  // the last and all failed, the probe ends, whatever order they finished in.
  for (auto it = failed_.rbegin(); it != failed_.rend() && it->second; ++it) ++failed_at_the_top;
  if (failed_at_the_top >= kEndRun) return std::nullopt;
  const auto first = static_cast<std::uint32_t>(next_);
  const auto last = static_cast<std::uint32_t>(std::min<std::uint64_t>(next_ + batch_ - 1, UINT32_MAX));
  next_ = std::uint64_t{last} + 1;
  return contract::PageSpan{first, last};
}

void EndProbe::finished(std::uint32_t page, PageOutcome outcome) {
  failed_[page] = outcome != PageOutcome::Rendered;
  if (outcome == PageOutcome::PastTheEnd && (!end_.has_value() || page < *end_)) end_ = page;
}

}  // namespace quillmark::render
