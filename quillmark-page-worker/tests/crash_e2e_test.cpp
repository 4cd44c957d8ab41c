// The worker's crash reports, confined as every job is. An internal failure:
// the fake PDFium gives a bitmap without pixels, the worker ends with status
// 101 and leaves one crash report. A crash inside PDFium: the fake crashes as
// it is told, the worker dies by that signal and leaves one report whose
// first frame is the crashing instruction in the fake.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <latch>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <algorithm>
#include <cstdio>

#include "quillmark/contract/signal_crash_line.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/core/digest.hpp"
#include "quillmark/testing/build_id.hpp"
#include "quillmark/testing/files.hpp"
#include "quillmark/testing/process.hpp"

namespace quillmark {
namespace {

namespace fs = std::filesystem;
// The build must define both macros as string literals. The fake's path is handed to a worker as
// its library and also to addr2line and the build-id reader, so every check concerns the same
// file.
constexpr const char* kWorker = QUILLMARK_WORKER_PATH;
constexpr const char* kFake = FAKE_PDFIUM_PATH;

TEST(WorkerCrash, NoPixelBufferEndsWithStatus101AndOneReport) {
  const testing::TempDir dir("quillmark-crash-home");
  const fs::path& home = dir.path();
  // The worker takes the library's path, the digest of its bytes and a page. The digest is worked
  // out from the file on each run, so a rebuilt fake needs no change here.
  const auto library = read_whole_file(kFake);
  ASSERT_TRUE(library.has_value());

  // HOME points into the temporary folder, so the report and the install-id are looked for there
  // and not in the home of whoever runs the tests.
  const auto result = testing::run_process(
      kWorker, {.args = {kFake, digest_text(*library), "1"},
                .input = "%PDF-1.7 whatever the fake makes of it",
                .set_env = {"HOME=" + home.string(), "FAKE_PDFIUM_NO_BUFFER=1"}});
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("no pixel buffer"), std::string::npos) << result.err;

  const fs::path crashes = home / ".quillmark/diagnostics/crashes";
  std::vector<fs::path> reports;
  // The iterator throws when the folder does not exist, so a worker that wrote nothing fails the
  // test here, before the count.
  for (const auto& entry : fs::directory_iterator(crashes)) reports.push_back(entry.path());
  // This must be an ASSERT, because reports[0] is read below.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(std::regex_match(reports[0].filename().string(),
                               std::regex(R"(crash-\d{8}T\d{6}Z-page-worker\.json)")));
  EXPECT_TRUE(fs::is_regular_file(home / ".quillmark/diagnostics/install-id"));

  // ordered_json keeps the keys in the order of the file, while plain json would sort them. The
  // comparison below therefore checks the order of the keys as well as their names.
  const auto report = nlohmann::ordered_json::parse(testing::read_file(reports[0]));
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "timestamp_utc", "install_id", "os", "app_version",
                                            "runtime", "kind", "exception_type", "location", "frames"}));
  EXPECT_EQ(report["runtime"], "page-worker");
  EXPECT_EQ(report["kind"], "panic");
  EXPECT_EQ(report["exception_type"], "rust-panic");
  // regex_match has to cover the whole string, so a location with an absolute build path in front
  // of quillmark-pdfium fails.
  EXPECT_TRUE(std::regex_match(report["location"].get<std::string>(),
                               std::regex(R"(quillmark-pdfium/src/pdfium_document\.cpp:\d+)")))
      << report["location"];

  // The walk starts in the worker itself: the hook, the failure machinery.
  const auto uuid = testing::readelf_uuid(kWorker);
  ASSERT_TRUE(uuid.has_value());
  const auto& frames = report["frames"];
  // Guards the indexing of frames 0 to 2 below; a shorter walk stops the test here.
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
  // One row for each worker: pages holds the arguments that follow the library and its digest, and
  // fault is the setting that makes the fake fail. The pdf worker is given no page, so its failure
  // is provoked by a page count of -1 and not by a missing pixel buffer.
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
    // A new home for each case keeps the count of exactly one report true; a shared one would
    // gather the reports of the earlier workers.
    const testing::TempDir home("quillmark-crash-kind");
    std::vector<std::string> args = {kFake, digest_text(*library)};
    args.insert(args.end(), c.pages.begin(), c.pages.end());
    const auto result = testing::run_process(c.path, {.args = args,
                                                      .input = "%PDF-1.7 whatever the fake makes of it",
                                                      .set_env = {"HOME=" + home.path().string(), c.fault}});
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(result.out, "");
    // Only the start of the line is fixed. The location after it may differ between workers and
    // move with the source.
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

