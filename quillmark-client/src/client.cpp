// The C++ face: configuration, documents, and the calls, each a short
// sequence of jobs handed to the one child loop.
#include "quillmark/client/client.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "answer_check.hpp"
#include "renderer_state.hpp"
#include "child_loop.hpp"
#include "facts_line.hpp"
#include "install_layout.hpp"
#include "quillmark/contract/pdf_worker_contract.hpp"
#include "quillmark/core/digest.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/core/utf8.hpp"
#include "system_failure.hpp"
#include "failures.hpp"

namespace quillmark::client {

namespace {

// Indexed by the numeric value of Status, so the order must follow the enum. A missing name would
// still compile and leave an empty text at the end.
constexpr std::array<std::string_view, kStatusCount> kStatusNames = {
    "QM_OK",           "QM_INVALID_ARGUMENT",  "QM_SOURCE_TOO_LARGE", "QM_LIBRARY_CHANGED", "QM_PASSWORD_REQUIRED",
    "QM_NOT_A_PDF",    "QM_DAMAGED",           "QM_PAGE_OUT_OF_RANGE", "QM_PIXEL_LIMIT",    "QM_UNSUPPORTED_PAGE",
    "QM_RENDER_FAILED", "QM_TIMED_OUT",        "QM_OUT_OF_MEMORY",    "QM_CRASHED",         "QM_INTERNAL_FAILURE",
    "QM_BAD_ANSWER",   "QM_CANCELLED",         "QM_CANNOT_START_WORKER",
    "QM_FORMAT_NOT_BUILT", "QM_WRITE_FAILED"};

// A worker writes no regular file but its crash report and install id.
constexpr std::uint64_t kWorkerFileLimit = 8ull << 20;
// The most the buffers of pages let go may hold while a renderer keeps them.
constexpr std::size_t kKeptPageBuffers = 64ull << 20;
// That is 31,536,000,000, more than 32 bits hold, hence the ull on the first factor.
constexpr std::uint64_t kLongestTimeLimitMs = 365ull * 24 * 3600 * 1000;  // a year

Failure failure(Status status, std::string message) { return Failure{.status = status, .message = std::move(message)}; }

// One spelling only: Renderer::open compares digests as plain text, so uppercase digits would
// never match a lowercase digest of the same file.
bool is_digest_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The home is kept apart from the entries because the crash folder is derived from it.
struct WorkerEnvironment {
  std::vector<std::string> entries;
  std::string home;
};

// HOME only, unless the caller names more: the application's environment
// may hold secrets that a taken-over worker could paint into a page.
std::expected<WorkerEnvironment, Failure> worker_environment(const Config& config) {
  // Two passes: the first checks every entry and settles HOME, the second copies the rest in the
  // caller's order.
  WorkerEnvironment environment;
  if (const char* own = std::getenv("HOME"); own != nullptr) environment.home = own;
  for (const std::string& entry : config.environment()) {
    // "A=" passes as an empty value; "A" and "=x" are refused.
    if (entry.find('=') == std::string::npos || entry.starts_with('=')) {
      return std::unexpected(failure(Status::InvalidArgument, "an environment entry is not NAME=value"));
    }
    // The last HOME entry wins over earlier ones and over the application's own; substr(5) skips
    // "HOME=".
    if (entry.starts_with("HOME=")) environment.home = entry.substr(5);
  }
  // HOME is written once, first, however often the caller named it. An entry "HOME=" with nothing
  // after it leaves the worker without a HOME.
  if (!environment.home.empty()) environment.entries.push_back("HOME=" + environment.home);
  for (const std::string& entry : config.environment()) {
    if (!entry.starts_with("HOME=")) environment.entries.push_back(entry);
  }
  return environment;
}

// One per core unless asked; each worker alive takes four descriptors of
// ours, so stay well within the limit.
unsigned worker_count(unsigned asked) {
  // hardware_concurrency may answer 0 when it cannot tell, so at least one worker is assumed.
  unsigned workers = asked != 0 ? asked : std::max(1u, std::thread::hardware_concurrency());
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    // Sixty-four descriptors are left to the application: a limit of 256 leaves room for (256 -
    // 64) / 4 = 48 workers. At 64 or below the unsigned subtraction would wrap, so the room is 1.
    const rlim_t room = files.rlim_cur > 64 ? (files.rlim_cur - 64) / 4 : 1;
    // A limit of 66 gives a room of 0, which the clamp raises to one worker.
    workers = static_cast<unsigned>(std::clamp<rlim_t>(std::min<rlim_t>(workers, room), 1, 4096));
  }
  return workers;
}

std::expected<Document, Failure> too_large() {
  return std::unexpected(failure(Status::SourceTooLarge, "the document is larger than the 64 MiB a worker accepts"));
}

}  // namespace

