// The client end to end: the real page worker with the real PDFium where a
// page renders or a document is at fault, forged workers and a fake PDFium
// for the faults those cannot produce. Every status is reached by a cause.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "quillmark/client.h"
#include "quillmark/client/client.hpp"
#include "quillmark/contract/engine_worker_contract.hpp"
#include "quillmark/contract/pdf_worker_contract.hpp"
#include "quillmark/core/digest.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/pdf_fixtures/documents.hpp"
#include "quillmark/pdf_fixtures/qpdf.hpp"
#include "quillmark/testing/files.hpp"
#include "quillmark/testing/older_kernel.hpp"
#include "quillmark/testing/process.hpp"

namespace quillmark::client {

void PrintTo(Status status, std::ostream* os) { *os << status_name(status); }

namespace {

namespace fs = std::filesystem;
using testing::read_file;

const std::string kPdfium = std::string(QUILLMARK_PDFIUM_DIR) + "/libquillmark-pdfium.so";

std::string pinned_digest() { return testing::pinned_digest(kPdfium); }

// This process's children that have not been reaped, from /proc.
std::size_t unreaped_children() {
  std::size_t count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    std::string pid;
    while (children >> pid) ++count;
  }
  return count;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

class Client : public ::testing::Test {
 protected:
  Client() { fs::create_directories(home_); }

  fs::path script(const std::string& name, const std::string& body) {
    const auto path = dir_.write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0700);
    return path;
  }
  // A pdf-worker that answers with `line` (after reading the PDF) and logs its arguments.
  fs::path forged_pdf_worker(const std::string& line) {
    return script("pdf-worker.sh", "cat >/dev/null\necho \"$*\" >> \"$HOME/pdf-worker.log\"\nprintf '%s\\n' '" + line +
                                       "'");
  }
  std::size_t pdf_worker_runs() {
    const std::string log = read_file(home_ / "pdf-worker.log");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  Config config() {
    Config c;
    c.set_page_worker(QUILLMARK_WORKER_PATH);
    c.set_pdf_worker((dir_ / "no-pdf-worker").string());
    c.set_engine_worker(QUILLMARK_ENGINE_WORKER_PATH);
    c.set_pdfium(kPdfium, pinned_digest());
    c.set_workers(2);
    c.add_environment("HOME=" + home_.string());
    return c;
  }
  Renderer open(const Config& c) {
    auto renderer = Renderer::open(c);
    EXPECT_TRUE(renderer.has_value()) << renderer.error().message;
    return std::move(*renderer);
  }
  static Document document(const std::string& bytes) { return Document::from_bytes(byte_view(bytes)).value(); }
  // Why page 2 of `pdf` through `renderer` is not `answer`, the page
  // worker's own; empty when it is.
  static std::string differs_from(Renderer& renderer, const std::string& pdf, const std::string& answer) {
    const auto page = renderer.render_page(document(pdf), 2);
    if (!page.has_value()) return "render_page: " + page.error().message;
    if (page->header + "\n" + page->png != answer) return "render_page gave another answer than the worker's";
    return {};
  }
  // Why pages 1 to 5 of `pdf` did not all render; empty when they did.
  static std::string not_every_page(Renderer& renderer, const std::string& pdf) {
    std::size_t frames = 0;
    const auto range = renderer.render_pages(document(pdf), 1, 5, [&](const PageResult& r) { frames += r.has_value(); });
    if (!range.has_value() || frames != 5) return "render_pages rendered " + std::to_string(frames) + " of 5";
    return {};
  }
  // The C face's config for the real workers, HOME as the other tests have it.
  qm_config* c_config() {
    qm_config* cfg = nullptr;
    EXPECT_EQ(qm_config_new(&cfg), QM_OK);
    const std::string home = "HOME=" + home_.string();
    EXPECT_EQ(qm_config_set_page_worker(cfg, QUILLMARK_WORKER_PATH), QM_OK);
    EXPECT_EQ(qm_config_set_pdf_worker(cfg, QUILLMARK_PDF_WORKER_PATH), QM_OK);
    EXPECT_EQ(qm_config_set_engine_worker(cfg, QUILLMARK_ENGINE_WORKER_PATH), QM_OK);
    EXPECT_EQ(qm_config_add_environment(cfg, home.c_str()), QM_OK);
    EXPECT_EQ(qm_config_set_pdfium(cfg, kPdfium.c_str(), pinned_digest().c_str()), QM_OK);
    return cfg;
  }
  // A worker that is the real page worker for page 1 and hangs on any other
  // page or range.
  fs::path hanging_but_page_one() {
    return script("page-one.sh", std::string("if [ \"$3\" = 1 ]; then exec ") + QUILLMARK_WORKER_PATH +
                                     " \"$@\"; fi; exec sleep 600");
  }
  static std::string facts_head(const Document& d) {
    return R"({"version":1,"source_hash":")" + d.source_hash() + "\"";
  }

  const testing::TempDir dir_{"quillmark-client"};
  const fs::path home_ = dir_ / "home";
};

TEST_F(Client, RendersAPageByteForByteTheWorkersAnswer) {
  const std::string pdf = pdf_fixtures::five_pages();
  auto renderer = open(config());
  const auto direct = testing::run_process(QUILLMARK_WORKER_PATH, {.args = {kPdfium, pinned_digest(), "2"}, .input = pdf});
  ASSERT_EQ(direct.exit_code, 0);
  const std::size_t newline = direct.out.find('\n');
  // From bytes and from a descriptor (each written through a pipe), and from
  // a path (each worker opens the file).
  const auto path = dir_.write("five.pdf", pdf);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  for (const Document& doc :
       {document(pdf), Document::from_fd(fd.get()).value(), Document::from_path(path.string()).value()}) {
    const auto page = renderer.render_page(doc, 2);
    ASSERT_TRUE(page.has_value()) << page.error().message;
    EXPECT_EQ(page->header, direct.out.substr(0, newline));
    EXPECT_EQ(page->png, direct.out.substr(newline + 1));
    EXPECT_EQ(page->source_hash, digest_text(byte_view(pdf)));
    // Page 2 is 210 × 200 pt: 280 × 267 px.
    EXPECT_EQ(page->geometry, (Geometry{210'000, 200'000, 0, 0, 210'000, 200'000, 0, 280, 267}));
  }
}

// Statuses reached from the document or the call itself, before or without a worker.
TEST_F(Client, RefusalsBeforeAnyWorker) {
  auto renderer = open(config());
  EXPECT_EQ(renderer.render_page(document(pdf_fixtures::five_pages()), 0).error().status, Status::InvalidArgument);
  EXPECT_EQ(renderer.render_pages(document(pdf_fixtures::five_pages()), 3, 2, [](const PageResult&) {}).error().status,
            Status::InvalidArgument);
  const std::string huge(64 * 1024 * 1024 + 1, ' ');
  EXPECT_EQ(Document::from_bytes(byte_view(huge)).error().status, Status::SourceTooLarge);
  const auto huge_path = dir_.write("huge.pdf", huge);
  EXPECT_EQ(Document::from_path(huge_path.string()).error().status, Status::SourceTooLarge);
  EXPECT_EQ(Document::from_path((dir_ / "missing.pdf").string()).error().status, Status::InvalidArgument);

  Config wrong = config();
  wrong.set_pdfium(kPdfium, std::string(64, '0'));
  EXPECT_EQ(Renderer::open(wrong).error().status, Status::LibraryChanged);
  wrong.set_pdfium(kPdfium, "not a digest");
  EXPECT_EQ(Renderer::open(wrong).error().status, Status::InvalidArgument);
  wrong.set_pdfium((dir_ / "no-library.so").string(), pinned_digest());
  EXPECT_EQ(Renderer::open(wrong).error().status, Status::InvalidArgument);
}

// A page worker's status 1 is explained by the pdf-worker: the real worker
// refuses the page, a forged pdf-worker says why as the contract has it.
TEST_F(Client, TheCauseOfAFailedPageComesFromThePdfWorker) {
  const auto encrypted = pdf_fixtures::encrypted(pdf_fixtures::five_pages(), "secret");
  ASSERT_TRUE(encrypted.has_value()) << encrypted.error();
  const struct {
    const char* name;
    std::string pdf;
    std::uint32_t page;
    std::string facts;  // after the head
    Status status;
    std::string message;
  } kCases[] = {
      {"password", *encrypted, 1, R"(,"open_error":"password"})", Status::PasswordRequired, "needs a password"},
      {"not a PDF", pdf_fixtures::not_a_pdf(), 1, R"(,"open_error":"format"})", Status::NotAPdf, "not a PDF"},
      {"damaged", pdf_fixtures::five_pages().substr(0, 200), 1, R"(,"open_error":"file"})", Status::Damaged,
       "damaged: PDFium cannot read it"},
      {"past the end", pdf_fixtures::five_pages(), 9, R"(,"page_count":5,"pages":[{"physical":9,"out_of_range":true}]})",
       Status::PageOutOfRange, "past the end of the document (5 pages)"},
      {"pixel limit", pdf_fixtures::oversized_page(), 1,
       R"(,"page_count":1,"pages":[{"physical":1,"refusal":"pixel limit","pixel_width":13334,"pixel_height":13334}]})",
       Status::PixelLimit, "over the pixel limit (177,795,556 pixels)"},
      {"media origin", pdf_fixtures::media_off_origin(), 1,
       R"(,"page_count":1,"pages":[{"physical":1,"refusal":"unsupported media origin"}]})", Status::UnsupportedPage,
       "the worker refuses the page: unsupported media origin"},
      {"the pdf-worker's answer breaks the contract", pdf_fixtures::five_pages(), 9, R"(,"page_count":"five"})",
       Status::RenderFailed,
       "worker exited with status 1 (the job failed); the pdf-worker's answer is unusable: page_count is not a "
       "32-bit count"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Document doc = document(c.pdf);
    Config cfg = config();
    cfg.set_pdf_worker(forged_pdf_worker(facts_head(doc) + c.facts).string());
    auto renderer = open(cfg);
    const auto page = renderer.render_page(doc, c.page);
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().status, c.status);
    EXPECT_EQ(page.error().message, c.message);
    EXPECT_EQ(page.error().page, c.page);
    if (c.status == Status::PixelLimit) {
      EXPECT_EQ(page.error().pixel_width, 13334u);
    }
    if (c.status == Status::UnsupportedPage) {
      EXPECT_EQ(page.error().refusal, "unsupported media origin");
    }
  }
}

// The real pdf-worker, with the real PDFium, explains what the real page
// worker refused, and counts pages.
TEST_F(Client, TheRealPdfWorkerNamesEachCause) {
  const auto encrypted = pdf_fixtures::encrypted(pdf_fixtures::five_pages(), "secret");
  ASSERT_TRUE(encrypted.has_value()) << encrypted.error();
  const struct {
    const char* name;
    std::string pdf;
    std::uint32_t page;
    Status status;
    std::string message;
  } kCases[] = {
      {"password", *encrypted, 1, Status::PasswordRequired, "needs a password"},
      {"not a PDF", pdf_fixtures::not_a_pdf(), 1, Status::NotAPdf, "not a PDF"},
      {"past the end", pdf_fixtures::five_pages(), 9, Status::PageOutOfRange, "past the end of the document (5 pages)"},
      {"pixel limit", pdf_fixtures::oversized_page(), 1, Status::PixelLimit, "over the pixel limit (177,795,556 pixels)"},
      {"media origin", pdf_fixtures::media_off_origin(), 1, Status::UnsupportedPage,
       "the worker refuses the page: unsupported media origin"},
  };
  Config cfg = config();
  cfg.set_pdf_worker(QUILLMARK_PDF_WORKER_PATH);
  auto renderer = open(cfg);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Document doc = document(c.pdf);
    const auto page = renderer.render_page(doc, c.page);
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().status, c.status);
    EXPECT_EQ(page.error().message, c.message);
  }
  EXPECT_EQ(renderer.page_count(document(pdf_fixtures::five_pages())), 5u);
  EXPECT_EQ(renderer.page_count(document(*encrypted)).error().status, Status::PasswordRequired);
  const auto packed = pdf_fixtures::qpdf_rewrite(pdf_fixtures::five_pages(), {"--object-streams=generate"});
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(renderer.page_count(document(*packed)), 5u);
}

