// What a renderer and a document hold, and how a call hears from the loop:
// shared by the files of the calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "answer_check.hpp"
#include "child_loop.hpp"
#include "facts_line.hpp"
#include "failures.hpp"
#include "page_buffers.hpp"
#include "page_run.hpp"
#include "quillmark/client/client.hpp"
#include "quillmark/contract/engine_worker_contract.hpp"
#include "quillmark/contract/pdf_worker_contract.hpp"
#include "worker_options.hpp"

namespace quillmark::client {

struct DocumentState {
  std::string source_hash;
  std::shared_ptr<const Bytes> bytes;  // exactly what was hashed, written to each worker

  std::mutex mutex;  // guards what follows
  std::shared_ptr<const Secret> password_line;  // the password and its "\n"; none without one
  std::uint64_t password_version = 0;           // changes with the password
  std::optional<Failure> open_failure;  // asked once per password: the document does not open
  std::optional<std::uint32_t> page_count;

  // What a call's workers are given: `scale`, and the password as it stands.
  WorkerOptions worker_options(const contract::PixelScale& scale) {
    std::lock_guard lock(mutex);
    return WorkerOptions{.scale = scale, .password_line = password_line, .password_version = password_version};
  }
  // What the pdf-worker said of opening the document, kept only while the
  // password it was given is still the document's.
  void opened_as(const WorkerOptions& options, const std::optional<Failure>& failure,
                 std::optional<std::uint32_t> count) {
    std::lock_guard lock(mutex);
    if (options.password_version != password_version) return;
    if (failure.has_value()) open_failure = failure;
    if (count.has_value()) page_count = count;
  }
};

// The library's own way into a Document.
struct DocumentAccess {
  static Document make(std::shared_ptr<DocumentState> state) { return Document(std::move(state)); }
  static DocumentState& state(const Document& document) { return *document.state_; }
  static const std::shared_ptr<DocumentState>& shared(const Document& document) { return document.state_; }
};


struct CancelToken::State {
  std::mutex mutex;  // guards what follows; held while listeners run
  bool cancelled = false;
  std::uint64_t next_listener = 0;
  std::map<std::uint64_t, std::function<void()>> listeners;  // the calls given this token, in progress
};

struct CancelAccess {
  static const std::shared_ptr<CancelToken::State>& state(const CancelToken& token) { return token.state_; }
};

struct RendererState;

// What stops one call: a cancel of the whole renderer since the call began,
// or one of the call's own tokens. Lives on the calling thread for the call.
class CallStop {
 public:
  CallStop(RendererState& renderer, const std::vector<CancelToken>& tokens);
  ~CallStop();
  CallStop(const CallStop&) = delete;
  CallStop& operator=(const CallStop&) = delete;

  [[nodiscard]] bool stopped() const;
  // The flag the call's jobs carry: set by a token, never by the renderer's
  // cancel, which ends every job by itself.
  [[nodiscard]] std::shared_ptr<const std::atomic<bool>> flag() const { return flag_; }
  // Tells this call's jobs from other calls'.
  [[nodiscard]] std::uint64_t id() const { return id_; }

 private:
  static std::uint64_t next_id() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
  }
  std::uint64_t id_ = next_id();
  RendererState& renderer_;
  std::uint64_t cancels_seen_;
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::pair<std::shared_ptr<CancelToken::State>, std::uint64_t>> listening_;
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
  std::unique_ptr<JobLoop> loop;
  // Pages let go through the C face leave their PNG's room here; pages'
  // PNGs are read into it.
  std::shared_ptr<PageBuffers> page_buffers;

  [[nodiscard]] std::function<std::string(std::size_t)> body_buffer() const {
    return [buffers = page_buffers](std::size_t size) { return buffers->take(size); };
  }

  [[nodiscard]] EndingContext ending_context() const {
    return {.time_limit_ms = config.time_limit_ms(), .crash_folder = crash_folder};
  }

  ChildJob job_for(const DocumentState& document, std::vector<std::string> argv, std::size_t output_limit) const {
    return ChildJob{.argv = std::move(argv),
                    .environment = environment,
                    .input = document.bytes,
                    .output_limit = output_limit,
                    .time_limit = std::chrono::milliseconds(config.time_limit_ms()),
                    .limits = limits};
  }

  ChildJob page_job(const DocumentState& document, std::uint32_t page) const {
    ChildJob job = job_for(document,
                           {config.page_worker(), config.pdfium(), config.pdfium_digest(), std::to_string(page)},
                           contract::kLongestAnswer);
    job.split = page_answer_split;
    job.body_buffer = body_buffer();
    return job;
  }

  ChildJob facts_job(const DocumentState& document, std::optional<std::uint32_t> page,
                     const WorkerOptions& options) const {
    std::vector<std::string> argv = {config.pdf_worker(), config.pdfium(), config.pdfium_digest()};
    if (page.has_value()) argv.push_back(std::to_string(*page));
    for (std::string& option : options.arguments()) argv.push_back(std::move(option));
    ChildJob job = job_for(document, std::move(argv), contract::longest_facts_line(page.has_value() ? 1 : 0) + 1);
    job.input_head = options.password_line;
    return job;
  }

  ChildJob engine_job(const DocumentState& document, std::uint64_t first, std::uint64_t last, std::uint32_t every,
                      const WorkerOptions& options) const {
    std::vector<std::string> argv = {config.engine_worker(), config.pdfium(), config.pdfium_digest(),
                                     std::to_string(first) + "-" + std::to_string(last)};
    if (auto every_argument = contract::every_argument(every)) argv.push_back(std::move(*every_argument));
    for (std::string& option : options.arguments()) argv.push_back(std::move(option));
    ChildJob job =
        job_for(document, std::move(argv), contract::kLongestAnswer + contract::kLongestClosingLine + 2);
    job.input_head = options.password_line;
    return job;
  }

