// quillmark-render: renders the pages of one PDF through the client library
// (quillmark/client/client.hpp), which starts and checks the workers: engine
// workers for a range, or a page worker per page when asked. This
// file holds the command line and the output: the PNG and header files, the
// progress line and the report of each failed page with its cause.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "allocator.hpp"
#include "end_probe.hpp"
#include "image_writer.hpp"
#include "options.hpp"
#include "password_prompt.hpp"
#include "quillmark/client/client.hpp"
#include "quillmark/core/io.hpp"

namespace fs = std::filesystem;
using namespace quillmark;
using namespace quillmark::render;
using client::Failure;
using client::PageResult;
using client::Status;

namespace {

void print_line(const std::string& line) { std::fprintf(stderr, "quillmark-render: %s\n", line.c_str()); }

// Keeps the terminal's progress line and the report lines apart.
class Progress {
 public:
  explicit Progress(bool shown) : shown_(shown) {}
  void update(std::size_t done, std::optional<std::size_t> total, std::size_t failed) {
    if (!shown_) return;
    std::string line = "rendering: " + std::to_string(done) + (total ? " of " + std::to_string(*total) : "") +
                       " pages done" + (failed > 0 ? ", " + std::to_string(failed) + " failed" : "");
    std::fprintf(stderr, "\r\x1B[K%s", line.c_str());
    visible_ = true;
  }
  void clear() {
    if (shown_ && visible_) std::fprintf(stderr, "\r\x1B[K");
    visible_ = false;
  }

 private:
  bool shown_;
  bool visible_ = false;
};

// The document, and what the command line names instead of the client's
// defaults: those come from the installed layout around this program (the
// build tree is laid out the same way), PDFium's digest from the library.
struct Paths {
  std::string pdf, pdfium, digest;
};

std::expected<Paths, std::string> resolve(const RenderOptions& options) {
  Paths paths;
  paths.pdf = options.pdf.empty() ? QUILLMARK_SAMPLE_PDF : options.pdf;
  paths.pdfium = options.pdfium;
  paths.digest = options.digest;
  // A PDFium named without its digest is pinned by the digest file beside it.
  if (!paths.pdfium.empty() && paths.digest.empty()) {
    auto pinned = read_whole_file(paths.pdfium + ".blake3");
    if (!pinned.has_value()) {
      return std::unexpected("no pinned digest at " + paths.pdfium + ".blake3 (give --digest)");
    }
    paths.digest.assign(pinned->begin(), pinned->end());
    while (!paths.digest.empty() && std::isspace(static_cast<unsigned char>(paths.digest.back()))) paths.digest.pop_back();
  }
  // The client checks the digest's form, and refuses the renderer for it.
  if (!options.worker.empty() && ::access(options.worker.c_str(), X_OK) != 0) {
    return std::unexpected("no worker executable at " + options.worker + " (build it, or give --worker)");
  }
  return paths;
}

// Opens the renderer: what the command line names, the client's defaults
// for the rest; says how many workers it runs and how a range is split.
std::optional<client::Renderer> open_renderer(const RenderOptions& options, const Paths& paths) {
  client::Config config;
  config.set_page_worker(options.worker);
  config.set_pdf_worker(options.pdf_worker);
  config.set_pdfium(paths.pdfium, paths.digest);
  config.set_time_limit_ms(std::uint64_t{options.timeout_seconds} * 1000);
  config.set_memory_limit(options.memory_limit.value_or(0));
  config.set_workers(options.jobs.value_or(0));  // 0: the client's own default
  // A worker named on the command line stands in for the page worker on every page.
  config.set_page_worker_for_ranges(options.process_per_page || !options.worker.empty());
  auto renderer = client::Renderer::open(config);
  if (!renderer.has_value()) {
    print_line(renderer.error().message);
    return std::nullopt;
  }
  const client::Config& chosen = renderer->config();
  print_line(std::to_string(chosen.workers()) + (chosen.workers() == 1 ? " worker" : " workers") + " at once, " +
             (chosen.page_worker_for_ranges()
                  ? std::string(options.worker.empty() ? "" : "--worker: ") + "a page worker for every page"
                  : "engine workers, each a share of the range"));
  return std::move(*renderer);
}

// The document's password from --password-file, or, when the document
// needs one and a person is at the terminal, from them (three tries). False
// when the run cannot go on.
bool give_password(const RenderOptions& options, client::Renderer& renderer, client::Document& document,
                   const std::string& pdf) {
  if (!options.password_file.empty()) {
    const auto password = password_from_file(options.password_file);
    if (!password.has_value()) {
      print_line(password.error());
      return false;
    }
    const auto set = document.set_password(password->view());
    if (!set.has_value()) print_line(set.error().message);
    return set.has_value();
  }
  if (::isatty(STDIN_FILENO) != 1) return true;
  for (int tries = 0; tries < 3; ++tries) {
    const auto count = renderer.page_count(document);
    if (count.has_value() || count.error().status != Status::PasswordRequired) return true;
    if (tries > 0) print_line(count.error().message);
    const auto password = ask_password("Password for " + client::printable_text(pdf) + ": ");
    if (!password.has_value()) return true;  // no terminal after all: the pages say what they need
    if (const auto set = document.set_password(password->view()); !set.has_value()) print_line(set.error().message);
  }
  return true;
}

client::RenderOptions drawing(const RenderOptions& options) {
  return client::RenderOptions{.dpi = options.dpi, .fit_width = options.fit_width, .fit_height = options.fit_height};
}

// Ctrl-C and SIGTERM, taken by a thread of their own: the renderer is
// cancelled, the pages already handed over are written whole, and the run
// ends saying which pages it wrote. Blocked from the start, so that every
// thread started later leaves them to that one; SIGUSR2 wakes it to end.
class Interrupts {
 public:
  Interrupts() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }

