// quillmark-render through its executable, with the real worker and PDFium:
// every page of a document in parallel, and failing pages reported with
// their causes without losing the others.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "quillmark/core/digest.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/pdf_fixtures/documents.hpp"
#include "quillmark/pdf_fixtures/qpdf.hpp"
#include "quillmark/testing/files.hpp"
#include "quillmark/testing/process.hpp"
#include "test_images.hpp"

namespace quillmark::render {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::run_process;

constexpr const char* kRender = QUILLMARK_RENDER_PATH;

using testing::read_file;

class RenderCommand : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) { return scratch_.write(name, bytes); }
  ProcessResult render(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.end(), {"--out", out_.string()});
    return run_process(kRender, ProcessOptions{.args = args, .set_env = std::move(env)});
  }
  // A worker script: `body`, then the real worker for every other page.
  fs::path fake_worker(const std::string& body) {
    const auto path = write("worker.sh", "#!/bin/sh\n" + body + "\nexec '" QUILLMARK_WORKER_PATH "' \"$@\"\n");
    ::chmod(path.c_str(), 0700);
    return path;
  }
  // Pages 1 to 5 of five_pages() are 180, 210, 240, 270 and 300 pt wide.
  // The header is the worker's, of its own PNG; the file is the compressed
  // PNG of the same size (--format worker-png: the worker's PNG itself).
  void expect_page(std::uint32_t page, const fs::path& out = {}) {
    SCOPED_TRACE(page);
    const fs::path folder = out.empty() ? out_ : out;
    const std::string png = read_file(folder / ("page-" + std::to_string(page) + ".png"));
    const auto header = nlohmann::json::parse(read_file(folder / ("page-" + std::to_string(page) + ".json")), nullptr, false);
    ASSERT_TRUE(header.is_object());
    EXPECT_EQ(header["physical"], page);
    EXPECT_EQ(header["geometry"]["media_width"], (150 + 30 * page) * 1000);
    const auto decoded = encode::testing::decode_png(byte_view(png), 3);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(header["geometry"]["pixel_width"], decoded->width);
    EXPECT_EQ(header["geometry"]["pixel_height"], decoded->height);
    EXPECT_LE(png.size(), header["png_bytes"].get<std::size_t>());
  }
  bool has_output(std::uint32_t page) {
    return fs::exists(out_ / ("page-" + std::to_string(page) + ".png")) ||
           fs::exists(out_ / ("page-" + std::to_string(page) + ".json"));
  }

  const testing::TempDir scratch_{"quillmark-render"};
  const fs::path dir_ = scratch_.path();
  const fs::path out_ = dir_ / "out";
};