// Workers failing together under one home: each leaves its own whole report,
// and all carry the one identity that ended up stored. A few bursts, so that
// the race for the names and for the identity is run more than once; in the
// later ones the identity stored before is garbled, and the workers replacing
// it must still agree on one.
TEST(WorkerCrash, WorkersFailingAtOnceEachLeaveAWholeReportWithTheStoredIdentity) {
  // The name pattern below allows nine names for one second, the plain one and -2 to -9, so eight
  // workers fit even when all of them fail within the same second. A larger count could need names
  // that the pattern refuses.
  constexpr std::size_t kWorkers = 8;
  const auto library = read_whole_file(kFake);
  ASSERT_TRUE(library.has_value());
  const testing::TempDir dir("quillmark-crash-burst");
  for (int burst = 0; burst < 4; ++burst) {
    SCOPED_TRACE(burst);
    // Each burst has its own home, so bursts 0 and 1 start with no identity and bursts 2 and 3
    // with the garbled one, and no names are left over from the burst before.
    const fs::path home = dir.path() / ("home-" + std::to_string(burst));
    fs::create_directory(home);
    if (burst >= 2) {
      fs::create_directories(home / ".quillmark/diagnostics");
      testing::write_file(home / ".quillmark/diagnostics/install-id", "not an identity\n");
    }
    // The latch opens when all eight tasks have arrived, so the workers start as close together as
    // possible. Its count must equal the number of tasks: with fewer tasks they would wait
    // forever.
    std::latch start(kWorkers);
    // Declared after the latch on purpose: the destructor of a future from std::async waits for
    // its task, so the tasks end before the latch and the other locals they hold by reference are
    // gone.
    std::vector<std::future<testing::ProcessResult>> runs;
    for (std::size_t i = 0; i < kWorkers; ++i) {
      // std::launch::async is required. A deferred task would run only inside get(), and the first
      // one would then wait at the latch for others that never start.
      runs.push_back(std::async(std::launch::async, [&] {
        start.arrive_and_wait();
        return testing::run_process(kWorker, {.args = {kFake, digest_text(*library), "1"},
                                              .input = "%PDF-1.7 whatever the fake makes of it",
                                              .set_env = {"HOME=" + home.string(), "FAKE_PDFIUM_NO_BUFFER=1"}});
      }));
    }
    // get() waits for each worker, so the folders are read only after all eight have ended.
    for (auto& run : runs) EXPECT_EQ(run.get().exit_code, 101);

    const fs::path diagnostics = home / ".quillmark/diagnostics";
    std::set<std::string> entries;
    for (const auto& entry : fs::directory_iterator(diagnostics)) entries.insert(entry.path().filename().string());
    EXPECT_EQ(entries, (std::set<std::string>{"crashes", "install-id"}));  // no temporary file left
    const std::string stored = testing::read_file(diagnostics / "install-id");
    // The garbled text written above is 16 characters long, so a length of 36 also shows that it
    // was replaced.
    EXPECT_EQ(stored.size(), 36u) << stored;
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(diagnostics / "crashes")) {
      const std::string name = entry.path().filename().string();
      names.insert(name);
      EXPECT_TRUE(std::regex_match(name, std::regex(R"(crash-\d{8}T\d{6}Z-page-worker(-[2-9])?\.json)"))) << name;
      // With exceptions turned off, a report that is cut short parses to a discarded value.
      // is_object() is false for it, and the failure then names the file.
      const auto report = nlohmann::json::parse(testing::read_file(entry.path()), nullptr, false);
      ASSERT_TRUE(report.is_object()) << name;
      // Compared with the whole text of the file, so even a trailing newline in install-id would
      // count as a difference.
      EXPECT_EQ(report["install_id"], stored) << name;
    }
    EXPECT_EQ(names.size(), kWorkers);
  }
}

