// The calls' logic without a process: a scripted loop plays each worker's
// frames and ending, and the tests look at what every page became.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>

#include "job_queue.hpp"
#include "renderer_state.hpp"
#include "worker_output.hpp"

namespace quillmark::client {
namespace {

const std::string kHash(64, 'a');

// What a played worker writes and how it ends; a held one waits for a cancel.
struct Play {
  std::string out;
  ChildOutcome ending;
  bool hold = false;
};

// Plays each job as it is submitted, on the submitting thread.
class ScriptedLoop final : public JobLoop {
 public:
  explicit ScriptedLoop(std::function<Play(const std::vector<std::string>&)> script) : script_(std::move(script)) {}

  void submit(ChildJob job, std::function<void(ChildOutcome)> on_end) override { play(std::move(job), std::move(on_end)); }
  void submit_first(ChildJob job, std::function<void(ChildOutcome)> on_end) override {
    play(std::move(job), std::move(on_end));
  }
  void cancel_all() override { end_held([](const ChildJob&) { return true; }); }
  void wake() override { end_held([](const ChildJob& job) { return job.stop != nullptr && job.stop->load(); }); }

  std::vector<std::vector<std::string>> jobs() {
    std::lock_guard lock(mutex_);
    return jobs_;
  }
  // What each job had on its standard input, in the order they came.
  std::vector<std::string> inputs() {
    std::lock_guard lock(mutex_);
    return inputs_;
  }
  void wait_for_held() {
    std::unique_lock lock(mutex_);
    held_changed_.wait(lock, [this] { return !held_.empty(); });
  }

