// An internal failure of the real worker: the fake PDFium gives a bitmap
// without pixels, the worker ends with status 101 and leaves one crash report.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <latch>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "quillmark/core/io.hpp"
#include "quillmark/core/digest.hpp"
#include "quillmark/testing/build_id.hpp"
#include "quillmark/testing/files.hpp"
#include "quillmark/testing/process.hpp"

namespace quillmark {
namespace {

namespace fs = std::filesystem;
constexpr const char* kWorker = QUILLMARK_WORKER_PATH;
constexpr const char* kFake = FAKE_PDFIUM_PATH;

TEST(WorkerCrash, NoPixelBufferEndsWithStatus101AndOneReport) {
  const testing::TempDir dir("quillmark-crash-home");
  const fs::path& home = dir.path();
  const auto library = read_whole_file(kFake);
  ASSERT_TRUE(library.has_value());

  const auto result = testing::run_process(
      kWorker, {.args = {kFake, digest_text(*library), "1"},
                .input = "%PDF-1.7 whatever the fake makes of it",
                .set_env = {"HOME=" + home.string(), "FAKE_PDFIUM_NO_BUFFER=1"}});
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("no pixel buffer"), std::string::npos) << result.err;

  const fs::path crashes = home / ".quillmark/diagnostics/crashes";
  std::vector<fs::path> reports;
  for (const auto& entry : fs::directory_iterator(crashes)) reports.push_back(entry.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(std::regex_match(reports[0].filename().string(),
                               std::regex(R"(crash-\d{8}T\d{6}Z-page-worker\.json)")));
  EXPECT_TRUE(fs::is_regular_file(home / ".quillmark/diagnostics/install-id"));

  const auto report = nlohmann::ordered_json::parse(testing::read_file(reports[0]));
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "timestamp_utc", "install_id", "os", "app_version",
                                            "runtime", "kind", "exception_type", "location", "frames"}));
  EXPECT_EQ(report["runtime"], "page-worker");
  EXPECT_EQ(report["kind"], "panic");
  EXPECT_EQ(report["exception_type"], "rust-panic");
  EXPECT_TRUE(std::regex_match(report["location"].get<std::string>(),
                               std::regex(R"(quillmark-pdfium/src/pdfium_document\.cpp:\d+)")))
      << report["location"];

  // The walk starts in the worker itself: the hook, the failure machinery.
  const auto uuid = testing::readelf_uuid(kWorker);
  ASSERT_TRUE(uuid.has_value());
  const auto& frames = report["frames"];
  ASSERT_GE(frames.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i]["image"], "quillmark-page-worker");
    EXPECT_EQ(frames[i]["uuid"], *uuid);
  }
}

// Each worker names itself in its report: its kind in the file name and as
// the runtime, its own executable as the image of the first frames.
TEST(WorkerCrash, EachWorkerNamesItselfInItsReport) {
  const auto library = read_whole_file(kFake);
  ASSERT_TRUE(library.has_value());
  const struct {
    const char* path;
    const char* image;
    const char* kind;
    std::vector<std::string> pages;
    const char* fault;
  } kCases[] = {
      {kWorker, "quillmark-page-worker", "page-worker", {"1"}, "FAKE_PDFIUM_NO_BUFFER=1"},
      {QUILLMARK_PDF_WORKER_PATH, "quillmark-pdf-worker", "pdf-worker", {}, "FAKE_PDFIUM_PAGE_COUNT=-1"},
      {QUILLMARK_ENGINE_WORKER_PATH, "quillmark-engine-worker", "engine-worker", {"1-2"}, "FAKE_PDFIUM_NO_BUFFER=1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    const testing::TempDir home("quillmark-crash-kind");
    std::vector<std::string> args = {kFake, digest_text(*library)};
    args.insert(args.end(), c.pages.begin(), c.pages.end());
    const auto result = testing::run_process(c.path, {.args = args,
                                                      .input = "%PDF-1.7 whatever the fake makes of it",
                                                      .set_env = {"HOME=" + home.path().string(), c.fault}});
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(std::string(c.image) + ": internal failure at ")) << result.err;
    std::vector<fs::path> reports;
    for (const auto& entry : fs::directory_iterator(home.path() / ".quillmark/diagnostics/crashes")) {
      reports.push_back(entry.path());
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(std::regex_match(reports[0].filename().string(),
                                 std::regex(std::string(R"(crash-\d{8}T\d{6}Z-)") + c.kind + R"(\.json)")))
        << reports[0];
    const auto report = nlohmann::json::parse(testing::read_file(reports[0]));
    EXPECT_EQ(report["runtime"], c.kind);
    ASSERT_FALSE(report["frames"].empty());
    EXPECT_EQ(report["frames"][0]["image"], c.image);
  }
}

// Workers failing together under one fresh home: each leaves its own whole
// report, and all carry the one identity that ended up stored. A few bursts,
// so that the race for the names and for the identity is run more than once.
TEST(WorkerCrash, WorkersFailingAtOnceEachLeaveAWholeReportWithTheStoredIdentity) {
  constexpr std::size_t kWorkers = 8;
  const auto library = read_whole_file(kFake);
  ASSERT_TRUE(library.has_value());
  const testing::TempDir dir("quillmark-crash-burst");
  for (int burst = 0; burst < 4; ++burst) {
    SCOPED_TRACE(burst);
    const fs::path home = dir.path() / ("home-" + std::to_string(burst));
    fs::create_directory(home);
    std::latch start(kWorkers);
    std::vector<std::future<testing::ProcessResult>> runs;
    for (std::size_t i = 0; i < kWorkers; ++i) {
      runs.push_back(std::async(std::launch::async, [&] {
        start.arrive_and_wait();
        return testing::run_process(kWorker, {.args = {kFake, digest_text(*library), "1"},
                                              .input = "%PDF-1.7 whatever the fake makes of it",
                                              .set_env = {"HOME=" + home.string(), "FAKE_PDFIUM_NO_BUFFER=1"}});
      }));
    }
    for (auto& run : runs) EXPECT_EQ(run.get().exit_code, 101);

    const fs::path diagnostics = home / ".quillmark/diagnostics";
    std::set<std::string> entries;
    for (const auto& entry : fs::directory_iterator(diagnostics)) entries.insert(entry.path().filename().string());
    EXPECT_EQ(entries, (std::set<std::string>{"crashes", "install-id"}));  // no temporary file left
    const std::string stored = testing::read_file(diagnostics / "install-id");
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(diagnostics / "crashes")) {
      const std::string name = entry.path().filename().string();
      names.insert(name);
      EXPECT_TRUE(std::regex_match(name, std::regex(R"(crash-\d{8}T\d{6}Z-page-worker(-[2-9])?\.json)"))) << name;
      const auto report = nlohmann::json::parse(testing::read_file(entry.path()), nullptr, false);
      ASSERT_TRUE(report.is_object()) << name;
      EXPECT_EQ(report["install_id"], stored) << name;
    }
    EXPECT_EQ(names.size(), kWorkers);
  }
}

}  // namespace
}  // namespace quillmark