// Gives the entries in no particular order. A missing folder gives an empty list, where the
// iterator would throw; the out-of-memory test depends on this, since no report may also mean no
// folder.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> found;
  if (!fs::is_directory(dir)) return found;
  for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path());
  return found;
}

// The function addr2line names at `offset` of the fake, demangled.
std::string function_at(std::uint64_t offset) {
  // The longest text is 0x, 16 hex digits and the terminating zero, 19 characters in all.
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(offset));
  const auto result = testing::run_process("/usr/bin/addr2line", {.args = {"-f", "-C", "-e", kFake, text}});
  // With -f, addr2line prints the function on the first line and the source position on the next,
  // so the text is cut at the first newline. Without a newline, find gives npos and the whole
  // output is returned.
  return result.out.substr(0, result.out.find('\n'));
}

// Drops the two characters of the 0x prefix and reads the rest as hex: "0x1a2b" gives 6699. The
// frame must have an offset, because operator[] on a const json does not allow a missing key;
// stoull throws if no hex digits follow.
std::uint64_t offset_value(const nlohmann::json& frame) {
  return std::stoull(frame["offset"].get<std::string>().substr(2), nullptr, 16);
}

// One way to crash: how is the value given to FAKE_PDFIUM_CRASH, signal and signal_name are what
// the process status and the report must show, and function is a part of the name that addr2line
// must find at the crashing frame.
struct SignalCase {
  const char* how;
  int signal;
  const char* signal_name;
  const char* function;
};

// x86-64 only: arm64 divides by zero without a trap.
constexpr SignalCase kSignalCases[] = {
    {"null-dereference", SIGSEGV, "SIGSEGV", "fake_pdfium_null_dereference"},
    {"abort", SIGABRT, "SIGABRT", "fake_pdfium_abort"},
    {"stack-overflow", SIGSEGV, "SIGSEGV", "fake_pdfium_stack_overflow"},
    {"illegal-instruction", SIGILL, "SIGILL", "fake_pdfium_illegal_instruction"},
    {"divide-by-zero", SIGFPE, "SIGFPE", "fake_pdfium_divide_by_zero"},
};