// A value outside the table, such as one cast from a number, gets a fixed text instead of a read
// past the end.
std::string_view status_name(Status status) noexcept {
  const auto index = static_cast<std::size_t>(status);
  return index < kStatusNames.size() ? kStatusNames[index] : std::string_view("QM_UNKNOWN_STATUS");
}

// Refusal 0 has no text, so the texts start at refusal 1 and the index is shifted by one: refusal
// 1 reads entry 0.
std::string_view refusal_text(Refusal refusal) noexcept {
  const auto index = static_cast<std::size_t>(refusal);
  if (index == 0 || index > contract::kRefusalTexts.size()) return {};
  return contract::kRefusalTexts[index - 1];
}

// Makes text fit to show on a terminal: control characters and broken UTF-8 become \x escapes,
// byte by byte, and everything else passes unchanged. ESC followed by [ comes out as \x1b[, and a
// newline as \x0a. A backslash in the input is not escaped, so the result cannot be turned back
// into the original for certain.
std::string printable_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Sequence sequence = utf8_sequence_at(text, at);
    const char32_t code = sequence.code_point;
    // C0, DEL and C1 (U+0080 to U+009F, which a terminal may take as ESC [
    // and the like), and bytes that are not UTF-8, which a terminal in an
    // 8-bit mode reads as C1.
    const bool control = !sequence.valid || code < 0x20 || (code >= 0x7F && code <= 0x9F);
    if (control) {
      // Every byte of the sequence is escaped, not the code point: U+0085, stored as C2 85, is
      // shown as \xc2\x85.
      for (std::size_t k = 0; k < sequence.length; ++k) {
        const auto byte = static_cast<unsigned char>(text[at + k]);
        shown += "\\x";
        shown += kHex[byte >> 4];
        shown += kHex[byte & 15];
      }
    } else {
      shown.append(text.substr(at, sequence.length));
    }
    // The loop advances only by this length, so it relies on a sequence being at least one byte
    // long, broken ones included.
    at += sequence.length;
  }
  return shown;
}

