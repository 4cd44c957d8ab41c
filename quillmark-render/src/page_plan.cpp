/*
 * Hands out page numbers through next() and learns through finished() how each page ended. With a
 * known last page it just counts up; otherwise a failure pauses it until nothing is running, and
 * the failures at the top then decide.
 */
#include "page_plan.hpp"

#include <algorithm>
#include <limits>

namespace quillmark::render {

PagePlan PagePlan::range(std::uint32_t first, std::uint32_t last) { return PagePlan(first, last); }

PagePlan PagePlan::until_end() { return PagePlan(1, std::nullopt); }

std::optional<std::uint32_t> PagePlan::next(std::size_t running) {
  if (last_.has_value()) {
    if (next_ > *last_) return std::nullopt;
    return static_cast<std::uint32_t>(next_++);
  }
  if (end_.has_value()) return std::nullopt;
  if (paused_) {
    if (running > 0) return std::nullopt;
    // Everything started has ended: look at the failures at the top.
    std::size_t run = 0;
    std::uint32_t first_failed = 0;
    // The map is sorted by page, so the order in which workers ended does not matter. With 1 to 10
    // rendered and 11 to 13 failed, the run is 3 and the end is 11.
    for (auto it = outcomes_.rbegin(); it != outcomes_.rend() && it->second != PageOutcome::Rendered; ++it) {
      ++run;
      first_failed = it->first;
    }
    if (run >= kEndRun) {
      end_ = first_failed;
      return std::nullopt;
    }
    paused_ = false;
  }
  if (next_ > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(next_++);
}

void PagePlan::finished(std::uint32_t page, PageOutcome outcome) {
  outcomes_[page] = outcome;
  if (outcome != PageOutcome::Rendered) paused_ = true;
}

}  // namespace quillmark::render