  // The watching thread; hold it no longer than the renderer.
  class Watch {
   public:
    Watch(Interrupts& interrupts, client::Renderer& renderer)
        : thread_([this, &interrupts, &renderer] {
            for (;;) {
              int signal = 0;
              if (::sigwait(&interrupts.signals_, &signal) != 0) continue;
              if (stopping_) return;
              if (signal == SIGUSR2) continue;
              if (interrupts.prompting_) {
                ::pthread_kill(interrupts.main_thread_, signal);
                continue;
              }
              interrupts.interrupted_ = true;
              renderer.cancel();
            }
          }) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() {
      stopping_ = true;
      ::pthread_kill(thread_.native_handle(), SIGUSR2);
      thread_.join();
    }

   private:
    std::atomic<bool> stopping_{false};  // before the thread, which reads it
    std::thread thread_;
  };

  [[nodiscard]] bool interrupted() const { return interrupted_; }

  // While a person is asked for a password, before any file is written, the
  // signals go to the main thread as they would without this class: the
  // prompt's own handler gives the terminal back its echo and ends the run.
  class Prompting {
   public:
    explicit Prompting(Interrupts& interrupts) : interrupts_(interrupts) {
      interrupts_.prompting_ = true;
      ::pthread_sigmask(SIG_UNBLOCK, &interrupts_.signals_, nullptr);
    }
    Prompting(const Prompting&) = delete;
    Prompting& operator=(const Prompting&) = delete;
    ~Prompting() {
      ::pthread_sigmask(SIG_BLOCK, &interrupts_.signals_, nullptr);
      interrupts_.prompting_ = false;
    }

   private:
    Interrupts& interrupts_;
  };

 private:
  sigset_t signals_{};
  const pthread_t main_thread_ = ::pthread_self();
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> prompting_{false};
};

// "1-3, 5, 7-9".
std::string page_list(const std::set<std::uint32_t>& pages) {
  std::string list;
  for (auto it = pages.begin(); it != pages.end();) {
    const std::uint32_t first = *it;
    std::uint32_t last = first;
    while (++it != pages.end() && *it == last + 1) ++last;
    if (!list.empty()) list += ", ";
    list += std::to_string(first) + (last > first ? "-" + std::to_string(last) : "");
  }
  return list;
}

// What a run learns, page by page, and reports at the end. Rendered pages
// go to the image writer; what it wrote comes back on its threads.
class Run {
 public:
  // `pages`: the range to render; none to probe for the end, `batch` pages at a time.
  Run(fs::path out_dir, std::optional<contract::PageSpan> pages, std::uint32_t batch, client::RenderOptions drawing,
      const client::Encoding& image, const Interrupts& interrupts)
      : out_dir_(std::move(out_dir)),
        pages_(pages),
        probe_(pages.has_value() ? std::nullopt : std::optional<EndProbe>(batch)),
        total_(pages.has_value() ? std::optional<std::size_t>(std::size_t{pages->last} - pages->first + 1)
                                 : std::nullopt),
        drawing_(std::move(drawing)),
        interrupts_(interrupts),
        writer_(out_dir_, image, encoding_threads(), [this](const PageWritten& written) { page_written(written); }) {}