// A document that does not open is asked about once; every later failure
// takes that answer. Page counts come from the pdf-worker too.
TEST_F(Client, AnOpenErrorIsAskedForOncePerDocument) {
  const auto encrypted = pdf_fixtures::encrypted(pdf_fixtures::five_pages(), "secret");
  ASSERT_TRUE(encrypted.has_value());
  const Document doc = document(*encrypted);
  Config cfg = config();
  cfg.set_pdf_worker(forged_pdf_worker(facts_head(doc) + R"(,"open_error":"password"})").string());
  cfg.set_page_worker_for_ranges(true);
  auto renderer = open(cfg);
  std::vector<Status> statuses;
  ASSERT_TRUE(renderer.render_pages(doc, 1, 4, [&](const PageResult& r) { statuses.push_back(r.error().status); })
                  .has_value());
  EXPECT_EQ(statuses, std::vector<Status>(4, Status::PasswordRequired));
  EXPECT_EQ(renderer.render_page(doc, 5).error().status, Status::PasswordRequired);
  EXPECT_EQ(renderer.page_count(doc).error().status, Status::PasswordRequired);
  EXPECT_EQ(pdf_worker_runs(), 1u);
  // Through engine workers, four at once, each failing before any frame.
  cfg.set_page_worker_for_ranges(false);
  cfg.set_workers(4);
  auto engines = open(cfg);
  const Document again = document(*encrypted);
  statuses.clear();
  ASSERT_TRUE(engines.render_pages(again, 1, 8, [&](const PageResult& r) { statuses.push_back(r.error().status); })
                  .has_value());
  EXPECT_EQ(statuses, std::vector<Status>(8, Status::PasswordRequired));
  EXPECT_EQ(pdf_worker_runs(), 2u);

  const Document five = document(pdf_fixtures::five_pages());
  cfg.set_pdf_worker(forged_pdf_worker(facts_head(five) + R"(,"page_count":5})").string());
  auto counting = open(cfg);
  EXPECT_EQ(counting.page_count(five), 5u);
  const std::string log = read_file(home_ / "pdf-worker.log");
  EXPECT_TRUE(log.ends_with(kPdfium + " " + pinned_digest() + "\n")) << log;
}

// A document that does not open keeps, on every page, what the worker that
// failed on it wrote on its standard error: through page workers, and
// through engines whose shares wait for the one cause asked.
TEST_F(Client, ADocumentThatDoesNotOpenKeepsEachWorkersStandardError) {
  const Document doc = document(pdf_fixtures::five_pages());
  Config cfg = config();
  cfg.set_pdf_worker(forged_pdf_worker(facts_head(doc) + R"(,"open_error":"password"})").string());
  const auto failing = script("failing-worker.sh", "cat >/dev/null; echo \"no document for $3\" >&2; exit 1");
  cfg.set_page_worker(failing.string());
  cfg.set_engine_worker(failing.string());
  cfg.set_workers(4);
  for (const bool page_workers : {false, true}) {
    SCOPED_TRACE(page_workers ? "page workers" : "engine workers");
    cfg.set_page_worker_for_ranges(page_workers);
    auto renderer = open(cfg);
    const Document fresh = document(pdf_fixtures::five_pages());
    std::map<std::uint32_t, std::string> errors;
    ASSERT_TRUE(renderer.render_pages(fresh, 1, 8, [&](const PageResult& r) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().status, Status::PasswordRequired);
      errors[r.error().page] = r.error().worker_stderr;
    }).has_value());
    ASSERT_EQ(errors.size(), 8u);
    for (const auto& [page, text] : errors) {
      // An engine's share is every fourth page of the eight; a page worker's, its page.
      const std::uint32_t share = (page - 1) % 4 + 1;
      const std::string range =
          page_workers ? std::to_string(page) : std::to_string(share) + "-" + std::to_string(share + 4);
      EXPECT_EQ(text, "no document for " + range + "\n") << page;
    }
  }
}

