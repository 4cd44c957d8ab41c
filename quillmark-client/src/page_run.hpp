// One call's pages on the calling thread, whatever runs them: what is still
// owed to the caller, the delivery, the stop, and the one question to the
// pdf-worker at a time (other failed pages wait for its answer, which serves
// them all when the document does not open). render_page, page-worker
// ranges and engine ranges all run through it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "child_loop.hpp"
#include "facts_line.hpp"
#include "quillmark/client/client.hpp"
#include "worker_options.hpp"

namespace quillmark::client {

struct RendererState;
struct DocumentState;
class CallStop;

// What a call hears from the loop, as it happens.
struct JobEnded {
  std::size_t job = 0;  // the page of a page worker, the share of an engine
  ChildOutcome outcome;
};
struct FrameCounted {  // an engine's frame, checked
  std::size_t share = 0;
  std::uint32_t page = 0;
  std::optional<RenderedPage> rendered;  // or
  PageRefusal refusal;
};
struct CauseAnswered {  // the pdf-worker's answer about a failed page
  ChildOutcome outcome;
};
using Event = std::variant<JobEnded, FrameCounted, CauseAnswered>;

// Where a call's jobs report back, from the loop's thread.
class Mailbox {
 public:
  void post(Event event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    ready_.notify_one();
  }
  Event take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !events_.empty(); });
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Event> events_;
};

// A job that failed in a way only the pdf-worker can explain: status 1 of a
// page worker, or of an engine before any frame.
struct Unexplained {
  std::uint32_t page = 0;  // the page to ask about
  std::string worker_stderr;
  std::function<void(const Failure&)> apply;  // to that page, or to the rest of a share
};

// Where a call's pages go, each handed over to be kept or dropped.
using PageSink = std::function<void(PageResult&&)>;

class PageRun {
 public:
  PageRun(RendererState& renderer, DocumentState& document, WorkerOptions options, std::uint64_t pages,
          const CallStop& stop, const PageSink& on_page);

  RendererState& renderer() const { return renderer_; }
  DocumentState& document() const { return document_; }
  const WorkerOptions& options() const { return options_; }
  const CallStop& stop() const { return stop_; }
  const std::shared_ptr<Mailbox>& mailbox() const { return mailbox_; }

  // Hands `job` to the loop, its ending to come as JobEnded{job_index};
  // false when the call is stopped.
  [[nodiscard]] bool submit(ChildJob job, std::size_t job_index);
  void deliver(PageResult result);
  void fail(Failure failure) { deliver(PageResult(std::unexpect, std::move(failure))); }
  // Its cause known already, asked now, or waiting for the answer asked.
  void explain(Unexplained unexplained);
  void cause_answered(const ChildOutcome& facts);

  [[nodiscard]] Event next() { return mailbox_->take(); }
  [[nodiscard]] std::uint64_t outstanding() const { return outstanding_; }
  [[nodiscard]] bool asking() const { return asking_.has_value(); }
  // Cancelled when a page was, or a token of the call stopped it.
  [[nodiscard]] std::expected<void, Failure> result() const;

 private:
  RendererState& renderer_;
  DocumentState& document_;
  WorkerOptions options_;
  const CallStop& stop_;
  const PageSink& on_page_;
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  std::uint64_t outstanding_;
  bool cancelled_ = false;
  std::optional<Unexplained> asking_;
  std::vector<Unexplained> held_;  // failed while a cause was asked
};

}  // namespace quillmark::client
