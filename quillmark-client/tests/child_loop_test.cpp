// The child loop with real children: jobs of one pace group are not read
// while they run ahead of the group's slowest, and go on once it ends.
#include "child_loop.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace quillmark::client {
namespace {

// A job whose output is lines, each a frame; its position is the lines taken.
struct Lines {
  std::shared_ptr<std::uint64_t> taken = std::make_shared<std::uint64_t>(0);
  ChildJob job(const std::string& script, const std::shared_ptr<const int>& group,
               const std::function<void(std::uint64_t)>& before_taking) const {
    ChildJob job{.argv = {"/bin/sh", "-c", script}, .output_limit = 1 << 20};
    job.read_frames = [taken = taken, before_taking](std::string_view bytes, std::string&) -> std::optional<std::size_t> {
      before_taking(*taken);
      std::size_t used = 0;
      for (std::size_t newline; (newline = bytes.find('\n', used)) != std::string_view::npos; used = newline + 1) {
        ++*taken;
      }
      return used;
    };
    job.pace = Pace{.group = group, .position = [taken = taken] { return *taken; }, .lead = 2};
    return job;
  }
};

TEST(ChildLoop, AJobAheadOfItsPaceGroupWaitsForTheSlowest) {
  auto loop = ChildLoop::start(2);
  ASSERT_TRUE(loop.has_value());
  const auto group = std::make_shared<const int>(0);
  const Lines fast, slow;
  std::mutex mutex;
  std::condition_variable changed;
  int ended = 0;
  std::uint64_t most_ahead = 0;  // of the fast job's position over the slow one's, when it was read
  const auto on_end = [&](ChildOutcome) {
    std::lock_guard lock(mutex);
    ++ended;
    changed.notify_all();
  };
  // Read on the loop's thread, as the positions are.
  (*loop)->submit(slow.job("for i in 1 2 3 4 5 6; do echo $i; sleep 0.1; done", group,
                           [&](std::uint64_t) {}),
                  on_end);
  // Lines longer than a pipe holds: held, the fast one blocks on its pipe
  // and cannot end before the slow one.
  (*loop)->submit(fast.job("i=0; while [ $i -lt 40 ]; do printf '%032767d\\n' $i; i=$((i+1)); done", group,
                           [&](std::uint64_t position) {
                             // Once the slow one wrote its last line, its end may come any time.
                             if (*slow.taken < 6 && position > *slow.taken) {
                               most_ahead = std::max(most_ahead, position - *slow.taken);
                             }
                           }),
                  on_end);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return ended == 2; }));
  EXPECT_LE(most_ahead, 2u) << "read while more than its lead ahead";
  EXPECT_EQ(*slow.taken, 6u);
  EXPECT_EQ(*fast.taken, 40u) << "the rest once the slowest ended";
}

}  // namespace
}  // namespace quillmark::client