TEST_F(RenderCommand, RendersEveryPageInParallel) {
  const std::string five = pdf_fixtures::five_pages();
  const auto pdf = write("five.pdf", five);
  const auto result = render({pdf.string(), "--jobs", "3"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "");
  for (std::uint32_t page = 1; page <= 5; ++page) expect_page(page);
  EXPECT_FALSE(has_output(6));
  EXPECT_NE(result.err.find("rendered 5 of 5 pages"), std::string::npos) << result.err;
  // Not a terminal: no progress line.
  EXPECT_EQ(result.err.find('\r'), std::string::npos) << result.err;
}

// A page that cannot be written is an output error naming the path and the
// system's reason; the run says how many workers the client runs.
TEST_F(RenderCommand, AFailedWriteNamesThePathAndTheReason) {
  const auto pdf = write("five.pdf", pdf_fixtures::five_pages());
  fs::create_directories(out_ / "page-2.png" / "in the way");
  const auto result = render({pdf.string(), "--jobs", "2"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("page 2: output error: cannot write " + (out_ / "page-2.png").string() + ": " +
                            std::strerror(EISDIR) + "\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("2 workers at once, engine workers, each a share of the range\n"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("rendered 4 of 5 pages"), std::string::npos) << result.err;
}

TEST_F(RenderCommand, PagesPastTheEndFailWithTheirCause) {
  const std::string five = pdf_fixtures::five_pages();
  const auto pdf = write("five.pdf", five);
  fs::create_directories(out_);
  std::ofstream(out_ / "page-6.png") << "left from an earlier run";
  const auto result = render({pdf.string(), "--pages", "4-7"});
  EXPECT_EQ(result.exit_code, 1);
  expect_page(4);
  expect_page(5);
  for (std::uint32_t page : {1u, 3u, 6u, 7u}) EXPECT_FALSE(has_output(page)) << page;
  EXPECT_NE(result.err.find("page 6: past the end of the document (5 pages)\n"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("page 7: past the end of the document (5 pages)\n"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("rendered 2 of 4 pages"), std::string::npos) << result.err;
}

// What the pdf-worker says of a failed page is its cause in the summary.
TEST_F(RenderCommand, EachFailedPageIsNamedWithItsCause) {
  const std::string five = pdf_fixtures::five_pages();
  const auto pdf = write("five.pdf", five);
  const std::string head = "{\"version\":1,\"source_hash\":\"" + digest_text(byte_view(five)) + "\",\"page_count\":5";
  const auto pdf_worker = write("causes.sh", "#!/bin/sh\ncat >/dev/null\ncase \"$3\" in\n"
                                             "4) printf '%s\\n' '" + head + ",\"pages\":[{\"physical\":4,\"refusal\":\"pixel limit\","
                                             "\"pixel_width\":4000,\"pixel_height\":3300}]}';;\n"
                                             "2) printf '%s\\n' '" + head + ",\"pages\":[{\"physical\":2,\"refusal\":\"invalid point\"}]}';;\n"
                                             "*) exit 1;;\nesac\n");
  ::chmod(pdf_worker.c_str(), 0700);
  const auto worker = fake_worker("case \"$3\" in 2|4) exit 1;; esac");
  const auto result = render({pdf.string(), "--pages", "1-5", "--worker", worker.string(), "--pdf-worker",
                              pdf_worker.string(), "--jobs", "2"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("page 4: over the pixel limit (13,200,000 pixels)\n"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("page 2: the worker refuses the page: invalid point\n"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("rendered 3 of 5 pages into " + out_.string() + "; 2 failed"), std::string::npos)
      << result.err;
}

// The real pdf-worker names what the real page worker refused.
TEST_F(RenderCommand, RefusedPagesAreNamedByThePdfWorker) {
  const auto big = write("big.pdf", pdf_fixtures::oversized_page());
  auto result = render({big.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("page 1: over the pixel limit (177,795,556 pixels)\n"), std::string::npos) << result.err;
  const auto moved = write("moved.pdf", pdf_fixtures::media_off_origin());
  result = render({moved.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("page 1: the worker refuses the page: unsupported media origin\n"), std::string::npos)
      << result.err;
  const auto junk = write("junk.pdf", pdf_fixtures::not_a_pdf());
  result = render({junk.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("cannot render " + junk.string() + ": not a PDF\n"), std::string::npos) << result.err;
}

// A document that does not open is said to be so, once, before any page.
TEST_F(RenderCommand, ADocumentThatNeedsAPasswordIsSaidToNeedOne) {
  const auto encrypted = pdf_fixtures::encrypted(pdf_fixtures::five_pages(), "secret");
  ASSERT_TRUE(encrypted.has_value()) << encrypted.error();
  const auto pdf = write("locked.pdf", *encrypted);
  auto result = render({pdf.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("cannot render " + pdf.string() + ": needs a password\n"), std::string::npos) << result.err;
  result = render({pdf.string(), "--pages", "2"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("page 2: needs a password\n"), std::string::npos) << result.err;
}

TEST_F(RenderCommand, AWorkerThatFailsOnePageIsReportedWithItsStatus) {
  const std::string five = pdf_fixtures::five_pages();
  const auto pdf = write("five.pdf", five);
  const auto worker = fake_worker(
      "if [ \"$3\" = 2 ]; then printf 'broken invariant \\033]0;owned\\007\\n' >&2; exit 101; fi\n"
      "if [ \"$3\" = 3 ]; then mkdir -p \"$HOME/.quillmark/diagnostics/crashes\"; "
      "echo '{}' > \"$HOME/.quillmark/diagnostics/crashes/crash-20260101T000003Z-page-worker.json\"; "
      "echo 'quillmark-page-worker: killed by SIGSEGV; crash report crash-20260101T000003Z-page-worker.json' >&2; kill -SEGV $$; fi");
  const auto result = render({pdf.string(), "--worker", worker.string(), "--jobs", "2"},
                             {"HOME=" + (dir_ / "home").string()});
  EXPECT_EQ(result.exit_code, 1);
  for (std::uint32_t page : {1u, 4u, 5u}) expect_page(page);
  EXPECT_FALSE(has_output(2));
  const std::string crashes = (dir_ / "home/.quillmark/diagnostics/crashes").string();
  EXPECT_NE(result.err.find("page 2: worker exited with status 101 (internal failure of the worker; its crash "
                            "report is in " + crashes + ")"),
            std::string::npos) << result.err;
  // The worker's words, with its control bytes escaped.
  EXPECT_NE(result.err.find("  worker: broken invariant \\x1b]0;owned\\x07\n"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("page 3: worker killed by SIGSEGV (signal 11): a crash in PDFium\n"
                            "quillmark-render:   crash report: " + crashes + "/crash-20260101T000003Z-page-worker.json\n"),
            std::string::npos) << result.err;
}

// A worker that never stops writing is cut off at the longest possible
// answer, and its page fails; the others render.
TEST_F(RenderCommand, AWorkerThatWritesWithoutEndIsCutOff) {
  const auto pdf = write("five.pdf", pdf_fixtures::five_pages());
  const auto worker = fake_worker("if [ \"$3\" = 3 ]; then cat >/dev/null; exec cat /dev/zero; fi");
  const auto result = render({pdf.string(), "--worker", worker.string(), "--jobs", "2", "--pages", "1-5"});
  EXPECT_EQ(result.exit_code, 1);
  for (std::uint32_t page : {1u, 2u, 4u, 5u}) expect_page(page);
  EXPECT_FALSE(has_output(3));
  EXPECT_NE(result.err.find("page 3: the worker's output went past the longest possible answer"), std::string::npos)
      << result.err;
}

// Workers that hang, with their pipes open or closed, are killed at the time
// limit and their pages fail; the others render.
TEST_F(RenderCommand, AWorkerPastTheTimeLimitIsKilled) {
  const auto pdf = write("five.pdf", pdf_fixtures::five_pages());
  const auto worker = fake_worker("if [ \"$3\" = 2 ]; then exec sleep 600; fi\n"
                                  "if [ \"$3\" = 4 ]; then exec >&- 2>&- <&-; exec sleep 600; fi");
  // 3 s: the real pages must fit, sanitized and five at once on a busy machine.
  const auto result =
      render({pdf.string(), "--worker", worker.string(), "--jobs", "5", "--timeout", "3", "--pages", "1-5"});
  EXPECT_EQ(result.exit_code, 1);
  for (std::uint32_t page : {1u, 3u, 5u}) expect_page(page);
  for (const char* page : {"page 2", "page 4"}) {
    EXPECT_NE(result.err.find(std::string(page) + ": the worker ran past the time limit (3 s) and was killed (SIGKILL)"),
              std::string::npos)
        << result.err;
  }
}

TEST_F(RenderCommand, APageTreeInACompressedObjectStreamIsCountedByThePdfWorker) {
  const auto packed = pdf_fixtures::qpdf_rewrite(pdf_fixtures::five_pages(), {"--object-streams=generate"});
  ASSERT_TRUE(packed.has_value()) << packed.error();
  const auto pdf = write("packed.pdf", *packed);
  const auto result = render({pdf.string(), "--jobs", "2"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  for (std::uint32_t page = 1; page <= 5; ++page) expect_page(page);
  EXPECT_FALSE(has_output(6));
  EXPECT_NE(result.err.find("rendered 5 of 5 pages"), std::string::npos) << result.err;
}

// Failures in a row in the middle of a document are not its end: with the
// count known, every page is tried and the run is not called complete.
TEST_F(RenderCommand, FailingPagesInTheMiddleDoNotEndTheRun) {
  std::vector<pdf_fixtures::SimplePage> pages(10);
  for (std::size_t i = 0; i < pages.size(); ++i) pages[i].content = "0 g 20 20 " + std::to_string(20 * (i + 1)) + " 20 re f\n";
  const auto packed = pdf_fixtures::qpdf_rewrite(pdf_fixtures::simple_document(pages), {"--object-streams=generate"});
  ASSERT_TRUE(packed.has_value()) << packed.error();
  ASSERT_EQ(packed->find("/Type /Pages"), std::string::npos);  // the tree is in a compressed stream
  const auto pdf = write("ten.pdf", *packed);
  const auto worker = fake_worker("case \"$3\" in 4|5|6) exit 1;; esac");
  const auto result = render({pdf.string(), "--worker", worker.string(), "--jobs", "2"});
  EXPECT_EQ(result.exit_code, 1);
  for (std::uint32_t page = 1; page <= 10; ++page) {
    SCOPED_TRACE(page);
    EXPECT_EQ(has_output(page), page < 4 || page > 6);
    if (page >= 4 && page <= 6) {
      EXPECT_NE(result.err.find("page " + std::to_string(page) + ": worker exited with status 1 (the job failed)"),
                std::string::npos) << result.err;
    }
  }
  EXPECT_NE(result.err.find("rendered 7 of 10 pages into " + out_.string() + "; 3 failed"), std::string::npos)
      << result.err;
}

// Without a count from the pdf-worker the parent probes for the end, and
// never calls the run complete. Engines count the pages themselves and say
// where the document ends; page workers cannot, and three failures in a row
// end the probe.
TEST_F(RenderCommand, WithoutACountTheRunIsNeverComplete) {
  const auto pdf = write("five.pdf", pdf_fixtures::five_pages());
  const struct {
    const char* name;
    const char* pdf_worker;  // the script; none: no pdf-worker there
    const char* reason;
    bool page_workers;
  } kCases[] = {
      {"no pdf-worker", nullptr, "cannot start ", false},
      {"it fails", "exit 1", "the pdf-worker exited with status 1 (the job failed)", false},
      {"it hangs", "exec sleep 600", "the worker ran past the time limit (3 s) and was killed (SIGKILL)", false},
      {"it prints no count", "echo five", "status 0 but unusable output: the line is not a JSON object", false},
      {"it fails, a page worker per page", "exit 1", "the pdf-worker exited with status 1 (the job failed)", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path script = dir_ / (std::string("pdf-worker-") + c.name);
    if (c.pdf_worker != nullptr) {
      testing::write_file(script, std::string("#!/bin/sh\n") + c.pdf_worker + "\n");
      ::chmod(script.c_str(), 0700);
    }
    fs::remove_all(out_);
    std::vector<std::string> args = {pdf.string(), "--jobs", "2", "--timeout", "3", "--pdf-worker", script.string()};
    if (c.page_workers) args.emplace_back("--process-per-page");
    const auto result = render(args);
    EXPECT_EQ(result.exit_code, 1);
    for (std::uint32_t page = 1; page <= 5; ++page) expect_page(page);
    EXPECT_FALSE(has_output(6));
    EXPECT_NE(result.err.find(std::string("the page count is unknown (") + c.reason), std::string::npos)
        << result.err;
    if (c.page_workers) {
      EXPECT_NE(result.err.find("pages may be missing"), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("rendered 5 of 8 pages"), std::string::npos) << result.err;
    } else {
      EXPECT_NE(result.err.find("page 6 and after lie past the end of the document"), std::string::npos)
          << result.err;
      EXPECT_NE(result.err.find("rendered 5 of 5 pages"), std::string::npos) << result.err;
    }
  }
}

// Each cause of a worker's death named, with what it usually means.
TEST_F(RenderCommand, AWorkerEndedByASignalIsNamedWithItsCause) {
  const auto pdf = write("five.pdf", pdf_fixtures::five_pages());
  const auto worker = fake_worker(
      "case \"$3\" in 1) kill -SEGV $$;; 2) kill -ABRT $$;; 3) kill -SYS $$;; 4) kill -XCPU $$;; "
      "5) kill -BUS $$;; esac");
  const auto result =
      render({pdf.string(), "--worker", worker.string(), "--jobs", "5", "--timeout", "30", "--pages", "1-5"});
  EXPECT_EQ(result.exit_code, 1);
  static const char* const kLines[] = {
      "page 1: worker killed by SIGSEGV (signal 11): a crash in PDFium\n",
      "page 2: worker killed by SIGABRT (signal 6): out of memory or a failed check\n",
      "page 3: worker killed by SIGSYS (signal 31): a confinement violation: a system call the worker may not make\n",
      "page 4: worker killed by SIGXCPU (signal 24): it used up the CPU time limit (30 s)\n",
      "page 5: worker killed by SIGBUS (signal 7): a crash in PDFium\n",
  };
  for (const char* line : kLines) {
    EXPECT_NE(result.err.find(std::string("quillmark-render: ") + line), std::string::npos) << line << result.err;
  }
}

// The limits are in place in the worker before it starts: a worker that
// allocates past the memory limit is stopped and reported as out of memory.
TEST_F(RenderCommand, EachWorkerRunsUnderTheMemoryAndCpuLimits) {
  const auto pdf = write("five.pdf", pdf_fixtures::five_pages());
  const auto shell = fake_worker("echo \"limits: cpu $(ulimit -t) s, memory $(ulimit -v) KiB\" >&2; exit 1");
  auto result = render({pdf.string(), "--worker", shell.string(), "--pages", "1", "--timeout", "7",
                        "--memory-limit", "300M"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("  worker: limits: cpu 7 s, memory 307200 KiB\n"), std::string::npos) << result.err;

  result = render({pdf.string(), "--worker", QUILLMARK_MEMORY_HOG_PATH, "--pages", "1", "--memory-limit", "64M"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("page 1: worker killed by SIGABRT (signal 6): out of memory"), std::string::npos)
      << result.err;
  // It got near the limit and no further.
  std::smatch reached;
  ASSERT_TRUE(std::regex_search(result.err, reached, std::regex("worker: no memory after ([0-9]+) MiB"))) << result.err;
  EXPECT_GE(std::stoi(reached[1]), 32);
  EXPECT_LT(std::stoi(reached[1]), 64);
}

TEST_F(RenderCommand, ProgressOnATerminalOnly) {
  const std::string five = pdf_fixtures::five_pages();
  const auto pdf = write("five.pdf", five);
  const auto worker = fake_worker("if [ \"$3\" = 2 ]; then exit 1; fi");
  // script(1) gives the parent a terminal; its output is what the terminal got.
  const std::string command = "'" + std::string(kRender) + "' '" + pdf.string() + "' --worker '" + worker.string() +
                              "' --jobs 1 --out '" + out_.string() + "'";
  const auto result = run_process("/usr/bin/script", ProcessOptions{.args = {"-qec", command, "/dev/null"}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("\r\x1B[Krendering: 1 of 5 pages done"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\r\x1B[Krendering: 5 of 5 pages done, 1 failed"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("rendered 4 of 5 pages"), std::string::npos) << result.out;
}

// The library is hashed once, before any worker: a wrong digest ends the run.
TEST_F(RenderCommand, AWrongDigestIsRefusedBeforeAnyPage) {
  const auto pdf = write("five.pdf", pdf_fixtures::five_pages());
  const auto result = render({pdf.string(), "--pages", "1-2", "--digest", std::string(64, '0')});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("is not the pinned build: its digest is "), std::string::npos) << result.err;
  EXPECT_FALSE(has_output(1));
}

TEST_F(RenderCommand, TheBundledSampleByDefault) {
  const auto result = render({});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  for (std::uint32_t page = 1; page <= 3; ++page) {
    EXPECT_TRUE(fs::exists(out_ / ("page-" + std::to_string(page) + ".png"))) << page;
  }
  // The second page is rotated: 792 x 612 pt as shown.
  const auto header = nlohmann::json::parse(read_file(out_ / "page-2.json"), nullptr, false);
  EXPECT_EQ(header["geometry"]["rotation_degrees"], 90);
  EXPECT_EQ(header["geometry"]["pixel_width"], 1056);
}

TEST_F(RenderCommand, UnusableCommandLinesExitTwo) {
  const auto pdf = write("five.pdf", pdf_fixtures::five_pages());
  const std::vector<std::vector<std::string>> kCases = {
      {"--pages", "0"},
      {"--jobs", "0"},
      {"--unknown"},
      {pdf.string(), pdf.string()},
      {(dir_ / "missing.pdf").string()},
      {pdf.string(), "--digest", "not-a-digest"},
      {pdf.string(), "--worker", (dir_ / "no-worker").string()},
      {pdf.string(), "--pdfium", (dir_ / "no-library.so").string()},  // no pinned digest beside it
  };
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto result = render(kCases[i]);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("quillmark-render: ")) << result.err;
  }
  EXPECT_FALSE(fs::exists(out_ / "page-1.png"));
}

// A password from a file, at a resolution: the encrypted document's pages
// are the plain one's pixels; a wrong password says so for the document.
TEST_F(RenderCommand, APasswordFileOpensTheDocumentAtTheResolutionAsked) {
  const std::string five = pdf_fixtures::five_pages();
  const auto encrypted = pdf_fixtures::encrypted(five, "secret");
  ASSERT_TRUE(encrypted.has_value()) << encrypted.error();
  const auto locked = write("locked.pdf", *encrypted);
  const auto plain = write("five.pdf", five);
  const auto password = write("password.txt", "secret\r\nnot this line\n");
  auto result = render({locked.string(), "--password-file", password.string(), "-r", "48"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> pngs;
  for (std::uint32_t page = 1; page <= 5; ++page) {
    pngs.push_back(read_file(out_ / ("page-" + std::to_string(page) + ".png")));
    const auto header = nlohmann::json::parse(read_file(out_ / ("page-" + std::to_string(page) + ".json")));
    EXPECT_EQ(header["geometry"]["pixel_width"], (150 + 30 * page) * 48 / 72) << page;  // whole pixels at 48 dpi
  }
  result = render({plain.string(), "--dpi=48"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  for (std::uint32_t page = 1; page <= 5; ++page) {
    EXPECT_TRUE(read_file(out_ / ("page-" + std::to_string(page) + ".png")) == pngs[page - 1]) << page;
  }

  const auto wrong = write("wrong.txt", "Secret\n");
  result = render({locked.string(), "--password-file", wrong.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("cannot render " + locked.string() + ": the password is wrong\n"), std::string::npos)
      << result.err;
  result = render({locked.string(), "--password-file", (dir_ / "missing.txt").string()});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("cannot read the password file"), std::string::npos) << result.err;
}

// A fit box: one side of each page meets it, the other keeps the proportions.
TEST_F(RenderCommand, AFitBoxForThumbnails) {
  const auto pdf = write("five.pdf", pdf_fixtures::five_pages());
  const auto result = render({pdf.string(), "--fit", "64x64"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  for (std::uint32_t page = 1; page <= 5; ++page) {
    const auto geometry = nlohmann::json::parse(read_file(out_ / ("page-" + std::to_string(page) + ".json")))["geometry"];
    // Page k is (150 + 30 k) pt wide and 200 pt high; halves round up.
    const std::uint32_t w = 150 + 30 * page, h = 200;
    const auto nearest = [](std::uint32_t n, std::uint32_t d) { return (2 * n + d) / (2 * d); };
    EXPECT_EQ(geometry["pixel_width"], w >= h ? 64 : nearest(64 * w, h)) << page;
    EXPECT_EQ(geometry["pixel_height"], w >= h ? nearest(64 * h, w) : 64) << page;
  }
}

// On a terminal, a document that needs a password asks for it, without
// echoing what is typed, and renders with it.
TEST_F(RenderCommand, OnATerminalAPasswordIsAskedForWithoutEcho) {
  const auto encrypted = pdf_fixtures::encrypted(pdf_fixtures::five_pages(), "typed secret");
  ASSERT_TRUE(encrypted.has_value()) << encrypted.error();
  const auto locked = write("locked.pdf", *encrypted);
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(kRender, kRender, locked.c_str(), "--pages", "1-2", "--out", out_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // What the terminal shows, until the child closes it; 30 s at most.
  std::string shown;
  bool answered = false;
  bool closed = false;
  for (int waited = 0; waited < 300 && !closed; ++waited) {
    pollfd ready{.fd = terminal, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(terminal, buffer, sizeof buffer);
    closed = got <= 0;  // EIO once the child has closed its side
    if (closed) break;
    shown.append(buffer, static_cast<std::size_t>(got));
    if (!answered && shown.find("Password for ") != std::string::npos && shown.ends_with(": ")) {
      ASSERT_EQ(::write(terminal, "typed secret\n", 13), 13);
      answered = true;
    }
  }
  ::close(terminal);
  if (!closed) ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(answered) << shown;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  EXPECT_EQ(shown.find("typed secret"), std::string::npos) << shown;
  EXPECT_TRUE(fs::exists(out_ / "page-2.png")) << shown;
}

TEST_F(RenderCommand, HelpExplainsUsage) {
  const auto result = run_process(kRender, ProcessOptions{.args = {"--help"}});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.out.starts_with("Usage: quillmark-render [options] [PDF]\n")) << result.out;
  for (const char* option : {"--pages", "--out", "--jobs", "--pdfium", "--digest", "--worker", "--pdf-worker",
                             "--dpi", "--fit", "--password-file"}) {
    EXPECT_NE(result.out.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace quillmark::render