TEST(WorkerSignal, ACrashInsidePdfiumLeavesOneReportAndEndsByItsSignal) {
  const auto library = read_whole_file(kFake);
  ASSERT_TRUE(library.has_value());
  const auto fake_uuid = testing::readelf_uuid(kFake);
  ASSERT_TRUE(fake_uuid.has_value());
  // Each of the five crashes is run in both places, ten workers in all, each with its own home.
  for (const char* where : {"open", "render"}) {
    for (const SignalCase& c : kSignalCases) {
      SCOPED_TRACE(std::string(c.how) + " in " + where);
      const testing::TempDir dir("quillmark-signal-home");
      const auto result = testing::run_process(
          kWorker, {.args = {kFake, digest_text(*library), "1"},
                    .input = "%PDF-1.7 whatever the fake makes of it",
                    .set_env = {"HOME=" + dir.path().string(), std::string("FAKE_PDFIUM_CRASH=") + c.how,
                                std::string("FAKE_PDFIUM_CRASH_IN=") + where}});
      ASSERT_TRUE(result.signal.has_value()) << result.err;
      EXPECT_EQ(*result.signal, c.signal) << result.err;
      EXPECT_EQ(result.out, "");

      // One line on standard error, naming the signal and the report.
      const auto line = contract::find_signal_crash_line(result.err);
      ASSERT_TRUE(line.has_value()) << result.err;
      // The whole of standard error is compared, so a second line or any output of the fake fails
      // the test.
      EXPECT_EQ(result.err, "quillmark-page-worker: killed by " + std::string(c.signal_name) + "; crash report " +
                                std::string(line->report) + "\n");
      EXPECT_EQ(line->signal, c.signal_name);

      const auto reports = files_in(dir.path() / ".quillmark/diagnostics/crashes");
      ASSERT_EQ(reports.size(), 1u);
      // The line on standard error gives the bare file name, without the folder.
      EXPECT_EQ(reports[0].filename().string(), line->report);
      const std::string bytes = testing::read_file(reports[0]);
      const auto report = nlohmann::ordered_json::parse(bytes, nullptr, false);
      ASSERT_TRUE(report.is_object()) << bytes;
      std::vector<std::string> keys;
      for (const auto& [key, value] : report.items()) keys.push_back(key);
      // The same keys in the same order as for an internal failure, except that a signal report
      // has no location.
      EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "timestamp_utc", "install_id", "os",
                                                "app_version", "runtime", "kind", "exception_type", "frames"}));
      EXPECT_EQ(report["schema_version"], 1);
      EXPECT_EQ(report["install_id"], testing::read_file(dir.path() / ".quillmark/diagnostics/install-id"));
      EXPECT_EQ(report["runtime"], "page-worker");
      EXPECT_EQ(report["kind"], "signal");
      EXPECT_EQ(report["exception_type"], c.signal_name);

      // The crashing function is the first frame in the fake; only abort()
      // has frames before it, in the C library. The frames after the first
      // are return addresses: the call lies just before.
      const auto& frames = report["frames"];
      // Stops at the end of the list when no frame lies in the fake; the ASSERT_LT below then
      // fails before frames[first] is read.
      std::size_t first = 0;
      while (first < frames.size() && frames[first]["image"] != "libfake-pdfium.so") ++first;
      ASSERT_LT(first, frames.size()) << bytes;
      if (c.signal != SIGABRT) {
        EXPECT_EQ(first, 0u) << bytes;
      }
      EXPECT_EQ(frames[first]["uuid"], *fake_uuid);
      // Frame 0 holds the crashing instruction itself and is looked up as it stands. A later frame
      // is moved back by one byte into its call: a return address of 0x1240 is looked up as
      // 0x123f. Without that, a call that ends its function, as a call to abort() may, would be
      // credited to the function after it.
      const std::uint64_t offset = offset_value(frames[first]) - (first == 0 ? 0 : 1);
      // Searched for as a part of the name, since the demangled text may also carry a namespace
      // and parameters.
      EXPECT_NE(function_at(offset).find(c.function), std::string::npos) << function_at(offset) << "\n" << bytes;
    }
  }
}

// The walk goes on past the crashing function, through the fake's callers
// and into the worker, by the frame pointers every build of ours keeps.
TEST(WorkerSignal, TheWalkReachesTheWorkerAndAStackOverflowFillsTheFrames) {
  const auto library = read_whole_file(kFake);
  ASSERT_TRUE(library.has_value());
  const auto worker_uuid = testing::readelf_uuid(kWorker);
  ASSERT_TRUE(worker_uuid.has_value());
  for (const char* how : {"null-dereference", "stack-overflow"}) {
    SCOPED_TRACE(how);
    const testing::TempDir dir("quillmark-signal-walk");
    const auto result = testing::run_process(
        kWorker, {.args = {kFake, digest_text(*library), "1"},
                  .input = "%PDF-1.7 whatever the fake makes of it",
                  .set_env = {"HOME=" + dir.path().string(), std::string("FAKE_PDFIUM_CRASH=") + how}});
    const auto reports = files_in(dir.path() / ".quillmark/diagnostics/crashes");
    ASSERT_EQ(reports.size(), 1u) << result.err;
    const auto report = nlohmann::json::parse(testing::read_file(reports[0]));
    const auto& frames = report["frames"];
    // Converted to std::string because == on two char pointers would compare addresses and not
    // text.
    if (std::string(how) == "stack-overflow") {
      // The recursion is deeper than the report's room, so all 64 frames are the fake's and the
      // walk ends before it gets to the worker.
      EXPECT_EQ(frames.size(), 64u);
      for (const auto& frame : frames) EXPECT_EQ(frame["image"], "libfake-pdfium.so");
    } else {
      // Any position will do, as the number of the fake's own frames before the worker is not
      // fixed. The image and the uuid must match in the same frame.
      const bool in_worker = std::any_of(frames.begin(), frames.end(), [&](const auto& frame) {
        return frame["image"] == "quillmark-page-worker" && frame["uuid"] == *worker_uuid;
      });
      EXPECT_TRUE(in_worker) << report.dump(2);
    }
  }
}