// Worker endings the real worker and PDFium cannot be made to produce.
TEST_F(Client, EachWayAWorkerEndsHasItsStatus) {
  const fs::path crashes = home_ / ".quillmark/diagnostics/crashes";
  fs::create_directories(crashes);
  testing::write_file(crashes / "crash-20260101T000000Z-page-worker.json", "{}");
  const struct {
    const char* name;
    std::string worker;  // script body
    Status status;
    std::string message;  // a prefix
  } kCases[] = {
      {"crash", "kill -SEGV $$", Status::Crashed, "worker killed by SIGSEGV (signal 11): a crash in PDFium"},
      {"out of memory", "echo 'quillmark-page-worker: memory allocation failed' >&2; kill -ABRT $$",
       Status::OutOfMemory, "worker killed by SIGABRT (signal 6): out of memory"},
      {"internal failure", "echo 'internal failure at x.cpp:1:1: broken' >&2; exit 101", Status::InternalFailure,
       "worker exited with status 101 (internal failure of the worker; its crash report is in " + crashes.string()},
      {"bad answer", "cat >/dev/null; echo '{\"version\":1}'", Status::BadAnswer,
       "status 0 but unusable output: the header's members are not the contract's"},
      {"endless output", "cat >/dev/null; exec cat /dev/zero", Status::BadAnswer,
       "the worker's output went past the longest possible answer"},
      // The PNG is read apart from its header line: what follows it, or
      // falls short of it, is still seen.
      {"a byte past the PNG", std::string(QUILLMARK_WORKER_PATH) + " \"$@\"; printf x", Status::BadAnswer,
       "status 0 but unusable output: png_bytes is not the number of bytes after the header"},
      {"a PNG a byte short", std::string(QUILLMARK_WORKER_PATH) + " \"$@\" | head -c -1", Status::BadAnswer,
       "status 0 but unusable output: png_bytes is not the number of bytes after the header"},
      {"hangs", "exec sleep 600", Status::TimedOut, "the worker ran past the time limit (1.5 s)"},
      {"not executable", "", Status::CannotStartWorker, "cannot start "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Config cfg = config();
    const auto worker = script("worker.sh", c.worker);
    if (c.worker.empty()) ::chmod(worker.c_str(), 0600);
    cfg.set_page_worker(worker.string());
    // Only the hanging one meets the limit; 48 MB through a pipe may take a while.
    cfg.set_time_limit_ms(c.status == Status::TimedOut ? 1500 : 60'000);
    auto renderer = open(cfg);
    const auto page = renderer.render_page(document(pdf_fixtures::five_pages()), 1);
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().status, c.status);
    EXPECT_TRUE(page.error().message.starts_with(c.message)) << page.error().message;
    EXPECT_EQ(unreaped_children(), 0u);
  }

  // The crash report a crashing worker names, only when it is there.
  Config cfg = config();
  cfg.set_page_worker(script("crash.sh",
                             "echo 'quillmark-page-worker: killed by SIGSEGV; crash report "
                             "crash-20260101T000000Z-page-worker.json' >&2; kill -SEGV $$")
                          .string());
  auto renderer = open(cfg);
  const auto crashed = renderer.render_page(document(pdf_fixtures::five_pages()), 1);
  EXPECT_EQ(crashed.error().signal, SIGSEGV);
  EXPECT_EQ(crashed.error().crash_report, (crashes / "crash-20260101T000000Z-page-worker.json").string());
}

// A real worker crashing in PDFium (the fake one, on request) names its
// crash report on standard error; the failure carries the report's path.
TEST_F(Client, ARealCrashNamesItsReport) {
  Config cfg = config();
  const std::string fake = FAKE_PDFIUM_PATH;
  cfg.set_pdfium(fake, file_digest_text(fake).value());
  cfg.add_environment("FAKE_PDFIUM_CRASH_ON_PAGE=1");
  auto renderer = open(cfg);
  const auto page = renderer.render_page(document(pdf_fixtures::five_pages()), 1);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().status, Status::Crashed);
  EXPECT_EQ(page.error().signal, SIGSEGV);
  EXPECT_TRUE(page.error().crash_report.starts_with((home_ / ".quillmark/diagnostics/crashes/crash-").string()))
      << page.error().crash_report << "\n" << page.error().worker_stderr;
  EXPECT_TRUE(fs::is_regular_file(page.error().crash_report));
}

// The fake PDFium fails to make a bitmap: status 1, and the pdf-worker
// finds nothing wrong with the page, so the cause stays unknown.
TEST_F(Client, ARenderThatFailsForNoKnownCause) {
  const Document doc = document(pdf_fixtures::five_pages());
  Config cfg = config();
  const std::string fake = FAKE_PDFIUM_PATH;
  cfg.set_pdfium(fake, file_digest_text(fake).value());
  cfg.add_environment("FAKE_PDFIUM_PAGE_COUNT=5");
  cfg.add_environment("FAKE_PDFIUM_CREATE_FAILS=1");
  cfg.set_pdf_worker(forged_pdf_worker(facts_head(doc) +
                                       R"(,"page_count":5,"pages":[{"physical":1,"geometry":{"media_width":612000,"media_height":792000,"crop":{"x":0,"y":0,"width":612000,"height":792000},"rotation_degrees":0,"pixel_width":816,"pixel_height":1056}}]})")
                         .string());
  auto renderer = open(cfg);
  const auto page = renderer.render_page(doc, 1);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().status, Status::RenderFailed);
  EXPECT_EQ(page.error().message, "worker exited with status 1 (the job failed), though the page's geometry is sound");
  // Without a pdf-worker to ask, the cause is unknown too.
  cfg.set_pdf_worker((dir_ / "missing").string());
  auto without = open(cfg);
  const auto unknown = without.render_page(doc, 1);
  EXPECT_EQ(unknown.error().status, Status::RenderFailed);
  EXPECT_TRUE(unknown.error().message.starts_with("worker exited with status 1 (the job failed); the pdf-worker gave no cause: cannot start "))
      << unknown.error().message;
}

// Cancel from another thread: the calls return at once, the workers reaped.
TEST_F(Client, CancelEndsEveryCallAndReapsItsWorkers) {
  const Document doc = document(pdf_fixtures::five_pages());
  for (const bool page_workers : {true, false}) {
    SCOPED_TRACE(page_workers ? "page workers" : "engine workers");
    Config cfg = config();
    const auto hang = script("hang.sh", "exec sleep 600");
    cfg.set_page_worker(hang.string());
    cfg.set_engine_worker(hang.string());
    cfg.set_page_worker_for_ranges(page_workers);
    cfg.set_workers(2);
    auto renderer = open(cfg);
    std::optional<PageResult> single;
    std::thread one([&] { single = renderer.render_page(doc, 1); });
    std::vector<Status> statuses;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      renderer.cancel();
    });
    const auto ran =
        renderer.render_pages(doc, 1, 5, [&](const PageResult& r) { statuses.push_back(r.error().status); });
    one.join();
    canceller.join();
    EXPECT_EQ(ran.error().status, Status::Cancelled);
    EXPECT_EQ(statuses, std::vector<Status>(5, Status::Cancelled));
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->error().status, Status::Cancelled);
    EXPECT_EQ(unreaped_children(), 0u);
  }
}

// Two threads, eight pages each, a limit of 2: each worker counts the
// workers alive as it starts, through marker folders.
TEST_F(Client, TheWorkerLimitHoldsForEveryThread) {
  Config cfg = config();
  const fs::path alive = dir_ / "alive";
  fs::create_directories(alive);
  cfg.add_environment("ALIVE=" + alive.string());
  cfg.set_page_worker(script("counting.sh",
                             "mkdir \"$ALIVE/$$\"\nls \"$ALIVE\" | wc -l >> \"$ALIVE.log\"\nsleep 0.1\n"
                             "rmdir \"$ALIVE/$$\"\nexec '" QUILLMARK_WORKER_PATH "' \"$@\"")
                          .string());
  cfg.set_workers(2);
  cfg.set_page_worker_for_ranges(true);
  auto renderer = open(cfg);
  const Document doc = document(pdf_fixtures::five_pages());
  std::atomic<int> rendered{0};
  const auto run = [&] {
    ASSERT_TRUE(renderer.render_pages(doc, 1, 4, [&](const PageResult& r) { rendered += r.has_value(); }).has_value());
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  EXPECT_EQ(rendered, 8);
  std::istringstream counts(read_file(dir_ / "alive.log"));
  std::vector<int> seen;
  for (int n = 0; counts >> n;) seen.push_back(n);
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_LE(*std::max_element(seen.begin(), seen.end()), 2);
  EXPECT_EQ(*std::max_element(seen.begin(), seen.end()), 2);
}

// What a worker gets: its three streams and nothing else of ours, HOME and
// the named entries only, every signal at its default and none blocked, and
// the limits.
TEST_F(Client, AWorkerGetsOnlyWhatItIsGiven) {
  ::setenv("QUILLMARK_CLIENT_TEST_SECRET", "hunter2", 1);
  UniqueFd leaked(::open("/dev/null", O_RDONLY));  // not close-on-exec
  ASSERT_TRUE(leaked.valid());
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ::sigaction(SIGUSR2, &ignore, &before);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  Config cfg = config();
  cfg.add_environment("NAMED=yes");
  cfg.set_memory_limit(512ull << 20);
  cfg.set_time_limit_ms(7000);
  cfg.set_page_worker(script("report.sh",
                             "{ env | sort; ls /proc/self/fd | sort -n | tr '\\n' ' '; echo;"
                             " grep -E '^Sig(Blk|Ign)' /proc/self/status;"
                             " echo \"cpu $(ulimit -t) as $(ulimit -v) fsize $(ulimit -f)\"; } > \"$HOME/report\"\n"
                             "exit 1")
                          .string());
  auto renderer = open(cfg);
  (void)renderer.render_page(document(pdf_fixtures::five_pages()), 1);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR2, &before, nullptr);
  ::unsetenv("QUILLMARK_CLIENT_TEST_SECRET");

  const std::string report = read_file(home_ / "report");
  // dash adds PWD and keeps nothing else of its own.
  EXPECT_NE(report.find("HOME=" + home_.string() + "\nNAMED=yes\nPWD="), std::string::npos) << report;
  EXPECT_EQ(report.find("hunter2"), std::string::npos) << report;
  // ls's own listing descriptor is 3.
  EXPECT_NE(report.find("\n0 1 2 3 \n"), std::string::npos) << report;
  EXPECT_NE(report.find("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"), std::string::npos) << report;
  EXPECT_NE(report.find("cpu 7 as 524288 fsize 16384"), std::string::npos) << report;
}