// The time limit starts at two minutes; the built-in memory limit is in MiB, and the shift by 20
// turns it into bytes.
Config::Config()
    : time_limit_ms_(120'000),
      memory_limit_(std::uint64_t{QUILLMARK_CLIENT_DEFAULT_MEMORY_LIMIT_MIB} << 20) {}

// ---- Documents ----------------------------------------------------------


namespace {

// The bytes hashed are the bytes every worker gets, whatever happens to the
// file or the caller's buffer later.
std::expected<Document, Failure> document_from(Bytes bytes) {
  // All three ways to make a document end here, so this check also covers a pipe, whose size
  // nobody knows beforehand, and a file that grew after its size was taken.
  if (bytes.size() > contract::kSourceLimit) return too_large();
  auto state = std::make_shared<DocumentState>();
  // The hash is taken before the move on the next line empties the buffer.
  state->source_hash = digest_text(bytes);
  state->bytes = std::make_shared<const Bytes>(std::move(bytes));
  return std::expected<Document, Failure>(std::in_place, DocumentAccess::make(std::move(state)));
}

}  // namespace

// Reads the whole file at once, so the path is not needed again after this returns.
std::expected<Document, Failure> Document::from_path(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(failure(Status::InvalidArgument, system_failure("open " + path, "open", errno)));
  struct stat info {};
  // Only a regular file's size means anything before reading; with it an oversized file is refused
  // without being read. When fstat fails or it is a pipe, the capped read decides.
  const bool regular = ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode);
  if (regular && static_cast<std::uint64_t>(info.st_size) > contract::kSourceLimit) return too_large();
  FdReader reader(std::move(fd));
  auto bytes = read_capped(reader, contract::kSourceReadCap);
  if (!bytes.has_value()) {
    return std::unexpected(failure(Status::InvalidArgument, system_failure("read " + path, "read", bytes.error())));
  }
  return document_from(std::move(*bytes));
}

// Reads from a duplicate, so the caller's descriptor stays open and remains the caller's to close.
// The two share one file offset, however, so reading through the duplicate moves the original too.
std::expected<Document, Failure> Document::from_fd(int fd) {
  if (fd < 0) return std::unexpected(failure(Status::InvalidArgument, "no descriptor"));
  UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own.valid()) {
    return std::unexpected(failure(Status::InvalidArgument, system_failure("duplicate the descriptor", "fcntl", errno)));
  }
  FdReader reader(std::move(own));
  auto bytes = read_capped(reader, contract::kSourceReadCap);
  if (!bytes.has_value()) {
    return std::unexpected(failure(Status::InvalidArgument, system_failure("read the descriptor", "read", bytes.error())));
  }
  return document_from(std::move(*bytes));
}

// The size is checked before the copy, so an oversized buffer costs no memory. The caller may free
// its bytes once this returns.
std::expected<Document, Failure> Document::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > contract::kSourceLimit) return too_large();
  return document_from(Bytes(bytes.begin(), bytes.end()));
}

const std::string& Document::source_hash() const { return state_->source_hash; }

// Sets, replaces or, with nullopt, drops the password. An empty password is not the same as none:
// it still makes a line, holding just the newline.
std::expected<void, Failure> Document::set_password(std::optional<std::string_view> password) {
  std::shared_ptr<const Secret> line;
  if (password.has_value()) {
    if (password->size() > contract::kLongestPassword) {
      return std::unexpected(failure(Status::InvalidArgument, "the password is longer than 1024 bytes"));
    }
    // The password is stored as one line ended by a newline, so one inside it would end it early.
    // The explicit length 2 keeps the NUL in the search set; a plain literal would stop before it.
    if (password->find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) {
      return std::unexpected(failure(Status::InvalidArgument, "the password holds a newline or a NUL"));
    }
    line = std::make_shared<const Secret>(*password, "\n");
  }
  // The line is built before the lock is taken. The password, its version and the cleared answers
  // change under one lock, so that no one holding it sees the new password beside old answers.
  std::lock_guard lock(state_->mutex);
  state_->password_line = std::move(line);
  // What the workers said of opening it held for the password they had.
  ++state_->password_version;
  state_->open_failure.reset();
  state_->page_count.reset();
  return {};
}

// ---- Renderer -----------------------------------------------------------

Renderer::Renderer(std::unique_ptr<RendererState> state) : state_(std::move(state)) {}
Renderer::Renderer(Renderer&&) noexcept = default;
Renderer& Renderer::operator=(Renderer&&) noexcept = default;
// Defined here, where RendererState is complete, as unique_ptr needs in order to destroy it.
Renderer::~Renderer() = default;

const Config& Renderer::config() const { return state_->config; }

