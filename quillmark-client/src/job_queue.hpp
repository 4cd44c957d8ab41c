// The jobs waiting for a worker, in the order they get one: the questions
// that finish a call under way first, then single pages, then the jobs of
// ranges, each kind in the order it came. A range's engine gives its worker
// back at a page boundary whenever a job of another call waits that is not
// itself an engine's (two ranges giving way to each other would start an
// engine per page).
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>

#include "child_loop.hpp"

namespace quillmark::client {

struct Waiting {
  std::uint64_t sequence = 0;
  bool first = false;  // a question that finishes a call under way
  ChildJob job;
  std::function<void(ChildOutcome)> on_end;
};

class JobQueue {
 public:
  void push(Waiting waiting) {
    const int rank = rank_of(waiting);
    const auto after = std::find_if(items_.begin(), items_.end(), [rank](const Waiting& w) { return rank_of(w) > rank; });
    items_.insert(after, std::move(waiting));
  }
  [[nodiscard]] bool empty() const { return items_.empty(); }
  [[nodiscard]] Waiting pop() {
    Waiting next = std::move(items_.front());
    items_.pop_front();
    return next;
  }
  [[nodiscard]] bool another_call_waits(std::uint64_t call) const {
    return std::any_of(items_.begin(), items_.end(),
                       [call](const Waiting& w) { return w.job.call != call && !w.job.yields; });
  }
  // Takes out every job `which` picks, in order, and hands each to `end`.
  void take_out(const std::function<bool(const Waiting&)>& which, const std::function<void(Waiting&)>& end) {
    for (auto it = items_.begin(); it != items_.end();) {
      if (!which(*it)) {
        ++it;
        continue;
      }
      Waiting taken = std::move(*it);
      it = items_.erase(it);
      end(taken);
    }
  }

 private:
  static int rank_of(const Waiting& w) { return w.first ? 0 : w.job.single_page ? 1 : 2; }
  std::deque<Waiting> items_;
};

}  // namespace quillmark::client
