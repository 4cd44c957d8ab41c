// quillmark-render: a reference parent for quillmark-page-worker. It renders
// the pages of one PDF, one worker per page, several at once, and shows what
// a parent has to do: pass the library with its pinned digest, feed the PDF
// while draining the output, trust the output only with status 0, and check
// the header against its own digest of the PDF before keeping the PNG.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "child_process.hpp"
#include "options.hpp"
#include "page_answer.hpp"
#include "page_count.hpp"
#include "page_plan.hpp"
#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/core/digest.hpp"
#include "quillmark/core/io.hpp"
#include "worker_pool.hpp"
#include "worker_status.hpp"

namespace fs = std::filesystem;
using namespace quillmark;
using namespace quillmark::render;

namespace {


void say(const std::string& line) { std::fprintf(stderr, "quillmark-render: %s\n", line.c_str()); }


bool is_digest_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The folder of this executable, for the worker built beside it.
fs::path own_folder(const char* argv0) {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) self = fs::absolute(argv0, error);
  return self.parent_path();
}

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

struct Paths {
  std::string pdf, pdfium, digest, worker;
};

std::expected<Paths, std::string> resolve(const RenderOptions& options, const char* argv0) {
  Paths paths;
  paths.pdf = options.pdf.empty() ? QUILLMARK_SAMPLE_PDF : options.pdf;
  paths.pdfium = options.pdfium.empty() ? std::string(QUILLMARK_PDFIUM_DIR) + "/libquillmark-pdfium.so" : options.pdfium;
  paths.digest = options.digest;
  if (paths.digest.empty()) {
    auto pinned = read_whole_file(paths.pdfium + ".blake3");
    if (!pinned.has_value()) {
      return std::unexpected("no pinned digest at " + paths.pdfium + ".blake3 (run scripts/setup, or give --digest)");
    }
    paths.digest.assign(pinned->begin(), pinned->end());
    while (!paths.digest.empty() && std::isspace(static_cast<unsigned char>(paths.digest.back()))) paths.digest.pop_back();
  }
  if (!is_digest_text(paths.digest)) return std::unexpected("the digest is not 64 lowercase hexadecimal characters");
  paths.worker = options.worker.empty() ? (own_folder(argv0) / "../quillmark-page-worker/quillmark-page-worker").lexically_normal().string()
                                        : options.worker;
  if (::access(paths.worker.c_str(), X_OK) != 0) {
    return std::unexpected("no worker executable at " + paths.worker + " (build it, or give --worker)");
  }
  return paths;
}

}  // namespace