// Settles a copy of the configuration, checks it, and only then starts the child loop, so a bad
// setting is refused before anything runs. The caller's Config is left as it was. The order
// matters: paths first, then the digest, which is checked against the file at the settled path.
std::expected<Renderer, Failure> Renderer::open(const Config& given) {
  Config config = given;
  // The installed layout is looked for only when some path is missing, so a caller that names all
  // four does not depend on it. Paths that were named are kept.
  if (config.page_worker().empty() || config.pdf_worker().empty() || config.engine_worker().empty() ||
      config.pdfium().empty()) {
    const auto layout = installed_layout();
    if (!layout.has_value()) {
      return std::unexpected(failure(Status::InvalidArgument, "the installed layout cannot be found; name every path"));
    }
    if (config.page_worker().empty()) config.set_page_worker(layout->page_worker);
    if (config.pdf_worker().empty()) config.set_pdf_worker(layout->pdf_worker);
    if (config.engine_worker().empty()) config.set_engine_worker(layout->engine_worker);
    // The setter takes path and digest together, so the caller's digest is passed back in to
    // survive the new path.
    if (config.pdfium().empty()) config.set_pdfium(layout->pdfium, config.pdfium_digest());
  }
  // A digest read from a file beside PDFium would pin nothing: the default
  // is the one this library was built with.
  if (config.pdfium_digest().empty()) config.set_pdfium(config.pdfium(), QUILLMARK_CLIENT_DEFAULT_PDFIUM_DIGEST);
  // An empty digest can still arrive here, when the built-in default is empty too; it fails the
  // length test and gets its own message.
  if (!is_digest_text(config.pdfium_digest())) {
    return std::unexpected(failure(Status::InvalidArgument,
                                   config.pdfium_digest().empty()
                                       ? "no PDFium digest: this library was built without one, so name it"
                                       : "the PDFium digest is not 64 lowercase hexadecimal characters"));
  }
  if (config.time_limit_ms() == 0) return std::unexpected(failure(Status::InvalidArgument, "the time limit is 0"));
  // Longer is no limit at all; past it the deadline and the CPU limit, which
  // grows with an engine's share, would overflow.
  config.set_time_limit_ms(std::min(config.time_limit_ms(), kLongestTimeLimitMs));
  // The file's content is hashed each time a renderer is opened, so a replaced PDFium is noticed
  // by the next open.
  const auto digest = file_digest_text(config.pdfium());
  if (!digest.has_value()) {
    return std::unexpected(
        failure(Status::InvalidArgument, system_failure("read PDFium at " + config.pdfium(), "read", digest.error())));
  }
  if (*digest != config.pdfium_digest()) {
    return std::unexpected(failure(Status::LibraryChanged, "PDFium at " + config.pdfium() +
                                                               " is not the pinned build: its digest is " + *digest));
  }

  auto state = std::make_unique<RendererState>();
  // Checked before the loop starts, and its home read before the entries are moved out.
  auto environment = worker_environment(config);
  if (!environment.has_value()) return std::unexpected(environment.error());
  state->crash_folder = crash_folder_for_home(environment->home);
  state->environment = std::move(environment->entries);
  // Milliseconds are rounded up to whole seconds: 1500 gives 2499 / 1000 = 2, and 1 gives 1, so a
  // short limit never becomes 0 seconds. A memory limit of 0 means none is set.
  state->limits = ChildLimits{.cpu_seconds = (config.time_limit_ms() + 999) / 1000,
                              .memory_bytes = config.memory_limit() != 0 ? std::optional(config.memory_limit())
                                                                         : std::nullopt,
                              .file_bytes = kWorkerFileLimit};
  const unsigned workers = worker_count(config.workers());
  // The settled count replaces the one asked for, which may be 0: both ways of rendering size
  // their work by config.workers().
  config.set_workers(workers);
  auto loop = ChildLoop::start(workers);
  if (!loop.has_value()) return std::unexpected(failure(Status::CannotStartWorker, loop.error()));
  state->loop = std::move(*loop);
  // Enough for the pages a caller typically holds while it waits for the
  // next in order; freed with the renderer.
  state->page_buffers = std::make_shared<PageBuffers>(4 * std::size_t{workers} + 4, kKeptPageBuffers);
  // Moved last, since the lines above still read it.
  state->config = std::move(config);
  return Renderer(std::move(state));
}