 private:
  void play(ChildJob job, std::function<void(ChildOutcome)> on_end) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(job.argv);
    std::string input(job.input_head != nullptr ? job.input_head->view() : "");
    if (job.input != nullptr) input.append(job.input->begin(), job.input->end());
    inputs_.push_back(std::move(input));
    Play played = script_(job.argv);
    if (job.stop != nullptr && job.stop->load()) {
      lock.unlock();
      on_end(ChildOutcome{.cancelled = true});
      return;
    }
    if (job.read_frames) {
      std::string no_body;
      const auto taken = job.read_frames(played.out, no_body);
      if (taken.has_value()) played.out.erase(0, *taken);
      played.ending.bad_frame = !taken.has_value();
    }
    played.ending.out = std::move(played.out);
    if (played.hold) {
      held_.emplace_back(std::move(job), std::move(on_end));
      held_changed_.notify_all();
      return;
    }
    lock.unlock();
    on_end(std::move(played.ending));
  }
  void end_held(const std::function<bool(const ChildJob&)>& which) {
    std::vector<std::function<void(ChildOutcome)>> ending;
    {
      std::lock_guard lock(mutex_);
      for (auto it = held_.begin(); it != held_.end();) {
        if (which(it->first)) {
          ending.push_back(std::move(it->second));
          it = held_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& on_end : ending) on_end(ChildOutcome{.cancelled = true});
  }

  std::function<Play(const std::vector<std::string>&)> script_;
  std::mutex mutex_;
  std::condition_variable held_changed_;
  std::vector<std::vector<std::string>> jobs_;
  std::vector<std::string> inputs_;
  std::vector<std::pair<ChildJob, std::function<void(ChildOutcome)>>> held_;
};

std::string answers(std::uint32_t first, std::uint32_t last) {
  std::string out;
  for (std::uint32_t page = first; page <= last; ++page) out += scripted::page_answer(kHash, page);
  return out;
}
std::string closing(std::uint64_t frames, std::uint32_t page_count) {
  return R"({"frames":)" + std::to_string(frames) + R"(,"page_count":)" + std::to_string(page_count) + "}\n";
}

class PageRun : public ::testing::Test {
 protected:
  // A renderer of `workers` whose workers are played by `script`.
  void open(unsigned workers, std::function<Play(const std::vector<std::string>&)> script) {
    state_.config.set_page_worker("page");
    state_.config.set_pdf_worker("pdf");
    state_.config.set_engine_worker("engine");
    state_.config.set_pdfium("pdfium", kHash);
    state_.config.set_workers(workers);
    auto loop = std::make_unique<ScriptedLoop>(std::move(script));
    loop_ = loop.get();
    state_.loop = std::move(loop);
    document_->source_hash = kHash;
    document_->bytes = std::make_shared<const Bytes>();
  }
  // Each page's status, and the call's.
  std::map<std::uint32_t, Status> engines(std::uint32_t first, std::uint32_t last, Status* call = nullptr) {
    std::map<std::uint32_t, Status> statuses;
    const CallStop stop(state_, {});
    const auto ran = render_pages_through_engines(state_, document_, first, last, WorkerOptions{},
                                                  contract::kLongestPageRange, false, stop, [&](const PageResult& r) {
      const std::uint32_t page = r.has_value() ? r->page : r.error().page;
      EXPECT_FALSE(statuses.contains(page)) << page;
      statuses[page] = r.has_value() ? Status::Ok : r.error().status;
      if (!r.has_value()) errors_[page] = r.error().worker_stderr;
    });
    if (call != nullptr) *call = ran.has_value() ? Status::Ok : ran.error().status;
    return statuses;
  }
  // The ranges (or pages) the jobs of `worker` were given, in order.
  std::vector<std::string> given(const std::string& worker) {
    std::vector<std::string> args;
    for (const auto& argv : loop_->jobs()) {
      if (argv[0] == worker) args.push_back(argv.size() > 3 ? argv[3] : "");
    }
    return args;
  }

  RendererState state_;
  ScriptedLoop* loop_ = nullptr;
  std::shared_ptr<DocumentState> document_ = std::make_shared<DocumentState>();
  std::map<std::uint32_t, std::string> errors_;
};

// An engine killed on page 3 of 1-4 costs page 3 alone: a new engine takes page 4.
TEST_F(PageRun, AnEngineThatDiesMidShareCostsThatPage) {
  open(1, [](const std::vector<std::string>& argv) {
    if (argv[3] == "1-4") return Play{.out = answers(1, 2), .ending = {.signal = SIGSEGV}};
    return Play{.out = answers(4, 4) + closing(1, 4), .ending = {.exit_code = 0}};
  });
  EXPECT_EQ(engines(1, 4), (std::map<std::uint32_t, Status>{
                               {1, Status::Ok}, {2, Status::Ok}, {3, Status::Crashed}, {4, Status::Ok}}));
  EXPECT_EQ(given("engine"), (std::vector<std::string>{"1-4", "4-4"}));
}

// Engines split a range page by page in turn, so that pages come nearly in
// order; a share that lost a page goes on with its own pages after it.
TEST_F(PageRun, SharesTakeEveryNthPage) {
  open(3, [](const std::vector<std::string>& argv) {
    const auto every = [](std::uint32_t first, std::uint32_t last, std::uint32_t step) {
      std::string out;
      for (std::uint32_t page = first; page <= last; page += step) out += scripted::page_answer(kHash, page);
      return out;
    };
    const std::string share = argv[3] + (argv.size() > 4 ? " " + argv[4] : "");
    if (share == "1-10 --every=3") return Play{.out = every(1, 4, 3), .ending = {.signal = SIGSEGV}};
    if (share == "2-8 --every=3") return Play{.out = every(2, 8, 3) + closing(3, 10), .ending = {.exit_code = 0}};
    if (share == "3-9 --every=3") return Play{.out = every(3, 9, 3) + closing(3, 10), .ending = {.exit_code = 0}};
    if (share == "10-10") return Play{.out = every(10, 10, 1) + closing(1, 10), .ending = {.exit_code = 0}};
    return Play{.ending = {.exit_code = 2, .err = "unexpected " + share}};
  });
  std::map<std::uint32_t, Status> expected;
  for (std::uint32_t page = 1; page <= 10; ++page) expected[page] = page == 7 ? Status::Crashed : Status::Ok;
  EXPECT_EQ(engines(1, 10), expected);
  EXPECT_EQ(given("engine"), (std::vector<std::string>{"1-10", "2-8", "3-9", "10-10"}));
}

// Two engines dead in a row before any frame: the rest of the share fails
// with that cause, without an engine per page.
TEST_F(PageRun, TwoDeathsInARowEndTheShare) {
  open(1, [](const std::vector<std::string>&) { return Play{.ending = {.signal = SIGSEGV}}; });
  EXPECT_EQ(engines(1, 5), (std::map<std::uint32_t, Status>{{1, Status::Crashed},
                                                            {2, Status::Crashed},
                                                            {3, Status::Crashed},
                                                            {4, Status::Crashed},
                                                            {5, Status::Crashed}}));
  EXPECT_EQ(given("engine"), (std::vector<std::string>{"1-5", "2-5"}));
}

// Shares whose engines fail before any frame wait for the one cause asked;
// a document that does not open fails every page, each with what its own
// engine wrote on its standard error.
TEST_F(PageRun, HeldSharesOfADocumentThatDoesNotOpen) {
  open(2, [](const std::vector<std::string>& argv) {
    if (argv[0] == "pdf") {
      return Play{.out = R"({"version":1,"source_hash":")" + kHash + R"(","open_error":"password"})" + "\n",
                  .ending = {.exit_code = 0}};
    }
    return Play{.ending = {.exit_code = 1, .err = "share " + argv[3]}};
  });
  EXPECT_EQ(engines(1, 4), (std::map<std::uint32_t, Status>{{1, Status::PasswordRequired},
                                                            {2, Status::PasswordRequired},
                                                            {3, Status::PasswordRequired},
                                                            {4, Status::PasswordRequired}}));
  EXPECT_EQ(errors_, (std::map<std::uint32_t, std::string>{
                         {1, "share 1-3"}, {2, "share 2-4"}, {3, "share 1-3"}, {4, "share 2-4"}}));
  EXPECT_EQ(given("pdf").size(), 1u);
}

// A cancel while the pdf-worker is asked why a page failed ends that page and
// the one held for the same answer as cancelled.
TEST_F(PageRun, ACancelWhileACauseIsAsked) {
  open(2, [](const std::vector<std::string>& argv) {
    if (argv[0] == "pdf") return Play{.hold = true};
    return Play{.ending = {.exit_code = 1}};
  });
  std::thread canceller([this] {
    loop_->wait_for_held();
    state_.cancel();
  });
  std::map<std::uint32_t, Status> statuses;
  const CallStop stop(state_, {});
  const auto ran = render_pages_through_page_workers(state_, *document_, 1, 2, WorkerOptions{}, stop, [&](const PageResult& r) {
    statuses[r.error().page] = r.error().status;
  });
  canceller.join();
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().status, Status::Cancelled);
  EXPECT_EQ(statuses, (std::map<std::uint32_t, Status>{{1, Status::Cancelled}, {2, Status::Cancelled}}));
  EXPECT_EQ(given("pdf").size(), 1u);
}

// A callback may render again on the same renderer, while its own range is
// under way.
TEST_F(PageRun, ACallbackThatRendersAgain) {
  open(1, [](const std::vector<std::string>& argv) {
    if (argv[0] == "page") return Play{.out = answers(2, 2), .ending = {.exit_code = 0}};
    return Play{.out = answers(1, 3) + closing(3, 3), .ending = {.exit_code = 0}};
  });
  std::map<std::uint32_t, Status> statuses;
  std::optional<PageResult> again;
  const CallStop stop(state_, {});
  ASSERT_TRUE(render_pages_through_engines(state_, document_, 1, 3, WorkerOptions{}, contract::kLongestPageRange, false, stop,
                                           [&](const PageResult& r) {
                                             statuses[r->page] = Status::Ok;
                                             if (!again.has_value()) {
                                               const CallStop inner(state_, {});
                                               (void)render_range(state_, document_, 2, 2, {.isolation = Isolation::Document},
                                                                  WorkerOptions{}, inner,
                                                                  [&](PageResult&& p) { again = std::move(p); });
                                             }
                                           })
                  .has_value());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->has_value());
  EXPECT_EQ(statuses.size(), 3u);
}

// A scale or a password is what only engines draw: a single page, and each
// page of a range when isolation is per page, becomes a one-page engine
// range. Every worker of the call, the pdf-worker asked why included, gets
// the options and the password's line before the document.
TEST_F(PageRun, OptionsAndAPasswordGoToEveryWorkerOfTheCall) {
  open(2, [](const std::vector<std::string>& argv) {
    if (argv[0] == "pdf") {
      return Play{.out = R"({"version":1,"source_hash":")" + kHash + R"(","open_error":"password"})" + "\n",
                  .ending = {.exit_code = 0}};
    }
    if (argv[0] == "page") return Play{.out = answers(2, 2), .ending = {.exit_code = 0}};
    if (argv[3] == "3-3") return Play{.ending = {.exit_code = 1}};
    const std::uint32_t page = static_cast<std::uint32_t>(std::stoul(argv[3]));
    return Play{.out = answers(page, page) + closing(1, 3), .ending = {.exit_code = 0}};
  });
  document_->bytes = std::make_shared<const Bytes>(Bytes{'%', 'P', 'D', 'F'});
  // 1500 by 750 millipoints fitted into 2 by 1 is the scripted answer's 2 by 1.
  const WorkerOptions options{.scale = {.fit_width = 2, .fit_height = 1},
                              .password_line = std::make_shared<const Secret>("pw", "\n")};
  std::map<std::uint32_t, Status> statuses;
  std::map<std::uint32_t, std::string> messages;
  const CallStop stop(state_, {});
  (void)render_range(state_, document_, 1, 3, {.isolation = Isolation::Page}, options, stop, [&](PageResult&& r) {
    const std::uint32_t page = r.has_value() ? r->page : r.error().page;
    statuses[page] = r.has_value() ? Status::Ok : r.error().status;
    if (!r.has_value()) messages[page] = r.error().message;
  });
  EXPECT_EQ(statuses, (std::map<std::uint32_t, Status>{
                          {1, Status::Ok}, {2, Status::Ok}, {3, Status::PasswordRequired}}));
  EXPECT_EQ(messages[3], "the password is wrong");
  EXPECT_EQ(given("engine"), (std::vector<std::string>{"1-1", "2-2", "3-3"}));
  EXPECT_TRUE(given("page").empty());
  const auto jobs = loop_->jobs();
  const auto inputs = loop_->inputs();
  ASSERT_EQ(jobs.size(), 4u);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(jobs[i][0]);
    const std::vector<std::string> options_given(jobs[i].begin() + 4, jobs[i].end());
    EXPECT_EQ(options_given, (std::vector<std::string>{"--fit=2x1", "--password-on-stdin"}));
    EXPECT_EQ(inputs[i], "pw\n%PDF");
  }