// Older kernels, played to this process and so to its workers: before 5.11
// close_range cannot mark descriptors close-on-exec, before 5.9 there is no
// close_range and before 5.3 no pidfd_open. Workers still start with nothing
// but their streams, and their ends are still seen.
class ClientOnAnOlderKernel : public Client, public ::testing::WithParamInterface<testing::OlderKernel> {};

TEST_P(ClientOnAnOlderKernel, StartsWorkersWithTheirStreamsAloneAndSeesThemEnd) {
  const std::string pdf = pdf_fixtures::five_pages();
  const auto direct = testing::run_process(QUILLMARK_WORKER_PATH, {.args = {kPdfium, pinned_digest(), "2"}, .input = pdf});
  ASSERT_EQ(direct.exit_code, 0);
  Config listing = config();
  listing.set_page_worker(
      script("list.sh", "ls /proc/self/fd | sort -n | tr '\\n' ' ' > \"$HOME/descriptors\"; exit 1").string());
  Config engines = config();
  engines.set_workers(1);

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string problem = testing::act_as_older_kernel(GetParam());
        const UniqueFd leaked(::open("/dev/null", O_RDONLY));  // not close-on-exec
        if (problem.empty()) {
          auto renderer = open(listing);
          (void)renderer.render_page(document(pdf), 1);
          // ls's own listing descriptor is 3.
          if (const std::string seen = read_file(home_ / "descriptors"); seen != "0 1 2 3 ") {
            problem = "the worker had descriptors " + seen;
          }
        }
        if (problem.empty()) {
          auto renderer = open(engines);
          problem = differs_from(renderer, pdf, direct.out);
          if (problem.empty()) problem = not_every_page(renderer, pdf);
          if (unreaped_children() != 0) problem = "children left unreaped";
        }
        std::fputs(problem.c_str(), stderr);
        dir_.remove_now();
        std::_Exit(problem.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, ClientOnAnOlderKernel,
    ::testing::Values(testing::OlderKernel{"close_range_without_cloexec", false, true, false},
                      testing::OlderKernel{"no_close_range_nor_pidfd_open", true, false, true}),
    [](const ::testing::TestParamInfo<testing::OlderKernel>& kernel) { return std::string(kernel.param.name); });

// Without /proc and without close_range, the child has only the descriptor
// limit to go by. The worker probes the number the test leaked, since it has
// no listing either.
TEST_F(Client, WithoutProcNorCloseRangeAWorkerStillGetsNoInheritedDescriptor) {
  const std::string pdf = pdf_fixtures::five_pages();
  const auto direct = testing::run_process(QUILLMARK_WORKER_PATH, {.args = {kPdfium, pinned_digest(), "2"}, .input = pdf});
  ASSERT_EQ(direct.exit_code, 0);

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string problem = testing::act_as_older_kernel({"no_close_range", true, false, false});
        if (problem.empty()) problem = testing::hide_proc();
        const UniqueFd leaked(::open("/dev/null", O_RDONLY));  // not close-on-exec
        // dash keeps its script open at 10 and above.
        if (problem.empty() && (!leaked.valid() || leaked.get() >= 10)) problem = "no low descriptor to leak";
        if (problem.empty()) {
          Config probing = config();
          probing.add_environment("LEAKED=" + std::to_string(leaked.get()));
          probing.set_page_worker(script("probe.sh",
                                         "if (: <&$LEAKED) 2>/dev/null; then r=open; else r=closed; fi\n"
                                         "echo $r > \"$HOME/leaked\"; exit 1")
                                      .string());
          auto renderer = open(probing);
          (void)renderer.render_page(document(pdf), 1);
          if (const std::string seen = read_file(home_ / "leaked"); seen != "closed\n") {
            problem = "the leaked descriptor was " + seen;
          }
        }
        // A worker of the sanitizer build needs /proc for the sanitizers' own runtime.
        if (problem.empty() && !QUILLMARK_SANITIZER_BUILD) {
          auto renderer = open(config());
          problem = differs_from(renderer, pdf, direct.out);
        }
        std::fputs(problem.c_str(), stderr);
        dir_.remove_now();
        std::_Exit(problem.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// Linux keeps a reaped child's status for its pidfd from 6.15 on.
bool kernel_keeps_reaped_status() {
  utsname name{};
  if (::uname(&name) != 0) return false;
  unsigned major = 0, minor = 0;
  if (std::sscanf(name.release, "%u.%u", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 15);
}

// A host that ignores SIGCHLD, or that reaps every child itself, still gets
// each worker's answer and the status that ended it.
TEST_F(Client, AHostThatReapsItsChildrenStillGetsTheirStatuses) {
  if (!kernel_keeps_reaped_status()) GTEST_SKIP() << "before Linux 6.15 a reaped child's status is lost";
  const std::string pdf = pdf_fixtures::five_pages();
  const auto direct = testing::run_process(QUILLMARK_WORKER_PATH, {.args = {kPdfium, pinned_digest(), "2"}, .input = pdf});
  ASSERT_EQ(direct.exit_code, 0);
  Config crashing = config();
  // Each lives a moment, as a real worker does while it loads PDFium: one
  // that ends before the library has its handle is reaped unseen.
  crashing.set_page_worker(script("crash.sh", "sleep 0.2; kill -SEGV $$").string());
  Config failing = config();
  failing.set_page_worker(script("fail.sh", "sleep 0.2; exit 1").string());
  failing.set_pdf_worker(forged_pdf_worker(R"({"version":1})").string());

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool ignore : {true, false}) {
    SCOPED_TRACE(ignore ? "SIGCHLD ignored" : "every child reaped by the host");
    EXPECT_EXIT(
        {
          std::atomic<bool> stop{false};
          std::thread reaper;
          if (ignore) {
            ::signal(SIGCHLD, SIG_IGN);
          } else {
            reaper = std::thread([&stop] {
              while (!stop) {
                if (::waitpid(-1, nullptr, WNOHANG) <= 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
            });
          }
          std::string problem;
          {
            auto renderer = open(config());
            problem = differs_from(renderer, pdf, direct.out);
            if (problem.empty()) problem = not_every_page(renderer, pdf);
          }
          if (problem.empty()) {
            auto renderer = open(crashing);
            const auto page = renderer.render_page(document(pdf), 1);
            if (page.has_value() || page.error().status != Status::Crashed || page.error().signal != SIGSEGV) {
              problem = "a crashed worker: " + (page.has_value() ? std::string("rendered") : page.error().message);
            }
          }
          if (problem.empty()) {
            auto renderer = open(failing);
            const auto page = renderer.render_page(document(pdf), 1);
            if (page.has_value() || page.error().message.find("status 1") == std::string::npos) {
              problem = "a failed job: " + (page.has_value() ? std::string("rendered") : page.error().message);
            }
          }
          stop = true;
          if (reaper.joinable()) reaper.join();
          std::fputs(problem.c_str(), stderr);
          dir_.remove_now();
          std::_Exit(problem.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
  }
}

// A document from a path keeps the bytes it hashed: with the file removed,
// or replaced by another PDF, every worker still gets the document hashed.
TEST_F(Client, ADocumentFromAPathKeepsTheBytesItHashed) {
  const std::string pdf = pdf_fixtures::five_pages();
  const auto direct = testing::run_process(QUILLMARK_WORKER_PATH, {.args = {kPdfium, pinned_digest(), "2"}, .input = pdf});
  ASSERT_EQ(direct.exit_code, 0);
  auto renderer = open(config());
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    const auto path = dir_.write("kept.pdf", pdf);
    const Document doc = Document::from_path(path.string()).value();
    fs::remove(path);
    if (replaced) dir_.write("kept.pdf", pdf_fixtures::sample_document());
    const auto page = renderer.render_page(doc, 2);
    ASSERT_TRUE(page.has_value()) << page.error().message;
    EXPECT_EQ(page->header + "\n" + page->png, direct.out);
    std::size_t rendered = 0;
    ASSERT_TRUE(renderer.render_pages(doc, 1, 5, [&](const PageResult& r) { rendered += r.has_value(); }).has_value());
    EXPECT_EQ(rendered, 5u);
  }
}

// A range to the document's end: the pdf-worker counts the pages once per
// document, each page gets one call, and a document that does not open, or
// a first page past the end, fails the call as a whole.
TEST_F(Client, ARangeToTheLastPageIsCountedOnce) {
  const Document doc = document(pdf_fixtures::five_pages());
  Config cfg = config();
  cfg.set_pdf_worker(forged_pdf_worker(facts_head(doc) + R"(,"page_count":5})").string());
  auto renderer = open(cfg);
  for (const bool page_workers : {false, true}) {
    SCOPED_TRACE(page_workers ? "page workers" : "engine workers");
    cfg.set_page_worker_for_ranges(page_workers);
    auto each = open(cfg);
    std::vector<std::uint32_t> pages;
    ASSERT_TRUE(each.render_pages(doc, 2, kLastPage, [&](const PageResult& r) {
      EXPECT_TRUE(r.has_value());
      pages.push_back(r.has_value() ? r->page : r.error().page);
    }).has_value());
    std::sort(pages.begin(), pages.end());
    EXPECT_EQ(pages, (std::vector<std::uint32_t>{2, 3, 4, 5}));
  }
  EXPECT_EQ(pdf_worker_runs(), 1u);
  std::size_t calls = 0;
  const auto past = renderer.render_pages(doc, 6, kLastPage, [&](const PageResult&) { ++calls; });
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().status, Status::PageOutOfRange);
  EXPECT_EQ(past.error().message, "past the end of the document (5 pages)");
  EXPECT_EQ(calls, 0u);

  const Document text = document(pdf_fixtures::not_a_pdf());
  Config not_a_pdf = config();
  not_a_pdf.set_pdf_worker(script("text-pdf-worker.sh", "cat >/dev/null; printf '%s\\n' '" + facts_head(text) +
                                                             R"(,"open_error":"format"})" + "'")
                               .string());
  auto other = open(not_a_pdf);
  const auto unopened = other.render_pages(text, 1, kLastPage, [&](const PageResult&) { ++calls; });
  ASSERT_FALSE(unopened.has_value());
  EXPECT_EQ(unopened.error().status, Status::NotAPdf);
  EXPECT_EQ(calls, 0u);
}

// A system call that fails is named with the system's reason, in one form:
// out of descriptors, the worker's pipes cannot be made.
// With every descriptor taken, the worker's pipes cannot be made.
void expect_pipes_fail_with_their_reason(Renderer& renderer, const Document& doc) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  std::vector<UniqueFd> filler;
  {
    rlimit low = before;
    low.rlim_cur = std::min<rlim_t>(before.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) {
      UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) break;
      filler.push_back(std::move(fd));
    }
  }
  const auto page = renderer.render_page(doc, 1);
  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().status, Status::CannotStartWorker);
  EXPECT_EQ(page.error().message, "cannot create the worker's pipes (pipe): " + std::string(std::strerror(EMFILE)));
}

TEST_F(Client, AFailedSystemCallIsNamedWithItsReason) {
  auto renderer = open(config());
  const Document doc = document(pdf_fixtures::five_pages());
  // The sanitizers' runtime makes a pipe to learn whether memory can be read,
  // and takes a failed one for a bad object: there, with no descriptor left,
  // it would report the client's first shared pointer.
  if (!QUILLMARK_SANITIZER_BUILD) expect_pipes_fail_with_their_reason(renderer, doc);

  Config missing = config();
  const std::string nowhere = (dir_ / "no-such-worker").string();
  missing.set_page_worker(nowhere);
  auto without = open(missing);
  const auto unstarted = without.render_page(doc, 1);
  ASSERT_FALSE(unstarted.has_value());
  EXPECT_EQ(unstarted.error().message, "cannot start " + nowhere + " (execve): " + std::strerror(ENOENT));
  EXPECT_EQ(Document::from_path(nowhere).error().message,
            "cannot open " + nowhere + " (open): " + std::string(std::strerror(ENOENT)));
}

// A page lent to a callback can be kept, without a copy, past the call; a
// range may run to the last page from C too.
TEST_F(Client, ACallbackKeepsItsPages) {
  qm_config* cfg = nullptr;
  ASSERT_EQ(qm_config_new(&cfg), QM_OK);
  const std::string home = "HOME=" + home_.string();
  ASSERT_EQ(qm_config_set_page_worker(cfg, QUILLMARK_WORKER_PATH), QM_OK);
  ASSERT_EQ(qm_config_set_pdf_worker(cfg, QUILLMARK_PDF_WORKER_PATH), QM_OK);
  ASSERT_EQ(qm_config_set_engine_worker(cfg, QUILLMARK_ENGINE_WORKER_PATH), QM_OK);
  ASSERT_EQ(qm_config_add_environment(cfg, home.c_str()), QM_OK);
  ASSERT_EQ(qm_config_set_pdfium(cfg, kPdfium.c_str(), pinned_digest().c_str()), QM_OK);
  qm_renderer* renderer = nullptr;
  ASSERT_EQ(qm_renderer_open(cfg, &renderer), QM_OK);
  const std::string pdf = pdf_fixtures::five_pages();
  qm_document* document = nullptr;
  ASSERT_EQ(qm_document_open_bytes(pdf.data(), pdf.size(), &document), QM_OK);
  std::vector<qm_page*> kept;
  const auto keep = [](void* user, const qm_page* page) {
    static_cast<std::vector<qm_page*>*>(user)->push_back(qm_page_keep(page));
  };
  ASSERT_EQ(qm_render_pages(renderer, document, 1, QM_LAST_PAGE, keep, &kept), QM_OK);
  qm_document_free(document);
  qm_renderer_free(renderer);
  ASSERT_EQ(kept.size(), 5u);
  const auto direct = testing::run_process(QUILLMARK_WORKER_PATH, {.args = {kPdfium, pinned_digest(), "2"}, .input = pdf});
  for (qm_page* page : kept) {
    ASSERT_EQ(qm_page_status(page), QM_OK);
    if (qm_page_number(page) != 2) continue;
    const unsigned char* png = nullptr;
    std::size_t size = 0;
    qm_page_png(page, &png, &size);
    EXPECT_EQ(std::string(qm_page_header(page)) + "\n" + std::string(reinterpret_cast<const char*>(png), size),
              direct.out);
  }
  EXPECT_EQ(qm_page_keep(nullptr), nullptr);
  for (qm_page* page : kept) qm_page_free(page);
  qm_config_free(cfg);
}

// A token stops the calls it is given to, from another thread, and no
// other: a page asked for meanwhile on the same renderer renders.
TEST_F(Client, ACancelTokenStopsItsOwnCallAlone) {
  const Document doc = document(pdf_fixtures::five_pages());
  Config cfg = config();
  cfg.set_page_worker(hanging_but_page_one().string());
  cfg.set_engine_worker(hanging_but_page_one().string());
  cfg.set_workers(6);
  auto renderer = open(cfg);
  for (const Isolation isolation : {Isolation::Page, Isolation::Document}) {
    SCOPED_TRACE(isolation == Isolation::Page ? "page workers" : "engine workers");
    CancelToken token;
    std::vector<Status> statuses;
    std::expected<void, Failure> ran;
    std::thread range([&] {
      ran = renderer.render_pages(doc, 2, 5, RenderOptions{.isolation = isolation, .cancels = {token}},
                                  [&](const PageResult& r) { statuses.push_back(r.error().status); });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto alone = renderer.render_page(doc, 1);
    EXPECT_TRUE(alone.has_value()) << alone.error().message;
    token.cancel();
    range.join();
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().status, Status::Cancelled);
    EXPECT_EQ(statuses, std::vector<Status>(4, Status::Cancelled));
    // A token cancelled before the call stops it before any worker.
    const auto late = renderer.render_page(doc, 1, RenderOptions{.cancels = {token}});
    EXPECT_EQ(late.error().status, Status::Cancelled);
    EXPECT_EQ(unreaped_children(), 0u);
  }
}

// A C handler that returns nonzero stops its own call: every page still has
// its call, and a call of another thread goes on to its own end.
TEST_F(Client, AHandlerStopsItsOwnCall) {
  qm_config* cfg = c_config();
  ASSERT_EQ(qm_config_set_page_worker(cfg, hanging_but_page_one().c_str()), QM_OK);
  ASSERT_EQ(qm_config_set_time_limit_ms(cfg, 2000), QM_OK);
  ASSERT_EQ(qm_config_set_workers(cfg, 8), QM_OK);
  qm_renderer* renderer = nullptr;
  ASSERT_EQ(qm_renderer_open(cfg, &renderer), QM_OK);
  const std::string pdf = pdf_fixtures::five_pages();
  qm_document* document = nullptr;
  ASSERT_EQ(qm_document_open_bytes(pdf.data(), pdf.size(), &document), QM_OK);
  qm_status other = QM_OK;
  std::thread hanging([&] {
    qm_page* page = nullptr;
    other = qm_render_page(renderer, document, 3, &page);
    qm_page_free(page);
  });
  qm_options* options = nullptr;
  ASSERT_EQ(qm_options_new(&options), QM_OK);
  ASSERT_EQ(qm_options_set_isolation(options, QM_ISOLATION_PAGE), QM_OK);
  std::map<std::uint32_t, qm_status> statuses;
  const auto stop_at_first = [](void* user, const qm_page* page) -> int {
    auto& seen = *static_cast<std::map<std::uint32_t, qm_status>*>(user);
    seen[qm_page_number(page)] = qm_page_status(page);
    return 1;
  };
  EXPECT_EQ(qm_render_pages_with(renderer, document, 1, 5, options, stop_at_first, &statuses), QM_CANCELLED);
  hanging.join();
  EXPECT_EQ(other, QM_TIMED_OUT);
  EXPECT_EQ(statuses, (std::map<std::uint32_t, qm_status>{
                          {1, QM_OK}, {2, QM_CANCELLED}, {3, QM_CANCELLED}, {4, QM_CANCELLED}, {5, QM_CANCELLED}}));
  qm_options_free(options);
  qm_document_free(document);
  qm_renderer_free(renderer);
  qm_config_free(cfg);
}

// From C: a refusal as a value with its text, the size a page refused for
// the pixel limit would have had, and the folder of crash reports.
TEST_F(Client, TheCFaceGivesRefusalsAndCrashFolders) {
  qm_config* cfg = c_config();
  qm_renderer* renderer = nullptr;
  ASSERT_EQ(qm_renderer_open(cfg, &renderer), QM_OK);
  const std::string crashes = (home_ / ".quillmark/diagnostics/crashes").string();
  EXPECT_EQ(qm_renderer_crash_folder(renderer), crashes);
  const struct {
    std::string pdf;
    qm_status status;
    qm_refusal refusal;
    std::uint32_t width, height;
  } kCases[] = {
      {pdf_fixtures::oversized_page(), QM_PIXEL_LIMIT, QM_REFUSAL_PIXEL_LIMIT, 13334, 13334},
      {pdf_fixtures::media_off_origin(), QM_UNSUPPORTED_PAGE, QM_REFUSAL_UNSUPPORTED_MEDIA_ORIGIN, 0, 0},
      {pdf_fixtures::five_pages(), QM_OK, QM_REFUSAL_NONE, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(qm_status_name(c.status));
    qm_document* document = nullptr;
    ASSERT_EQ(qm_document_open_bytes(c.pdf.data(), c.pdf.size(), &document), QM_OK);
    qm_page* page = nullptr;
    EXPECT_EQ(qm_render_page_with(renderer, document, 1, nullptr, &page), c.status);
    EXPECT_EQ(qm_page_refusal_code(page), c.refusal);
    std::uint32_t width = 1, height = 1;
    qm_page_refused_pixel_size(page, &width, &height);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    if (c.status == QM_UNSUPPORTED_PAGE) {
      EXPECT_STREQ(qm_page_refusal(page), qm_refusal_text(c.refusal));
    }
    EXPECT_EQ(qm_page_crash_folder(page), nullptr);
    qm_page_free(page);
    qm_document_free(document);
  }
  qm_renderer_free(renderer);

  ASSERT_EQ(qm_config_set_page_worker(cfg, script("internal.sh", "exit 101").c_str()), QM_OK);
  ASSERT_EQ(qm_renderer_open(cfg, &renderer), QM_OK);
  const std::string pdf = pdf_fixtures::five_pages();
  qm_document* document = nullptr;
  ASSERT_EQ(qm_document_open_bytes(pdf.data(), pdf.size(), &document), QM_OK);
  qm_page* page = nullptr;
  EXPECT_EQ(qm_render_page(renderer, document, 1, &page), QM_INTERNAL_FAILURE);
  ASSERT_NE(qm_page_crash_folder(page), nullptr);
  EXPECT_EQ(qm_page_crash_folder(page), crashes);
  qm_page_free(page);
  qm_document_free(document);
  qm_renderer_free(renderer);
  qm_config_free(cfg);
}

// A page asked for while a range holds every worker does not wait for the
// range: the range's engine gives its worker back at its next page, and a
// new engine takes the rest of the share after.
TEST_F(Client, ASinglePageDoesNotWaitForARange) {
  std::vector<pdf_fixtures::SimplePage> pages(100);
  for (auto& page : pages) page.media_box = "[0 0 600 800]";
  const Document doc = document(pdf_fixtures::simple_document(pages));
  Config cfg = config();
  cfg.set_engine_worker(script("engine.sh", "echo \"$3\" >> \"$HOME/engine.log\"; exec " +
                                                std::string(QUILLMARK_ENGINE_WORKER_PATH) + " \"$@\"")
                            .string());
  cfg.set_workers(1);
  auto renderer = open(cfg);
  std::optional<PageResult> single;
  std::size_t rendered = 0;
  ASSERT_TRUE(renderer.render_pages(doc, 1, 100, [&](const PageResult& r) {
    rendered += r.has_value();
    if (!single.has_value()) single = renderer.render_page(doc, 100);
  }).has_value());
  EXPECT_EQ(rendered, 100u);
  ASSERT_TRUE(single.has_value());
  EXPECT_TRUE(single->has_value());
  // The share was split where it gave way: a second engine took the rest.
  const std::string log = read_file(home_ / "engine.log");
  EXPECT_TRUE(log.starts_with("1-100\n")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_TRUE(log.ends_with("-100\n")) << log;
}

// Fifty pages through two workers leave no descriptor and no child behind.
TEST_F(Client, ManyPagesLeaveNothingBehind) {
  std::vector<pdf_fixtures::SimplePage> pages(50);
  for (auto& page : pages) page.media_box = "[0 0 100 100]";
  const auto path = dir_.write("fifty.pdf", pdf_fixtures::simple_document(pages));
  const std::size_t descriptors = open_descriptors();
  for (const bool page_workers : {false, true}) {
    SCOPED_TRACE(page_workers ? "page workers" : "engine workers");
    Config cfg = config();
    cfg.set_page_worker_for_ranges(page_workers);
    auto renderer = open(cfg);
    const Document doc = Document::from_path(path.string()).value();
    std::set<std::uint32_t> rendered;
    ASSERT_TRUE(renderer.render_pages(doc, 1, 50, [&](const PageResult& r) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      rendered.insert(r->page);
    }).has_value());
    EXPECT_EQ(rendered.size(), 50u);
    EXPECT_EQ(unreaped_children(), 0u);
  }
  EXPECT_EQ(open_descriptors(), descriptors);
}

// Engine workers: each takes a share of the range and frames its pages, byte
// for byte the page worker's answers.
TEST_F(Client, EngineWorkersGiveThePageWorkersAnswers) {
  const std::string pdf = pdf_fixtures::sample_document();
  Config cfg = config();
  auto renderer = open(cfg);
  const Document doc = document(pdf);
  std::map<std::uint32_t, RenderedPage> framed;
  ASSERT_TRUE(renderer.render_pages(doc, 1, 3, [&](const PageResult& r) {
    ASSERT_TRUE(r.has_value()) << r.error().message;
    framed.emplace(r->page, *r);
  }).has_value());
  ASSERT_EQ(framed.size(), 3u);
  for (std::uint32_t page = 1; page <= 3; ++page) {
    SCOPED_TRACE(page);
    const auto alone = renderer.render_page(doc, page);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(framed[page].header, alone->header);
    EXPECT_EQ(framed[page].png, alone->png);
  }
  EXPECT_EQ(unreaped_children(), 0u);
}

// Failing pages in the middle of a range: their frames say why, and the
// pages after them still come.
TEST_F(Client, AnEngineGoesOnPastFailingPages) {
  std::vector<pdf_fixtures::SimplePage> pages(10);
  for (std::size_t i = 3; i < 6; ++i) pages[i].media_box = "[0 0 10000 10000]";
  const auto packed = pdf_fixtures::qpdf_rewrite(pdf_fixtures::simple_document(pages), {"--object-streams=generate"});
  ASSERT_TRUE(packed.has_value()) << packed.error();
  Config cfg = config();
  cfg.set_workers(1);
  auto renderer = open(cfg);
  std::map<std::uint32_t, Status> statuses;
  ASSERT_TRUE(renderer.render_pages(document(*packed), 1, 10, [&](const PageResult& r) {
    statuses[r.has_value() ? r->page : r.error().page] = r.has_value() ? Status::Ok : r.error().status;
  }).has_value());
  ASSERT_EQ(statuses.size(), 10u);
  for (std::uint32_t page = 1; page <= 10; ++page) {
    EXPECT_EQ(statuses[page], page >= 4 && page <= 6 ? Status::PixelLimit : Status::Ok) << page;
  }
}

// A page that crashes or hangs its engine costs that page alone: a new
// engine takes the pages after it.
TEST_F(Client, AnEngineThatDiesOrHangsOnAPageCostsThatPage) {
  const std::string fake = FAKE_PDFIUM_PATH;
  const struct {
    const char* name;
    const char* environment;
    Status status;
  } kCases[] = {
      {"crash", "FAKE_PDFIUM_CRASH_ON_PAGE=3", Status::Crashed},
      {"hang", "FAKE_PDFIUM_HANG_ON_PAGE=3", Status::TimedOut},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Config cfg = config();
    cfg.set_pdfium(fake, file_digest_text(fake).value());
    cfg.add_environment("FAKE_PDFIUM_PAGE_COUNT=6");
    cfg.add_environment(c.environment);
    cfg.set_time_limit_ms(3000);
    cfg.set_workers(1);
    auto renderer = open(cfg);
    std::map<std::uint32_t, Status> statuses;
    ASSERT_TRUE(renderer.render_pages(document(pdf_fixtures::five_pages()), 1, 6, [&](const PageResult& r) {
      statuses[r.has_value() ? r->page : r.error().page] = r.has_value() ? Status::Ok : r.error().status;
    }).has_value());
    ASSERT_EQ(statuses.size(), 6u);
    for (std::uint32_t page = 1; page <= 6; ++page) EXPECT_EQ(statuses[page], page == 3 ? c.status : Status::Ok) << page;
    EXPECT_EQ(unreaped_children(), 0u);
  }
}

// A document that kills two engines in a row before any frame is not tried
// page by page: the rest of the range fails with that cause.
TEST_F(Client, TwoEnginesDeadBeforeAnyFrameEndTheRange) {
  Config cfg = config();
  cfg.set_engine_worker(script("dying-engine.sh", "echo run >> \"$HOME/engine.log\"; kill -SEGV $$").string());
  cfg.set_workers(1);
  auto renderer = open(cfg);
  std::vector<Status> statuses;
  ASSERT_TRUE(renderer.render_pages(document(pdf_fixtures::five_pages()), 1, 5, [&](const PageResult& r) {
    statuses.push_back(r.error().status);
  }).has_value());
  EXPECT_EQ(statuses, std::vector<Status>(5, Status::Crashed));
  EXPECT_EQ(read_file(home_ / "engine.log"), "run\nrun\n");
}

// A time limit beyond any deadline the clock can hold is no limit, not an
// instant timeout: every page renders, through a page worker and an engine.
TEST_F(Client, AnEndlessTimeLimitIsNoLimit) {
  for (const std::uint64_t limit : {UINT64_MAX, std::uint64_t{1} << 62, std::uint64_t{10'000'000'000'000}}) {
    SCOPED_TRACE(limit);
    Config cfg = config();
    cfg.set_time_limit_ms(limit);
    auto renderer = open(cfg);
    const Document doc = document(pdf_fixtures::five_pages());
    const auto page = renderer.render_page(doc, 1);
    EXPECT_TRUE(page.has_value()) << page.error().message;
    std::size_t rendered = 0;
    ASSERT_TRUE(renderer.render_pages(doc, 1, 5, [&](const PageResult& r) { rendered += r.has_value(); }).has_value());
    EXPECT_EQ(rendered, 5u);
  }
}

// The C face says why a call failed, not only its status, and only to the
// thread that made the call.
TEST_F(Client, TheCFaceSaysWhyACallFailed) {
  qm_config* cfg = nullptr;
  ASSERT_EQ(qm_config_new(&cfg), QM_OK);
  EXPECT_EQ(qm_last_failure(), nullptr);
  const std::string home = "HOME=" + home_.string();
  ASSERT_EQ(qm_config_set_page_worker(cfg, QUILLMARK_WORKER_PATH), QM_OK);
  ASSERT_EQ(qm_config_set_pdf_worker(cfg, QUILLMARK_PDF_WORKER_PATH), QM_OK);
  ASSERT_EQ(qm_config_set_engine_worker(cfg, QUILLMARK_ENGINE_WORKER_PATH), QM_OK);
  ASSERT_EQ(qm_config_add_environment(cfg, home.c_str()), QM_OK);
  ASSERT_EQ(qm_config_set_pdfium(cfg, kPdfium.c_str(), std::string(64, '0').c_str()), QM_OK);
  qm_renderer* renderer = nullptr;
  ASSERT_EQ(qm_renderer_open(cfg, &renderer), QM_LIBRARY_CHANGED);
  ASSERT_NE(qm_last_failure(), nullptr);
  EXPECT_EQ(qm_page_status(qm_last_failure()), QM_LIBRARY_CHANGED);
  EXPECT_NE(std::string(qm_page_message(qm_last_failure())).find("is not the pinned build"), std::string::npos);

  ASSERT_EQ(qm_config_set_pdfium(cfg, kPdfium.c_str(), pinned_digest().c_str()), QM_OK);
  EXPECT_EQ(qm_last_failure(), nullptr);
  ASSERT_EQ(qm_renderer_open(cfg, &renderer), QM_OK);
  const std::string text = pdf_fixtures::not_a_pdf();
  qm_document* document = nullptr;
  ASSERT_EQ(qm_document_open_bytes(text.data(), text.size(), &document), QM_OK);
  std::uint32_t count = 0;
  EXPECT_EQ(qm_page_count(renderer, document, &count), QM_NOT_A_PDF);
  ASSERT_NE(qm_last_failure(), nullptr);
  EXPECT_EQ(qm_page_status(qm_last_failure()), QM_NOT_A_PDF);
  EXPECT_STRNE(qm_page_message(qm_last_failure()), "");
  std::thread([] { EXPECT_EQ(qm_last_failure(), nullptr); }).join();
  EXPECT_EQ(qm_page_count(renderer, nullptr, &count), QM_INVALID_ARGUMENT);
  EXPECT_STREQ(qm_page_message(qm_last_failure()), "the renderer, the document or count is NULL");

  qm_document_free(document);
  qm_renderer_free(renderer);
  qm_config_free(cfg);
}

// Ranges at the far end of the page numbers, and longer than an engine
// worker takes: every page gets exactly one callback, and the real ones render.
TEST_F(Client, EngineRangesAtTheLastPageNumberAndLongerThanAWorkerTakes) {
  const struct {
    std::uint32_t first, last;
    std::size_t rendered;
  } kCases[] = {
      {4294967294u, 4294967295u, 0},
      {1, contract::kLongestPageRange + 1, 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.last);
    Config cfg = config();
    cfg.set_workers(1);
    auto renderer = open(cfg);
    std::size_t rendered = 0, past_the_end = 0, other = 0;
    ASSERT_TRUE(renderer.render_pages(document(pdf_fixtures::five_pages()), c.first, c.last, [&](const PageResult& r) {
      if (r.has_value()) {
        ++rendered;
      } else if (r.error().status == Status::PageOutOfRange) {
        ++past_the_end;
      } else {
        ++other;
      }
    }).has_value());
    EXPECT_EQ(rendered, c.rendered);
    EXPECT_EQ(past_the_end, std::uint64_t{c.last} - c.first + 1 - c.rendered);
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(unreaped_children(), 0u);
  }
}

// A cancel from the callback, after a page whose engine died, stops the
// range: no new engine takes the pages after it.
TEST_F(Client, ACancelFromTheCallbackStopsTheEngines) {
  const std::string fake = FAKE_PDFIUM_PATH;
  Config cfg = config();
  cfg.set_pdfium(fake, file_digest_text(fake).value());
  cfg.add_environment("FAKE_PDFIUM_PAGE_COUNT=10");
  cfg.add_environment("FAKE_PDFIUM_CRASH_ON_PAGE=3");
  cfg.set_workers(1);
  auto renderer = open(cfg);
  std::map<std::uint32_t, Status> statuses;
  const auto done = renderer.render_pages(document(pdf_fixtures::five_pages()), 1, 10, [&](const PageResult& r) {
    statuses[r.has_value() ? r->page : r.error().page] = r.has_value() ? Status::Ok : r.error().status;
    if (!r.has_value()) renderer.cancel();
  });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().status, Status::Cancelled);
  ASSERT_EQ(statuses.size(), 10u);
  for (std::uint32_t page = 1; page <= 10; ++page) {
    EXPECT_EQ(statuses[page], page < 3 ? Status::Ok : page == 3 ? Status::Crashed : Status::Cancelled) << page;
  }
  EXPECT_EQ(unreaped_children(), 0u);
}

// Every page of `pdf` through each way a call can take, each page's answer
// (header, newline, PNG) in page order.
std::vector<std::string> answers_by_path(Renderer& renderer, const Document& pdf, std::uint32_t count,
                                         RenderOptions options, const std::string& path) {
  std::vector<std::string> answers(count);
  const auto keep = [&](const PageResult& r) {
    if (!r.has_value()) {
      ADD_FAILURE() << path << " page " << r.error().page << ": " << r.error().message;
      return;
    }
    answers[r->page - 1] = r->header + "\n" + r->png;
  };
  if (path == "render_page") {
    for (std::uint32_t page = 1; page <= count; ++page) keep(renderer.render_page(pdf, page, options));
    return answers;
  }
  options.isolation = path == "a worker per page" ? Isolation::Page : Isolation::Document;
  EXPECT_TRUE(renderer.render_pages(pdf, 1, count, options, keep).has_value()) << path;
  return answers;
}

// A resolution or a fit box gives, through every call and isolation, the
// engine worker's own frames for those options: the sizes the client checks
// are the rule's, on every rotation and an offset crop box.
TEST_F(Client, AResolutionOrAFitBoxReachesEveryCall) {
  Config cfg = config();
  cfg.set_pdf_worker(QUILLMARK_PDF_WORKER_PATH);
  auto renderer = open(cfg);
  const std::string pdf = pdf_fixtures::sample_document();  // its page 2 is turned
  const auto doc = document(pdf);
  const struct {
    RenderOptions options;
    const char* argument;
  } kCases[] = {
      {RenderOptions{.dpi = 150}, "--dpi=150"},
      {RenderOptions{.fit_width = 256, .fit_height = 256}, "--fit=256x256"},
      {RenderOptions{.fit_width = 1000, .fit_height = 100}, "--fit=1000x100"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.argument);
    const auto engine = testing::run_process(
        QUILLMARK_ENGINE_WORKER_PATH,
        testing::ProcessOptions{.args = {kPdfium, pinned_digest(), "1-3", c.argument}, .input = pdf});
    ASSERT_EQ(engine.exit_code, 0) << engine.err;
    for (const std::string path : {"render_page", "a range", "a worker per page"}) {
      SCOPED_TRACE(path);
      std::string frames;
      for (const std::string& answer : answers_by_path(renderer, doc, 3, c.options, path)) frames += answer;
      ASSERT_LT(frames.size(), engine.out.size());
      EXPECT_TRUE(engine.out.compare(0, frames.size(), frames) == 0);
      EXPECT_TRUE(engine.out.substr(frames.size()).starts_with(contract::kClosingLineStart));
    }
  }
  // What no worker would take is refused before any starts.
  for (const RenderOptions& bad : {RenderOptions{.dpi = 9601}, RenderOptions{.dpi = 72, .fit_width = 9, .fit_height = 9},
                                   RenderOptions{.fit_width = 9}, RenderOptions{.fit_width = 65536, .fit_height = 1}}) {
    EXPECT_EQ(renderer.render_page(doc, 1, bad).error().status, Status::InvalidArgument);
    EXPECT_EQ(renderer.render_pages(doc, 1, 2, bad, [](const PageResult&) {}).error().status, Status::InvalidArgument);
  }
}

// Over the pixel limit at a resolution or a box, a page is refused with the
// size it would have had, whichever worker was asked.
TEST_F(Client, ThePixelLimitHoldsAtEveryResolution) {
  auto renderer = open(config());
  const auto a4 = document(pdf_fixtures::a4_page());
  const struct {
    RenderOptions options;
    std::uint32_t width, height;
  } kCases[] = {
      {RenderOptions{.dpi = 600}, 4961, 7016},
      {RenderOptions{.fit_width = 65535, .fit_height = 65535}, 46338, 65535},
  };
  for (const auto& c : kCases) {
    const auto page = renderer.render_page(a4, 1, c.options);
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().status, Status::PixelLimit);
    EXPECT_EQ(page.error().refusal_kind, Refusal::PixelLimit);
    EXPECT_EQ(page.error().pixel_width, c.width);
    EXPECT_EQ(page.error().pixel_height, c.height);
  }
}

// A document under a user password: without it and with a wrong one, every
// call says which; with it, every call renders the plain document's pixels,
// and the page count works. From C as from C++.
TEST_F(Client, APasswordOpensTheDocumentForEveryCall) {
  const std::string plain = pdf_fixtures::sample_document();
  const auto encrypted = pdf_fixtures::encrypted(plain, "open sesame");
  ASSERT_TRUE(encrypted.has_value()) << encrypted.error();
  Config cfg = config();
  cfg.set_pdf_worker(QUILLMARK_PDF_WORKER_PATH);
  auto renderer = open(cfg);
  auto doc = document(*encrypted);

  const auto refused_with = [&](const std::string& message) {
    SCOPED_TRACE(message);
    const auto count = renderer.page_count(doc);
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().status, Status::PasswordRequired);
    EXPECT_EQ(count.error().message, message);
    const auto page = renderer.render_page(doc, 2);
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().status, Status::PasswordRequired);
    EXPECT_EQ(page.error().message, message);
    std::size_t refused = 0;
    ASSERT_TRUE(renderer.render_pages(doc, 1, 3, [&](const PageResult& r) {
      refused += !r.has_value() && r.error().status == Status::PasswordRequired && r.error().message == message;
    }).has_value());
    EXPECT_EQ(refused, 3u);
  };
  refused_with("needs a password");
  ASSERT_TRUE(doc.set_password("open sesamE").has_value());
  refused_with("the password is wrong");

  ASSERT_TRUE(doc.set_password("open sesame").has_value());
  EXPECT_EQ(renderer.page_count(doc), 3u);
  const auto plain_doc = document(plain);
  for (const std::string path : {"render_page", "a range", "a worker per page"}) {
    SCOPED_TRACE(path);
    const auto got = answers_by_path(renderer, doc, 3, {}, path);
    const auto want = answers_by_path(renderer, plain_doc, 3, {}, path);
    for (std::size_t i = 0; i < 3; ++i) {
      // The same page but for the source hash, which is the encrypted file's.
      std::string header = got[i].substr(0, got[i].find('\n'));
      EXPECT_NE(header.find(doc.source_hash()), std::string::npos);
      EXPECT_EQ(got[i].substr(got[i].find('\n')), want[i].substr(want[i].find('\n'))) << i + 1;
    }
  }

  ASSERT_TRUE(doc.set_password(std::nullopt).has_value());
  refused_with("needs a password");
  for (const std::string_view bad : {std::string_view("a\nb"), std::string_view("a\0b", 3)}) {
    EXPECT_EQ(doc.set_password(bad).error().status, Status::InvalidArgument);
  }
  EXPECT_EQ(doc.set_password(std::string(1025, 'p')).error().status, Status::InvalidArgument);
  EXPECT_TRUE(doc.set_password(std::string(1024, 'p')).has_value());

  // The C face: the password set on the document, a resolution in the options.
  qm_config* cfg_c = c_config();
  qm_renderer* r = nullptr;
  ASSERT_EQ(qm_renderer_open(cfg_c, &r), QM_OK);
  qm_config_free(cfg_c);
  qm_document* d = nullptr;
  ASSERT_EQ(qm_document_open_bytes(encrypted->data(), encrypted->size(), &d), QM_OK);
  uint32_t count = 0;
  EXPECT_EQ(qm_page_count(r, d, &count), QM_PASSWORD_REQUIRED);
  EXPECT_STREQ(qm_page_message(qm_last_failure()), "needs a password");
  ASSERT_EQ(qm_document_set_password(d, "open sesame"), QM_OK);
  EXPECT_EQ(qm_page_count(r, d, &count), QM_OK);
  EXPECT_EQ(count, 3u);
  qm_options* options = nullptr;
  ASSERT_EQ(qm_options_new(&options), QM_OK);
  EXPECT_EQ(qm_options_set_dpi(options, 0), QM_INVALID_ARGUMENT);
  EXPECT_EQ(qm_options_set_fit(options, 1, 65536), QM_INVALID_ARGUMENT);
  ASSERT_EQ(qm_options_set_fit(options, 100, 100), QM_OK);
  ASSERT_EQ(qm_options_set_dpi(options, 48), QM_OK);  // the last one set holds
  qm_page* page = nullptr;
  ASSERT_EQ(qm_render_page_with(r, d, 1, options, &page), QM_OK);
  uint32_t width = 0, height = 0;
  qm_page_pixel_size(page, &width, &height);
  EXPECT_EQ(width, 408u);  // Letter at 48 dpi
  EXPECT_EQ(height, 528u);
  qm_page_free(page);
  ASSERT_EQ(qm_document_set_password(d, "wrong"), QM_OK);
  EXPECT_EQ(qm_render_page_with(r, d, 1, options, &page), QM_PASSWORD_REQUIRED);
  EXPECT_STREQ(qm_page_message(page), "the password is wrong");
  qm_page_free(page);
  qm_options_free(options);
  qm_document_free(d);
  qm_renderer_free(r);
}

}  // namespace
}  // namespace quillmark::client