  void page_done(PageResult&& result) {
    if (result.has_value()) {
      // Rendered: the probe hears so now, whatever becomes of its files.
      if (probe_.has_value()) probe_->finished(result->page, PageOutcome::Rendered);
      writer_.add(std::move(*result));  // megabytes: moved, not copied
      return;
    }
    const Failure& f = result.error();
    std::lock_guard lock(mutex_);
    ++done_;
    if (f.status == Status::Cancelled && interrupts_.interrupted()) {
      ++cancelled_;
    } else if (probe_.has_value() && f.status == Status::PageOutOfRange) {
      probe_->finished(f.page, PageOutcome::PastTheEnd);  // no page, so no failure
    } else {
      fail(f);
      if (probe_.has_value()) probe_->finished(f.page, PageOutcome::Failed);
    }
    progress_.update(done_, total_, failed_.size());
  }

  // A known range goes to the client whole; a probe's batches one by one.
  // False when the client stopped a call as a whole.
  bool render(client::Renderer& renderer, const client::Document& document) {
    const auto on_page = [this](PageResult&& result) { page_done(std::move(result)); };
    bool whole = true;
    if (pages_.has_value()) {
      whole = renderer.render_pages_owned(document, pages_->first, pages_->last, drawing_, on_page).has_value();
    } else {
      while (const auto batch = probe_->next_batch()) {
        whole = renderer.render_pages_owned(document, batch->first, batch->last, drawing_, on_page).has_value();
        if (!whole) break;
      }
    }
    writer_.wait();
    std::lock_guard lock(mutex_);
    progress_.clear();
    return whole;
  }

  int summarise(const std::string& count_unknown);