// Out of memory is not a crash: the worker's own line, SIGABRT, no report.
TEST(WorkerSignal, RunningOutOfMemoryLeavesNoReport) {
  if (QUILLMARK_SANITIZER_BUILD) GTEST_SKIP() << "AddressSanitizer's allocator refuses the allocation itself";
  const auto library = read_whole_file(kFake);
  ASSERT_TRUE(library.has_value());
  const testing::TempDir dir("quillmark-signal-memory");
  const auto result = testing::run_process(
      kWorker, {.args = {kFake, digest_text(*library), "1"},
                .input = "%PDF-1.7 whatever the fake makes of it",
                .set_env = {"HOME=" + dir.path().string(), "FAKE_PDFIUM_CRASH=out-of-memory"}});
  // signal is an optional, and an empty one never equals SIGABRT, so a normal exit fails here too.
  EXPECT_EQ(result.signal, SIGABRT);
  // The abort crash above ends with SIGABRT as well; this line and the missing report are what
  // tell the two apart.
  EXPECT_EQ(result.err, "quillmark-page-worker: memory allocation failed\n");
  EXPECT_TRUE(files_in(dir.path() / ".quillmark/diagnostics/crashes").empty());
}

// Workers crashing together each leave their own whole report.
TEST(WorkerSignal, EightWorkersCrashingAtOnceLeaveEightReports) {
  constexpr std::size_t kWorkers = 8;
  const auto library = read_whole_file(kFake);
  ASSERT_TRUE(library.has_value());
  const testing::TempDir dir("quillmark-signal-burst");
  // As in the burst above, the count must match the number of tasks, and the latch must be
  // declared before the futures that wait on it.
  std::latch start(kWorkers);
  std::vector<std::future<testing::ProcessResult>> runs;
  for (std::size_t i = 0; i < kWorkers; ++i) {
    runs.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      return testing::run_process(kWorker, {.args = {kFake, digest_text(*library), "1"},
                                            .input = "%PDF-1.7 whatever the fake makes of it",
                                            .set_env = {"HOME=" + dir.path().string(),
                                                        "FAKE_PDFIUM_CRASH=null-dereference",
                                                        "FAKE_PDFIUM_CRASH_IN=render"}});
    }));
  }
  // The names the workers printed, checked below against the files found. Being a set, it would
  // shrink if two workers named the same report.
  std::set<std::string> named;
  for (auto& run : runs) {
    const auto result = run.get();
    EXPECT_EQ(result.signal, SIGSEGV) << result.err;
    const auto line = contract::find_signal_crash_line(result.err);
    // Leaving the test here is orderly: the remaining futures wait for their workers before the
    // latch and the folder go away.
    ASSERT_TRUE(line.has_value()) << result.err;
    named.insert(std::string(line->report));
  }
  std::set<std::string> found;
  for (const auto& report : files_in(dir.path() / ".quillmark/diagnostics/crashes")) {
    found.insert(report.filename().string());
    EXPECT_TRUE(nlohmann::json::parse(testing::read_file(report), nullptr, false).is_object()) << report;
  }
  EXPECT_EQ(found.size(), kWorkers);
  // Together with the count of eight, this shows that each worker named a report of its own and
  // that no file is left unnamed.
  EXPECT_EQ(found, named);
}

}  // namespace
}  // namespace quillmark