  // Without them, a single page goes to the page worker, with nothing before the document.
  statuses.clear();
  (void)render_range(state_, document_, 2, 2, {.isolation = Isolation::Document}, WorkerOptions{}, stop, [&](PageResult&& r) {
    statuses[r.has_value() ? r->page : r.error().page] = r.has_value() ? Status::Ok : r.error().status;
  });
  EXPECT_EQ(statuses, (std::map<std::uint32_t, Status>{{2, Status::Ok}}));
  EXPECT_EQ(loop_->jobs().back(), (std::vector<std::string>{"page", "pdfium", kHash, "2"}));
  EXPECT_EQ(loop_->inputs().back(), "%PDF");
}

// The order workers go to jobs: a cause asked first, then single pages,
// then ranges' jobs, each in the order they came; an engine of one call gives
// way to another call's job, not to its own call's, nor to another engine.
TEST(JobQueue, SinglePagesBeforeRangesAndWhomAnEngineGivesWayTo) {
  JobQueue queue;
  std::uint64_t sequence = 0;
  const auto push = [&](std::uint64_t call, bool first, bool single, bool yields) {
    queue.push(Waiting{.sequence = sequence++,
                       .first = first,
                       .job = ChildJob{.call = call, .single_page = single, .yields = yields}});
  };
  push(1, false, false, true);   // 0: a range's engine
  push(1, false, false, true);   // 1: its next share
  EXPECT_FALSE(queue.another_call_waits(1));
  push(2, false, false, true);   // 2: another range's engine
  EXPECT_FALSE(queue.another_call_waits(1));
  push(3, false, true, false);   // 3: a single page
  EXPECT_TRUE(queue.another_call_waits(1));
  EXPECT_FALSE(queue.another_call_waits(3));
  push(1, true, false, false);   // 4: a cause asked by the first range
  push(4, false, true, false);   // 5: another single page
  std::vector<std::uint64_t> order;
  while (!queue.empty()) order.push_back(queue.pop().sequence);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{4, 3, 5, 0, 1, 2}));
}

// An engine that gave its worker away at a page's end: a new engine takes
// the rest of its share, and no page is lost or counted twice.
TEST_F(PageRun, AnEngineThatGaveWayIsFollowedByANewOne) {
  open(1, [](const std::vector<std::string>& argv) {
    if (argv[3] == "1-4") return Play{.out = answers(1, 2), .ending = {.signal = SIGKILL, .yielded = true}};
    return Play{.out = answers(3, 4) + closing(2, 4), .ending = {.exit_code = 0}};
  });
  EXPECT_EQ(engines(1, 4), (std::map<std::uint32_t, Status>{
                               {1, Status::Ok}, {2, Status::Ok}, {3, Status::Ok}, {4, Status::Ok}}));
  EXPECT_EQ(given("engine"), (std::vector<std::string>{"1-4", "3-4"}));
}

}  // namespace
}  // namespace quillmark::client