void Renderer::cancel() { state_->cancel(); }

// Answers from what is already known of the document, be it a count or a failure to open;
// otherwise it runs one facts job and waits for it.
std::expected<std::uint32_t, Failure> Renderer::page_count(const Document& document) {
  DocumentState& doc = DocumentAccess::state(document);
  {
    // The lock is let go before the worker runs, so other threads can use the document meanwhile.
    // Two callers that arrive together may therefore each start a job.
    std::lock_guard lock(doc.mutex);
    if (doc.page_count.has_value()) return *doc.page_count;
    if (doc.open_failure.has_value()) return std::unexpected(*doc.open_failure);
  }
  // One set of options serves the job, the reading of its outcome and the record of it, so all
  // three speak of the same password even if set_password is called during the wait.
  const WorkerOptions options = doc.worker_options({});
  // Shared with the callback, so the mailbox lives as long as either side needs it.
  auto mailbox = std::make_shared<Mailbox>();
  state_->submit(state_->facts_job(doc, std::nullopt, options),
                 [mailbox](ChildOutcome outcome) { mailbox->post(JobEnded{.outcome = std::move(outcome)}); });
  // Blocks until the job ends. Nothing but a JobEnded is posted to this mailbox, so the get cannot
  // meet another kind of event.
  const ChildOutcome outcome = std::get<JobEnded>(mailbox->take()).outcome;
  const auto count = count_from_facts(outcome, doc.source_hash, state_->ending_context(), options.password_given());
  if (!count.has_value()) {
    // Only a failure that means the document does not open is remembered. After any other the next
    // call asks a worker again.
    if (count.error().document_does_not_open) doc.opened_as(options, count.error().failure, std::nullopt);
    return std::unexpected(count.error().failure);
  }
  doc.opened_as(options, std::nullopt, *count);
  return *count;
}

namespace {

// A page worker's job has ended: its page, or the question why.
void page_ended(PageRun& run, std::uint32_t page, ChildOutcome& outcome) {
  // The ending is either a finished result, handed on at once, or something that does not yet tell
  // why the page failed.
  PageEnding ending = run.renderer().page_ending(run.document(), page, outcome);
  // Moved, not copied: a page's PNG is megabytes.
  if (auto* result = std::get_if<PageResult>(&ending)) {
    run.deliver(std::move(*result));
    return;
  }
  // The page is failed later, when the cause is known. The lambda holds run by reference, so the
  // run must still exist when the answer is applied.
  run.explain(Unexplained{.page = page, .worker_stderr = outcome.err, .apply = [&run](const Failure& f) {
                            run.fail(f);
                          }});
}

}  // namespace