int main(int argc, char** argv) {
  // A worker that refuses its job early stops reading the PDF; writing on
  // must fail, not end this process.
  std::signal(SIGPIPE, SIG_IGN);
  // An ignored SIGCHLD, inherited through exec, would hide the workers' statuses.
  std::signal(SIGCHLD, SIG_DFL);

  auto options = parse_options(std::span<const char* const>(argv, static_cast<std::size_t>(argc)).subspan(1));
  if (!options.has_value()) {
    say(options.error() + " (see --help)");
    return 2;
  }
  if (options->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const auto paths = resolve(*options, argv[0]);
  if (!paths.has_value()) {
    say(paths.error());
    return 2;
  }
  // One byte past what a worker accepts is enough to refuse the file.
  bool regular_file = false;
  const auto pdf = [&]() -> std::expected<Bytes, IoError> {
    UniqueFd fd(::open(paths->pdf.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
    struct stat info {};
    regular_file = ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode);
    FdReader reader(std::move(fd));
    return read_capped(reader, contract::kSourceReadCap);
  }();
  if (!pdf.has_value()) {
    say("cannot read " + paths->pdf);
    return 2;
  }
  if (pdf->size() > contract::kSourceLimit) {
    say(paths->pdf + " is larger than the 64 MiB a worker accepts");
    return 2;
  }
  const std::string source_hash = digest_text(*pdf);
  const fs::path out_dir = options->out_dir;
  std::error_code error;
  fs::create_directories(out_dir, error);
  if (error) {
    say("cannot create " + out_dir.string() + ": " + error.message());
    return 2;
  }

  // The same limits for qpdf as for the workers: both read the hostile file.
  const ChildLimits limits{.cpu_seconds = options->timeout_seconds, .memory_bytes = options->memory_limit};
  PagePlan plan = PagePlan::until_end();
  std::optional<std::size_t> total;
  std::string count_unknown;  // why, when the plan probes
  if (options->pages.has_value()) {
    plan = PagePlan::range(options->pages->first, options->pages->last);
    total = std::size_t{options->pages->last} - options->pages->first + 1;
  } else {
    const auto qpdf = find_in_path("qpdf");
    const auto count = !regular_file ? std::unexpected<std::string>("the input is not a regular file qpdf can open")
                       : !qpdf.has_value()
                           ? std::unexpected<std::string>("no qpdf in PATH")
                           : count_pages(*qpdf, paths->pdf, std::chrono::seconds(options->timeout_seconds), limits);
    if (count.has_value()) {
      plan = PagePlan::range(1, *count);
      total = *count;
    } else {
      count_unknown = count.error();
      say("the page count is unknown (" + count_unknown + "); rendering until three pages in a row fail");
    }
  }
  const StatusContext status_context{
      .timeout_seconds = options->timeout_seconds,
      .crash_dir = [] {
        const char* home = std::getenv("HOME");
        return home != nullptr && home[0] == '/' ? (fs::path(home) / ".quillmark/diagnostics/crashes").string()
                                                 : std::string();
      }()};

  // Each running worker takes three descriptors of ours; stay within the limit.
  rlimit files{};
  const unsigned descriptor_room =
      ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY && files.rlim_cur > 64
          ? static_cast<unsigned>(std::min<rlim_t>((files.rlim_cur - 32) / 3, 1024))
          : 1024;
  const unsigned jobs =
      std::min(options->jobs.value_or(std::max(1u, std::thread::hardware_concurrency())), descriptor_room);
  Progress progress(::isatty(STDERR_FILENO) == 1);
  std::size_t done = 0, rendered = 0;
  std::vector<WorkerResult> failed;  // reported at once, except probes that may lie past the end
  const auto report = [&](const WorkerResult& result, const std::string& reason) {
    progress.clear();
    std::string line = "page " + std::to_string(result.page) + ": " + reason;
    say(line);
    for (std::string_view rest = result.err; !rest.empty();) {  // a crashing worker's own words
      const std::size_t end = rest.find('\n');
      say("  worker: " + std::string(rest.substr(0, end)));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  };
  const auto forget = [&](std::uint32_t page) {  // no stale image of an earlier run stays behind
    const std::string stem = "page-" + std::to_string(page);
    std::error_code ignored;
    fs::remove(out_dir / (stem + ".png"), ignored);
    fs::remove(out_dir / (stem + ".json"), ignored);
  };

  const auto on_done = [&](WorkerResult result) {
    ++done;
    if (result.exit_code == contract::kSuccess) {
      const auto answer = check_answer(result.out, source_hash, result.page);
      const std::string stem = "page-" + std::to_string(result.page);
      if (!answer.has_value()) {
        forget(result.page);
        report(result, "status 0 but unusable output: " + answer.error());
        failed.push_back(std::move(result));
      } else if (!write_whole_file(out_dir / (stem + ".png"), byte_view(answer->png)).has_value() ||
                 !write_whole_file(out_dir / (stem + ".json"), byte_view(std::string(answer->header) + "\n"))
                      .has_value()) {
        forget(result.page);  // no half-written pair stays behind
        report(result, "cannot write " + (out_dir / stem).string() + ".png/.json");
        failed.push_back(std::move(result));
      } else {
        ++rendered;
      }
    } else if (result.too_much_output) {
      forget(result.page);
      report(result, "the worker's output went past the longest possible answer");
      failed.push_back(std::move(result));
    } else if (plan.probing() && result.exit_code == contract::kJobFailed) {
      forget(result.page);
      failed.push_back(std::move(result));  // reported once the end is known
    } else {
      forget(result.page);
      report(result, describe_status(result, status_context));
      failed.push_back(std::move(result));
    }
    progress.update(done, total, failed.size());
  };
  const WorkerCommand command{paths->worker, paths->pdfium, paths->digest,
                              std::chrono::seconds(options->timeout_seconds), limits};
  // A regular file is opened by each worker's standard input; only what
  // cannot be opened again goes through pipes.
  const WorkerInput input{.bytes = *pdf,
                          .file = regular_file ? std::optional<std::string>(paths->pdf) : std::nullopt};
  const auto ran = run_workers(command, input, jobs, plan, on_done);
  progress.clear();
  if (!ran.has_value()) {
    say(ran.error());
    return 1;
  }

  std::size_t failures = 0;
  std::sort(failed.begin(), failed.end(), [](const auto& a, const auto& b) { return a.page < b.page; });
  for (const WorkerResult& result : failed) {
    // With nothing rendered at all, the first page's failure is a failure.
    const bool past_end = plan.probing() && result.exit_code == contract::kJobFailed && plan.end().has_value() &&
                          result.page >= *plan.end() && (rendered > 0 || result.page > *plan.end());
    if (past_end) continue;
    ++failures;
    if (plan.probing() && result.exit_code == contract::kJobFailed) {
      report(result, describe_status(result, status_context));
    }
  }
  // Without a count a failing page cannot be told from the end of the
  // document, so a probing run with any failure is never called complete.
  const bool unsure = plan.probing() && !failed.empty();
  if (plan.probing() && plan.end().has_value() && rendered > 0) {
    say("taking page " + std::to_string(*plan.end()) + " and after to lie past the end of the document");
  }
  if (unsure) {
    say("the page count is unknown (" + count_unknown +
        "), so pages may be missing: a failed page cannot be told from the end of the document");
  }
  const std::size_t attempted = rendered + failures;
  say("rendered " + std::to_string(rendered) + " of " + std::to_string(attempted) + " pages into " +
      out_dir.string() + (failures > 0 ? "; " + std::to_string(failures) + " failed" : ""));
  return failures == 0 && rendered > 0 && !unsure ? 0 : 1;
}
