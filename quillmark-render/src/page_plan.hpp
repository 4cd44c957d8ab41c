// Which pages a run renders: a known range, or, when no count can be had,
// pages in order until the answers suggest the document has ended.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace quillmark::render {

inline constexpr std::size_t kEndRun = 3;

enum class PageOutcome : std::uint8_t { Rendered, FailedStatus1, FailedOther };

class PagePlan {
 public:
  // Pages `first` to `last`, both included.
  [[nodiscard]] static PagePlan range(std::uint32_t first, std::uint32_t last);
  // Pages 1, 2, ... until past the end. After a failure no new page starts
  // until the running ones have ended; when by then the last `kEndRun` or
  // more pages started have all failed, the document is taken to end before
  // them, otherwise the run goes on.
  [[nodiscard]] static PagePlan until_end();

  // The next page to start while `running` pages are under way, if one may
  // start now.
  [[nodiscard]] std::optional<std::uint32_t> next(std::size_t running);
  void finished(std::uint32_t page, PageOutcome outcome);

  [[nodiscard]] bool probing() const { return !last_.has_value(); }
  // While probing, once it is known: the first page taken to lie past the
  // end. Pages from here on that failed with status 1 were never pages.
  [[nodiscard]] std::optional<std::uint32_t> end() const { return end_; }

 private:
  PagePlan(std::uint32_t first, std::optional<std::uint32_t> last) : next_(first), last_(last) {}

  std::uint64_t next_;                 // 64 bits: may step past the last 32-bit page
  std::optional<std::uint32_t> last_;  // none while probing
  bool paused_ = false;
  std::optional<std::uint32_t> end_;
  std::map<std::uint32_t, PageOutcome> outcomes_;
};

}  // namespace quillmark::render