// One worker per page: the loop below tops up the jobs in hand, waits for one event, settles it
// and starts over until no page is outstanding. All of it happens on the calling thread.
std::expected<void, Failure> render_pages_through_page_workers(RendererState& renderer, DocumentState& doc,
                                                               std::uint32_t first, std::uint32_t last,
                                                               const WorkerOptions& options, const CallStop& stop,
                                                               const PageSink& on_page) {
  // The count includes both ends: pages 3 to 7 are 7 - 3 + 1 = 5.
  PageRun run(renderer, doc, options, std::uint64_t{last} - first + 1, stop, on_page);
  // Pages are handed to the loop a few more at a time than it runs, so that a
  // long range costs no more memory than a short one.
  const std::uint64_t most_waiting = std::uint64_t{renderer.config.workers()} * 2;
  // Kept in 64 bits, so that stepping past a last page of UINT32_MAX does not wrap to 0 and loop
  // forever.
  std::uint64_t next_page = first;
  std::uint64_t submitted = 0;  // page workers handed over and not yet ended
  for (;;) {
    // With 4 workers up to 8 jobs are in hand, so a worker that becomes free finds the next page
    // waiting.
    for (; next_page <= last && submitted < most_waiting; ++next_page) {
      const auto page = static_cast<std::uint32_t>(next_page);
      ChildJob job = renderer.page_job(doc, page);
      job.single_page = first == last;
      // The page number doubles as the job's id, which is how the ended event below tells its
      // page.
      if (run.submit(std::move(job), page)) {
        ++submitted;
      } else {
        // A job not taken does not count as submitted, so the inner loop runs on and fails every
        // remaining page as cancelled in one go.
        run.fail(cancelled_failure(page));
      }
    }
    if (run.outstanding() == 0) break;
    Event event = run.next();
    // An answered cause is no page worker's end, so the count of submitted jobs stays as it is.
    if (auto* cause = std::get_if<CauseAnswered>(&event)) {
      run.cause_answered(cause->outcome);
      continue;
    }
    auto& ended = std::get<JobEnded>(event);
    // Lowered for every ended page job, whatever its outcome; otherwise the room for new jobs
    // would shrink until none were handed over.
    --submitted;
    page_ended(run, static_cast<std::uint32_t>(ended.job), ended.outcome);
  }
  return run.result();
}

// Picks the kind of worker. A page worker is used when it can draw what the options ask and there
// is either one page or page isolation; all else goes to engines. Page isolation holds there too,
// as each share is then one page long: pages 1 to 10 become ten shares.
std::expected<void, Failure> render_range(RendererState& renderer, const std::shared_ptr<DocumentState>& doc,
                                          std::uint32_t first, std::uint32_t last, const RangeWay& way,
                                          const WorkerOptions& options, const CallStop& stop, const PageSink& on_page) {
  const bool per_page = way.isolation == Isolation::Page;
  if (options.page_worker_draws() && (per_page || first == last)) {
    return render_pages_through_page_workers(renderer, *doc, first, last, options, stop, on_page);
  }
  return render_pages_through_engines(renderer, doc, first, last, options,
                                      per_page ? 1 : contract::kLongestPageRange, way.in_page_order, stop, on_page);
}

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