 private:
  void page_written(const PageWritten& written) {
    std::lock_guard lock(mutex_);
    ++done_;
    if (written.error.empty()) {
      ++rendered_;
      written_.insert(written.page);
    } else {
      ++write_failures_;
      fail(Failure{.status = Status::WriteFailed, .page = written.page, .message = written.error});
    }
    progress_.update(done_, total_, failed_.size());
  }
  void report(const Failure& f) {
    progress_.clear();
    print_line("page " + std::to_string(f.page) + ": " + f.message);
    if (!f.crash_report.empty()) print_line("  crash report: " + client::printable_text(f.crash_report));
    for (std::string_view rest = f.worker_stderr; !rest.empty();) {  // a failing worker's own words
      const std::size_t end = rest.find('\n');
      print_line("  worker: " + client::printable_text(rest.substr(0, end)));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  void fail(Failure f) {
    // No image of an earlier run stays behind.
    std::error_code ignored;
    fs::remove(writer_.image_path(f.page), ignored);
    fs::remove(writer_.header_path(f.page), ignored);
    report(f);
    failed_.emplace(f.page, std::move(f));
  }

  fs::path out_dir_;
  std::optional<contract::PageSpan> pages_;
  std::optional<EndProbe> probe_;  // the rendering thread's alone
  std::optional<std::size_t> total_;
  client::RenderOptions drawing_;
  const Interrupts& interrupts_;
  std::mutex mutex_;  // what follows, shared with the writer's threads
  Progress progress_{::isatty(STDERR_FILENO) == 1};
  std::size_t done_ = 0, rendered_ = 0, write_failures_ = 0, cancelled_ = 0;
  std::set<std::uint32_t> written_;
  std::map<std::uint32_t, Failure> failed_;  // each reported at once
  ImageWriter writer_;                       // last: its threads end before the rest goes
};

int Run::summarise(const std::string& count_unknown) {
  const std::size_t failures = failed_.size();
  if (probe_.has_value()) {
    // Without the pdf-worker's count a run is never called complete; where
    // the document ends is known only when an engine said so.
    if (probe_->end().has_value()) {
      print_line("page " + std::to_string(*probe_->end()) + " and after lie past the end of the document");
    } else {
      print_line("the page count is unknown (" + count_unknown +
                 "), so pages may be missing: a failed page cannot be told from the end of the document");
    }
  }
  print_line("rendered " + std::to_string(rendered_) + " of " + std::to_string(rendered_ + failures) +
             " pages into " + out_dir_.string() + (failures > 0 ? "; " + std::to_string(failures) + " failed" : ""));
  if (write_failures_ > 0 || interrupts_.interrupted()) {
    print_line(written_.empty() ? "no page was written" : "written whole: pages " + page_list(written_));
  }
  if (interrupts_.interrupted()) {
    print_line("interrupted" + (cancelled_ > 0 ? ": " + std::to_string(cancelled_) + " pages not rendered" : std::string()));
    return 130;
  }
  return failures == 0 && rendered_ > 0 && !probe_.has_value() ? 0 : 1;
}

// The pages to render: the range asked for, or 1 to the document's count,
// or none when the count is unknown (the run probes for the end). Nothing
// when the document cannot be rendered at all.
std::optional<std::optional<contract::PageSpan>> plan_pages(const RenderOptions& options, client::Renderer& renderer,
                                                            const client::Document& document, const std::string& pdf,
                                                            std::string& count_unknown) {
  if (options.pages.has_value()) return options.pages;
  const auto count = renderer.page_count(document);
  if (count.has_value() && *count > 0) return contract::PageSpan{1, *count};
  if (count.has_value()) {
    print_line(pdf + " has no pages");
    return std::nullopt;
  }
  if (count.error().status == Status::PasswordRequired || count.error().status == Status::NotAPdf ||
      count.error().status == Status::Damaged) {
    print_line("cannot render " + pdf + ": " + count.error().message);
    return std::nullopt;
  }
  count_unknown = count.error().message;
  print_line("the page count is unknown (" + count_unknown +
             "); rendering until a page is past the end or three in a row fail");
  return std::optional<contract::PageSpan>();
}

// The format asked for, or by default compressed PNG where this build has
// it; false, said, when the format asked for is not built in.
bool settle_image_format(RenderOptions& options) {
  if (!options.image_format_given && !client::built_in(options.image.format)) {
    // A build without encoders (the macOS one) still renders by default.
    options.image.format = client::ImageFormat::WorkerPng;
    print_line("this build has no PNG encoder: writing the worker's uncompressed PNG");
  }
  if (client::built_in(options.image.format)) return true;
  const char* const names[] = {"png", "jpeg", "webp", "worker-png"};
  print_line(std::string("--format ") + names[static_cast<int>(options.image.format)] +
             " is not built into this program (png needs libdeflate, jpeg libjpeg, webp libwebp)");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Past a file-size limit a write fails, and the page says so, instead of
  // the signal ending the run. The workers start with every signal's default.
  std::signal(SIGXFSZ, SIG_IGN);
  keep_freed_buffers();
  Interrupts interrupts;
  auto options = parse_options(std::span<const char* const>(argv, static_cast<std::size_t>(argc)).subspan(1));
  if (!options.has_value()) {
    print_line(options.error() + " (see --help)");
    return 2;
  }
  if (options->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const auto paths = resolve(*options);
  if (!paths.has_value()) {
    print_line(paths.error());
    return 2;
  }
  if (!settle_image_format(*options)) return 2;
  auto renderer = open_renderer(*options, *paths);
  if (!renderer.has_value()) return 2;
  const Interrupts::Watch watching(interrupts, *renderer);
  auto document = client::Document::from_path(paths->pdf);
  if (!document.has_value()) {
    print_line(document.error().status == Status::SourceTooLarge
                   ? paths->pdf + " is larger than the 64 MiB a worker accepts"
                   : document.error().message);
    return 2;
  }
  std::error_code error;
  fs::create_directories(options->out_dir, error);
  if (error) {
    print_line("cannot create " + options->out_dir + ": " + error.message());
    return 2;
  }
  {
    const Interrupts::Prompting prompting(interrupts);
    if (!give_password(*options, *renderer, *document, paths->pdf)) return 2;
  }
  std::string count_unknown;  // why, when the run probes
  const auto planned = plan_pages(*options, *renderer, *document, paths->pdf, count_unknown);
  if (interrupts.interrupted()) {
    print_line("interrupted before any page");
    return 130;
  }
  if (!planned.has_value()) return 1;
  // A probe's batches keep every worker busy and take the pages past the end in few calls.
  const auto batch = static_cast<std::uint32_t>(std::max<std::size_t>(8, 2 * renderer->config().workers()));
  Run run(options->out_dir, *planned, batch, drawing(*options), options->image, interrupts);
  if (!run.render(*renderer, *document) && !interrupts.interrupted()) print_line("cancelled");
  return run.summarise(count_unknown);
}
