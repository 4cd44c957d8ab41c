// What a renderer and a document hold, and how a call hears from the loop:
// shared by the files of the calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "answer_check.hpp"
#include "child_loop.hpp"
#include "facts_line.hpp"
#include "quillmark/client/client.hpp"
#include "quillmark/contract/pdf_worker_contract.hpp"
#include "worker_failure.hpp"

namespace quillmark::client {

inline Failure make_failure(Status status, std::string message) {
  return Failure{.status = status, .message = std::move(message)};
}

struct DocumentState {
  std::string source_hash;
  std::uint64_t size = 0;
  std::shared_ptr<const Bytes> bytes;  // written to each worker; none when
  std::string path;                    // each worker opens this regular file itself

  std::mutex mutex;  // guards what the pdf-worker told
  std::optional<Failure> open_failure;  // asked once: the document does not open
  std::optional<std::uint32_t> page_count;
};

// What a call hears from the loop: a job that ended, or a page framed by a
// worker still running. `tag` tells the call's jobs apart.
struct Note {
  std::uint64_t tag = 0;
  ChildOutcome ended;               // when `page` is empty
  std::optional<PageResult> page;   // a frame that counted
};

// Where a call's jobs report back, from the loop's thread.
class Mailbox {
 public:
  void post(std::uint64_t tag, ChildOutcome outcome) { post(Note{.tag = tag, .ended = std::move(outcome)}); }
  void post(Note note) {
    {
      std::lock_guard lock(mutex_);
      notes_.push_back(std::move(note));
    }
    ready_.notify_one();
  }
  Note take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !notes_.empty(); });
    Note note = std::move(notes_.front());
    notes_.pop_front();
    return note;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Note> notes_;
};

constexpr std::uint64_t kFactsTag = std::uint64_t{1} << 32;

// What became of a page worker's job before any cause is asked for.
struct PageEnding {
  std::optional<PageResult> result;  // none: status 1, the cause is to be asked
};

// What a renderer holds, shared by the calls' files.
struct RendererState {
  Config config;  // the defaults filled in
  std::vector<std::string> environment;
  std::string crash_folder;
  ChildLimits limits;
  std::atomic<std::uint64_t> cancels{0};
  // Held across a cancel and across a submit that must not miss one.
  std::mutex cancel_mutex;
  std::unique_ptr<ChildLoop> loop;

  [[nodiscard]] EndingContext ending_context() const {
    return {.time_limit_ms = config.time_limit_ms(), .crash_folder = crash_folder};
  }

  ChildJob job_for(const DocumentState& document, std::vector<std::string> argv, std::size_t output_limit) const {
    return ChildJob{.argv = std::move(argv),
                    .environment = environment,
                    .input = document.bytes,
                    .input_path = document.path,
                    .output_limit = output_limit,
                    .time_limit = std::chrono::milliseconds(config.time_limit_ms()),
                    .limits = limits};
  }

  ChildJob page_job(const DocumentState& document, std::uint32_t page) const {
    ChildJob job = job_for(document,
                           {config.page_worker(), config.pdfium(), config.pdfium_digest(), std::to_string(page)},
                           contract::kLongestAnswer);
    job.page_answer = true;
    return job;
  }

  ChildJob facts_job(const DocumentState& document, std::optional<std::uint32_t> page) const {
    std::vector<std::string> argv = {config.pdf_worker(), config.pdfium(), config.pdfium_digest()};
    if (page.has_value()) argv.push_back(std::to_string(*page));
    return job_for(document, std::move(argv), contract::longest_facts_line(page.has_value() ? 1 : 0) + 1);
  }

  void submit(ChildJob job, const std::shared_ptr<Mailbox>& mailbox, std::uint64_t tag) const {
    loop->submit(std::move(job), [mailbox, tag](ChildOutcome outcome) { mailbox->post(tag, std::move(outcome)); });
  }
  // Submits the job only if no cancel came since the call read `cancels_seen`:
  // a job submitted just after a cancel would escape it.
  [[nodiscard]] bool submit_unless_cancelled(ChildJob job, const std::shared_ptr<Mailbox>& mailbox, std::uint64_t tag,
                                             std::uint64_t cancels_seen) {
    std::lock_guard lock(cancel_mutex);
    if (cancels.load() != cancels_seen) return false;
    submit(std::move(job), mailbox, tag);
    return true;
  }
  void cancel() {
    std::lock_guard lock(cancel_mutex);
    cancels.fetch_add(1);
    loop->cancel_all();
  }
  // A cause query finishes a call under way: it goes ahead of waiting pages.
  void ask_cause(const DocumentState& document, std::uint32_t page, const std::shared_ptr<Mailbox>& mailbox) const {
    loop->submit_first(facts_job(document, page), [mailbox, page](ChildOutcome outcome) {
      mailbox->post(kFactsTag | page, std::move(outcome));
    });
  }