  using OnEnd = std::function<void(ChildOutcome)>;
  void submit(ChildJob job, OnEnd on_end) const { loop->submit(std::move(job), std::move(on_end)); }
  // Submits the job only if the call is not stopped: a job submitted just
  // after a cancel of the renderer would escape it. One stopped later, by a
  // token of the call's, ends by its flag.
  [[nodiscard]] bool submit_unless_stopped(ChildJob job, const CallStop& stop, OnEnd on_end) {
    std::lock_guard lock(cancel_mutex);
    if (stop.stopped()) return false;
    job.stop = stop.flag();
    job.call = stop.id();
    submit(std::move(job), std::move(on_end));
    return true;
  }
  void cancel() {
    std::lock_guard lock(cancel_mutex);
    cancels.fetch_add(1);
    loop->cancel_all();
  }
  // A cause query finishes a call under way: it goes ahead of waiting pages.
  void ask_cause(const DocumentState& document, std::uint32_t page, const WorkerOptions& options,
                 const CallStop& stop, OnEnd on_end) const {
    ChildJob job = facts_job(document, page, options);
    job.stop = stop.flag();
    job.call = stop.id();
    loop->submit_first(std::move(job), std::move(on_end));
  }

  PageEnding page_ending(const DocumentState& document, std::uint32_t page, ChildOutcome& outcome) const {
    return client::page_ending(outcome, document.source_hash, page, ending_context());
  }

  // The cause of a page's status 1 once the pdf-worker has answered about
  // it, with the page worker's standard error; what it says of the document
  // is kept with the document.
  Failure cause_from_facts(DocumentState& document, std::uint32_t page, const std::string& worker_stderr,
                           const ChildOutcome& facts_outcome, const WorkerOptions& options) const {
    Cause cause = client::cause_from_facts(facts_outcome, document.source_hash, page, ending_context(), options);
    document.opened_as(options, cause.document_does_not_open ? std::optional(cause.failure) : std::nullopt,
                       cause.page_count);
    cause.failure.worker_stderr = worker_stderr;
    return std::move(cause.failure);
  }

  // The document's open failure for `page` when the pdf-worker has already
  // said that it does not open with the password of `options`.
  static std::optional<Failure> known_open_failure(DocumentState& document, std::uint32_t page,
                                                   const std::string& worker_stderr, const WorkerOptions& options) {
    std::lock_guard lock(document.mutex);
    if (!document.open_failure.has_value() || document.password_version != options.password_version) {
      return std::nullopt;
    }
    Failure f = *document.open_failure;
    f.page = page;
    f.worker_stderr = worker_stderr;
    return f;
  }
};

// The library's own way into a Renderer.
struct RendererAccess {
  static RendererState& state(const Renderer& renderer) { return *renderer.state_; }
};


inline CallStop::CallStop(RendererState& renderer, const std::vector<CancelToken>& tokens)
    : renderer_(renderer), cancels_seen_(renderer.cancels.load()) {
  for (const CancelToken& token : tokens) {
    const auto& state = CancelAccess::state(token);
    std::lock_guard lock(state->mutex);
    if (state->cancelled) flag_->store(true);
    const std::uint64_t id = state->next_listener++;
    state->listeners.emplace(id, [flag = flag_, loop = renderer.loop.get()] {
      flag->store(true);
      loop->wake();
    });
    listening_.emplace_back(state, id);
  }
}

inline CallStop::~CallStop() {
  for (auto& [state, id] : listening_) {
    std::lock_guard lock(state->mutex);
    state->listeners.erase(id);
  }
}

inline bool CallStop::stopped() const { return flag_->load() || renderer_.cancels.load() != cancels_seen_; }

// How a range is to be run: its isolation, and whether the caller takes the
// pages in order.
struct RangeWay {
  Isolation isolation = Isolation::Default;
  bool in_page_order = false;  // engines kept near each other (RenderOptions)
};

// Pages first to last through the workers that can draw them as `options`
// ask: a page worker per page at 96 dpi without a password when the range is
// one page or isolation is per page; engine workers otherwise, each taking a
// share of the range (a page each for isolation per page).
[[nodiscard]] std::expected<void, Failure> render_range(RendererState& renderer,
                                                        const std::shared_ptr<DocumentState>& document,
                                                        std::uint32_t first, std::uint32_t last, const RangeWay& way,
                                                        const WorkerOptions& options, const CallStop& stop,
                                                        const PageSink& on_page);

// A range through page workers, a process per page; `options` must be
// what a page worker draws.
[[nodiscard]] std::expected<void, Failure> render_pages_through_page_workers(
    RendererState& renderer, DocumentState& document, std::uint32_t first, std::uint32_t last,
    const WorkerOptions& options, const CallStop& stop, const PageSink& on_page);

// A range through engine workers, each taking a share of at most
// `longest_share` pages, kept near each other when `in_page_order`.
[[nodiscard]] std::expected<void, Failure> render_pages_through_engines(
    RendererState& renderer, const std::shared_ptr<DocumentState>& document, std::uint32_t first, std::uint32_t last,
    const WorkerOptions& options, std::uint64_t longest_share, bool in_page_order, const CallStop& stop,
    const PageSink& on_page);

}  // namespace quillmark::client
