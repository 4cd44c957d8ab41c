/*
 * Runs the bookkeeping of one call on its calling thread. Jobs report from the loop's thread
 * through a mailbox that each callback holds by shared pointer, and a page leaves through deliver,
 * which counts it off. A failure without a known cause goes to explain, which keeps one question
 * open at a time and holds the rest. cause_answered settles the page asked about, then sends the
 * held ones through explain again.
 */
#include "page_run.hpp"

#include "failures.hpp"
#include "renderer_state.hpp"

namespace quillmark::client {

PageRun::PageRun(RendererState& renderer, DocumentState& document, WorkerOptions options, std::uint64_t pages,
                 const CallStop& stop, const PageSink& on_page)
    : renderer_(renderer),
      document_(document),
      options_(std::move(options)),
      stop_(stop),
      on_page_(on_page),
      outstanding_(pages) {}

bool PageRun::submit(ChildJob job, std::size_t job_index) {
  return renderer_.submit_unless_stopped(std::move(job), stop_, [mailbox = mailbox_, job_index](ChildOutcome outcome) {
    mailbox->post(JobEnded{.job = job_index, .outcome = std::move(outcome)});
  });
}

void PageRun::deliver(PageResult result) {
  if (!result.has_value() && result.error().status == Status::Cancelled) cancelled_ = true;
  on_page_(std::move(result));
  --outstanding_;
}

void PageRun::explain(Unexplained unexplained) {
  if (auto known = RendererState::known_open_failure(document_, unexplained.page, unexplained.worker_stderr,
                                                     options_)) {
    unexplained.apply(*known);
  } else if (stop_.stopped()) {
    unexplained.apply(cancelled_failure(unexplained.page));
  } else if (asking_.has_value()) {
    held_.push_back(std::move(unexplained));
  } else {
    renderer_.ask_cause(document_, unexplained.page, options_, stop_, [mailbox = mailbox_](ChildOutcome outcome) {
      mailbox->post(CauseAnswered{std::move(outcome)});
    });
    // Set after asking without a race: the answer stays in the mailbox until this thread takes it.
    asking_ = std::move(unexplained);
  }
}

void PageRun::cause_answered(const ChildOutcome& facts) {
  const Unexplained asked = std::move(*asking_);
  // Cleared before the held ones are retried, or explain would only hold them again.
  asking_.reset();
  asked.apply(renderer_.cause_from_facts(document_, asked.page, asked.worker_stderr, facts, options_));
  // Moved out first because explain may refill held_: of three held pages, the first may ask and
  // the other two wait again.
  auto waiting = std::move(held_);
  held_.clear();
  for (Unexplained& held : waiting) explain(std::move(held));
}

std::expected<void, Failure> PageRun::result() const {
  if (cancelled_ || stop_.flag()->load()) return std::unexpected(cancelled_failure());
  return {};
}

}  // namespace quillmark::client