  PageEnding page_ending(const DocumentState& document, std::uint32_t page, const ChildOutcome& outcome) const {
    const bool clean = !outcome.cancelled && !outcome.timed_out && !outcome.too_much_output &&
                       outcome.start_error.empty() && outcome.exit_code.has_value();
    if (clean && *outcome.exit_code == contract::kSuccess) {
      const auto answer = check_page_answer(outcome.out, document.source_hash, page);
      if (!answer.has_value()) {
        Failure f{.status = Status::BadAnswer,
                  .page = page,
                  .message = "status 0 but unusable output: " + answer.error(),
                  .worker_stderr = outcome.err};
        return {PageResult(std::unexpect, std::move(f))};
      }
      return {PageResult(RenderedPage{.page = page,
                                      .header = std::string(answer->header),
                                      .source_hash = document.source_hash,
                                      .geometry = answer->geometry,
                                      .png = std::string(answer->png)})};
    }
    if (clean && *outcome.exit_code == contract::kJobFailed) return {};
    Failure f = failure_for_ending(outcome, ending_context());
    f.page = page;
    return {PageResult(std::unexpect, std::move(f))};
  }

  // The cause of a page's status 1, once the pdf-worker has answered about it.
  Failure cause_from_facts(DocumentState& document, std::uint32_t page, const ChildOutcome& page_outcome,
                           const ChildOutcome& facts_outcome) const {
    Failure f{.status = Status::RenderFailed, .page = page, .worker_stderr = page_outcome.err};
    const bool clean = !facts_outcome.cancelled && !facts_outcome.timed_out && !facts_outcome.too_much_output &&
                       facts_outcome.start_error.empty() && facts_outcome.exit_code == contract::kSuccess;
    if (facts_outcome.cancelled) {
      f.status = Status::Cancelled;
      f.message = "cancelled";
      return f;
    }
    if (!clean) {
      f.message = "worker exited with status 1 (the job failed); the pdf-worker gave no cause: " +
                  failure_for_ending(facts_outcome, ending_context()).message;
      return f;
    }
    const auto facts = read_facts_line(facts_outcome.out, document.source_hash, AskedPages{page, page});
    if (!facts.has_value()) {
      f.message = "worker exited with status 1 (the job failed); the pdf-worker's answer is unusable: " + facts.error();
      return f;
    }
    if (facts->open_error.has_value()) {
      Failure opened = open_failure(*facts->open_error);
      remember_open_failure(document, opened);
      opened.page = page;
      opened.worker_stderr = page_outcome.err;
      return opened;
    }
    {
      std::lock_guard lock(document.mutex);
      document.page_count = facts->page_count;
    }
    const PageFact& fact = facts->pages.front();
    if (fact.out_of_range) {
      f.status = Status::PageOutOfRange;
      f.message = "past the end of the document (" + std::to_string(*facts->page_count) +
                  (*facts->page_count == 1 ? " page)" : " pages)");
    } else if (fact.refusal == contract::Refusal::PixelLimit) {
      f.status = Status::PixelLimit;
      f.pixel_width = fact.pixel_width;
      f.pixel_height = fact.pixel_height;
      f.message = "over the pixel limit (" + with_thousands(std::uint64_t{fact.pixel_width} * fact.pixel_height) +
                  " pixels)";
    } else if (fact.refusal.has_value()) {
      f.status = Status::UnsupportedPage;
      f.refusal = std::string(contract::refusal_text(*fact.refusal));
      f.message = "the worker refuses the page: " + f.refusal;
    } else {
      f.message = "worker exited with status 1 (the job failed), though the page's geometry is sound";
    }
    return f;
  }

  static Failure open_failure(contract::OpenError error) {
    switch (error) {
      case contract::OpenError::Password: return make_failure(Status::PasswordRequired, "needs a password");
      case contract::OpenError::Format: return make_failure(Status::NotAPdf, "not a PDF");
      case contract::OpenError::File: return make_failure(Status::Damaged, "damaged: PDFium cannot read it");
      case contract::OpenError::Security:
        return make_failure(Status::Damaged, "damaged: its encryption is of a kind PDFium does not support");
      case contract::OpenError::Unknown: break;
    }
    return make_failure(Status::Damaged, "damaged: PDFium cannot open it");
  }

  static void remember_open_failure(DocumentState& document, const Failure& f) {
    std::lock_guard lock(document.mutex);
    document.open_failure = f;
  }

  static std::optional<Failure> known_open_failure(DocumentState& document) {
    std::lock_guard lock(document.mutex);
    return document.open_failure;
  }
};


// render_pages through engine workers, each taking a share of the range.
[[nodiscard]] std::expected<void, Failure> render_pages_through_engines(
    RendererState& renderer, const std::shared_ptr<DocumentState>& document, std::uint32_t first, std::uint32_t last,
    const std::function<void(const PageResult&)>& on_page);

}  // namespace quillmark::client