// Calls each listener once, on the first cancel; later calls return early. Listeners run with the
// mutex held, so one must not call back into this token.
void CancelToken::cancel() {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return;
  state_->cancelled = true;
  for (const auto& [id, listener] : state_->listeners) listener();
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

const std::string& Renderer::crash_folder() const { return state_->crash_folder; }

PageResult Renderer::render_page(const Document& document, std::uint32_t page) {
  return render_page(document, page, RenderOptions{});
}

namespace {

// The scale the options ask for, when they ask for one a worker draws.
std::expected<contract::PixelScale, Failure> scale_of(const RenderOptions& options) {
  // A value of 0 means not given, for the dpi and for each side of the box.
  const bool fits = options.fit_width != 0 || options.fit_height != 0;
  if (fits && options.dpi != 0) return std::unexpected(failure(Status::InvalidArgument, "both a dpi and a fit box"));
  if (fits) {
    // Both sides are needed: a width of 800 with a height of 0 is refused, not taken as free in
    // height.
    if (options.fit_width == 0 || options.fit_height == 0 || options.fit_width > contract::kLargestFitSide ||
        options.fit_height > contract::kLargestFitSide) {
      return std::unexpected(failure(Status::InvalidArgument, "a fit box's sides are 1 to 65535 pixels"));
    }
    return contract::PixelScale{.fit_width = options.fit_width, .fit_height = options.fit_height};
  }
  if (options.dpi > contract::kLargestDpi) {
    return std::unexpected(failure(Status::InvalidArgument, "the dpi is over 9600"));
  }
  // With neither a dpi nor a box the contract's default dpi applies.
  return contract::PixelScale{.dpi = options.dpi != 0 ? options.dpi : contract::kDefaultDpi};
}

}  // namespace

// Draws one page as a range of length one and returns what the sink was given. The bad arguments
// are answered first, without a worker.
PageResult Renderer::render_page(const Document& document, std::uint32_t page, const RenderOptions& options) {
  if (page == 0) return std::unexpected(failure(Status::InvalidArgument, "pages are counted from 1"));
  const auto scale = scale_of(options);
  if (!scale.has_value()) return std::unexpected(scale.error());
  const auto& doc = DocumentAccess::shared(document);
  // Made before the range starts and kept to its end, since the workers' loops consult it to learn
  // whether the renderer or the caller's token has cancelled.
  const CallStop stop(*state_, options.cancels);
  std::optional<PageResult> only;
  (void)render_range(*state_, doc, page, page, {.isolation = Isolation::Document}, doc->worker_options(*scale), stop,
                     [&only](PageResult&& result) { only = std::move(result); });
  // The range's own result is dropped because the page's result says it all. This relies on the
  // sink having been called, for a failed page as well; without that call the optional would be
  // empty.
  return std::move(*only);
}

std::expected<void, Failure> Renderer::render_pages(const Document& document, std::uint32_t first, std::uint32_t last,
                                                    const std::function<void(const PageResult&)>& on_page) {
  return render_pages(document, first, last, RenderOptions{}, on_page);
}

// The result is lent to on_page for the length of the call, so a caller that wants to keep the PNG
// must copy it there or use render_pages_owned.
std::expected<void, Failure> Renderer::render_pages(const Document& document, std::uint32_t first, std::uint32_t last,
                                                    const RenderOptions& options,
                                                    const std::function<void(const PageResult&)>& on_page) {
  // The page was only lent: its PNG's room goes to the next pages.
  return render_pages_owned(document, first, last, options, [&](PageResult&& result) {
    on_page(result);
    // A failed page has no PNG to give back.
    if (result.has_value()) state_->page_buffers->give(std::move(result->png));
  });
}

// Settles scale, range and isolation, then hands each result over to take_page, which may keep it.
std::expected<void, Failure> Renderer::render_pages_owned(const Document& document, std::uint32_t first,
                                                          std::uint32_t last, const RenderOptions& options,
                                                          const std::function<void(PageResult&&)>& take_page) {
  const auto scale = scale_of(options);
  if (!scale.has_value()) return std::unexpected(scale.error());
  // An open end needs the page count, which may cost a worker's run unless the document already
  // knows it. A first page of 0 skips this and is refused below without a worker.
  if (last == kLastPage && first != 0) {
    const auto count = page_count(document);
    if (!count.has_value()) return std::unexpected(count.error());
    // Checked here so that page 9 to the end of a 5-page document is told as out of range, not as
    // a reversed range of 9 to 5.
    if (first > *count) {
      return std::unexpected(
          Failure{.status = Status::PageOutOfRange, .page = first, .message = past_the_end_message(*count)});
    }
    last = *count;
  }
  // A last page given as a number is not compared with the page count here; pages past the end
  // fail one by one as they are drawn.
  if (first == 0 || last < first) {
    return std::unexpected(failure(Status::InvalidArgument, "the range is not first to last, from page 1"));
  }
  // The call's own choice comes first, and the renderer's setting fills in for Default.
  const Isolation isolation =
      options.isolation == Isolation::Default ? state_->config.isolation() : options.isolation;
  const auto& doc = DocumentAccess::shared(document);
  const CallStop stop(*state_, options.cancels);
  return render_range(*state_, doc, first, last, {.isolation = isolation, .in_page_order = options.in_page_order},
                      doc->worker_options(*scale), stop, take_page);
}

}  // namespace quillmark::client
