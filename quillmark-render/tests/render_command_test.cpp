// quillmark-render through its executable, with the real worker and PDFium:
// every page of a document in parallel, and failing pages reported without
// losing the others.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "page_plan.hpp"
#include "quillmark/pdf_fixtures/documents.hpp"
#include "quillmark/pdf_fixtures/qpdf.hpp"
#include "quillmark/testing/files.hpp"
#include "quillmark/testing/process.hpp"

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
  ProcessResult render(std::vector<std::string> args) {
    args.insert(args.end(), {"--out", out_.string()});
    return run_process(kRender, ProcessOptions{.args = args});
  }
  // Pages 1 to 5 of five_pages() are 180, 210, 240, 270 and 300 pt wide.
  void expect_page(std::uint32_t page) {
    SCOPED_TRACE(page);
    const std::string png = read_file(out_ / ("page-" + std::to_string(page) + ".png"));
    const auto header = nlohmann::json::parse(read_file(out_ / ("page-" + std::to_string(page) + ".json")), nullptr, false);
    ASSERT_TRUE(header.is_object());
    EXPECT_EQ(header["physical"], page);
    EXPECT_EQ(header["geometry"]["media_width"], (150 + 30 * page) * 1000);
    EXPECT_EQ(header["png_bytes"], png.size());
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
  const auto pdf = write("five.pdf", pdf_fixtures::five_pages());
  const auto result = render({pdf.string(), "--jobs", "3"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "");
  for (std::uint32_t page = 1; page <= 5; ++page) expect_page(page);
  EXPECT_FALSE(has_output(6));
  EXPECT_NE(result.err.find("rendered 5 of 5 pages"), std::string::npos) << result.err;
}

TEST_F(RenderCommand, PagesPastTheEndFailWithoutLosingTheOthers) {
  const auto pdf = write("five.pdf", pdf_fixtures::five_pages());
  fs::create_directories(out_);
  std::ofstream(out_ / "page-6.png") << "left from an earlier run";
  const auto result = render({pdf.string(), "--pages", "4-7"});
  EXPECT_EQ(result.exit_code, 1);
  expect_page(4);
  expect_page(5);
  for (std::uint32_t page : {1u, 3u, 6u, 7u}) EXPECT_FALSE(has_output(page)) << page;
  EXPECT_NE(result.err.find("page 6: worker exited with status 1 (the job failed)"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("page 7: worker exited with status 1"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("rendered 2 of 4 pages"), std::string::npos) << result.err;
}

TEST_F(RenderCommand, AWorkerThatFailsOnePageIsReportedWithItsStatus) {
  const auto pdf = write("five.pdf", pdf_fixtures::five_pages());
  const auto worker = write("worker.sh", std::string("#!/bin/sh\n") +
                                             "if [ \"$3\" = 2 ]; then echo 'broken invariant' >&2; exit 101; fi\n"
                                             "exec '" QUILLMARK_WORKER_PATH "' \"$@\"\n");
  ::chmod(worker.c_str(), 0700);
  const auto result = render({pdf.string(), "--worker", worker.string(), "--jobs", "2"});
  EXPECT_EQ(result.exit_code, 1);
  for (std::uint32_t page : {1u, 3u, 4u, 5u}) expect_page(page);
  EXPECT_FALSE(has_output(2));
  EXPECT_NE(result.err.find("page 2: worker exited with status 101 (internal failure of the worker)"),
            std::string::npos) << result.err;
  EXPECT_NE(result.err.find("  worker: broken invariant"), std::string::npos) << result.err;
}

// A worker that never stops writing is cut off at the longest possible
// answer, and its page fails; the others render.
TEST_F(RenderCommand, AWorkerThatWritesWithoutEndIsCutOff) {
  const auto pdf = write("five.pdf", pdf_fixtures::five_pages());
  const auto worker = write("worker.sh", std::string("#!/bin/sh\n") +
                                             "if [ \"$3\" = 3 ]; then cat >/dev/null; exec cat /dev/zero; fi\n"
                                             "exec '" QUILLMARK_WORKER_PATH "' \"$@\"\n");
  ::chmod(worker.c_str(), 0700);
  const auto result = render({pdf.string(), "--worker", worker.string(), "--jobs", "2"});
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
  const auto worker = write("worker.sh", std::string("#!/bin/sh\n") +
                                             "if [ \"$3\" = 2 ]; then exec sleep 600; fi\n"
                                             "if [ \"$3\" = 4 ]; then exec >&- 2>&- <&-; exec sleep 600; fi\n"
                                             "exec '" QUILLMARK_WORKER_PATH "' \"$@\"\n");
  ::chmod(worker.c_str(), 0700);
  const auto result = render({pdf.string(), "--worker", worker.string(), "--jobs", "5", "--timeout", "1"});
  EXPECT_EQ(result.exit_code, 1);
  for (std::uint32_t page : {1u, 3u, 5u}) expect_page(page);
  for (const char* page : {"page 2", "page 4"}) {
    EXPECT_NE(result.err.find(std::string(page) + ": the worker ran past the time limit and was killed"),
              std::string::npos)
        << result.err;
  }
}

TEST_F(RenderCommand, AHiddenPageCountIsFoundByRenderingPastTheEnd) {
  const auto packed = pdf_fixtures::qpdf_rewrite(pdf_fixtures::five_pages(), {"--object-streams=generate"});
  ASSERT_TRUE(packed.has_value()) << packed.error();
  ASSERT_EQ(declared_page_count(*packed), std::nullopt);
  const auto pdf = write("packed.pdf", *packed);
  const auto result = render({pdf.string(), "--jobs", "2"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  for (std::uint32_t page = 1; page <= 5; ++page) expect_page(page);
  EXPECT_FALSE(has_output(6));
  EXPECT_NE(result.err.find("page 6 and after"), std::string::npos) << result.err;
}

TEST_F(RenderCommand, AWrongDigestFailsEveryPage) {
  const auto pdf = write("five.pdf", pdf_fixtures::five_pages());
  const auto result = render({pdf.string(), "--pages", "1-2", "--digest", std::string(64, '0')});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("page 1: worker exited with status 1"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("page 2: worker exited with status 1"), std::string::npos) << result.err;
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

TEST_F(RenderCommand, HelpExplainsUsage) {
  const auto result = run_process(kRender, ProcessOptions{.args = {"--help"}});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.out.starts_with("Usage: quillmark-render [options] [PDF]\n")) << result.out;
  for (const char* option : {"--pages", "--out", "--jobs", "--pdfium", "--digest", "--worker"}) {
    EXPECT_NE(result.out.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace quillmark::render
