// The crash hook in a child process that fails on purpose, with a temporary
// HOME: what it leaves on disk and on standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "quillmark/testing/build_id.hpp"
#include "quillmark/testing/files.hpp"
#include "quillmark/crash/crash_hook.hpp"
#include "quillmark/crash/os_version.hpp"
#include "quillmark/testing/process.hpp"

namespace quillmark::crash {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::run_built_program;

constexpr const char* kChild = QUILLMARK_CRASH_CHILD_PATH;
// Group 1 is the source path and group 2 the line; the column is matched but not captured, since
// the report's location is compared with path and line alone.
const std::regex kDefaultMessage(
    "crash-child: internal failure at (quillmark-crash/tests/crash_child\\.cpp):([0-9]+):[0-9]+: "
    "broken on purpose\n");

using testing::read_file;

std::uint64_t seconds_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Gives each test a fresh root with HOME and the child's working directory side by side, so that
// one snapshot by tree() shows a write to either. A test runs the child with fail() and then
// compares snapshots or reads what reports() finds.
class CrashHook : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(home_);
    fs::create_directory(cwd_);
  }

  // Runs the child in cwd_; `home` is HOME's value, unset when absent.
  [[nodiscard]] ProcessResult fail(const std::string& mode, const std::optional<std::string>& home) const {
    // The child changes into the directory itself, from its second argument, so a relative HOME is
    // resolved against cwd_ and not against the test's own directory.
    ProcessOptions options{.args = {mode, cwd_.string()}};
    if (home.has_value()) {
      options.set_env = {"HOME=" + *home};
    } else {
      options.unset_env = {"HOME"};
    }
    return run_built_program(kChild, options);
  }

  // Every path under root_, with each file's content.
  [[nodiscard]] std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      // Folders get a marker in place of content, so that an empty one left behind also makes two
      // snapshots differ.
      entries[fs::relative(entry.path(), root_).string()] =
          entry.is_regular_file() ? read_file(entry.path()) : std::string("<dir>");
    }
    return entries;
  }

  [[nodiscard]] std::vector<fs::path> reports(const fs::path& home) const {
    std::vector<fs::path> found;
    const fs::path dir = home / ".quillmark/diagnostics/crashes";
    if (!fs::is_directory(dir)) return found;
    for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path());
    return found;
  }

  const testing::TempDir scratch_{"quillmark-crash"};
  const fs::path root_ = scratch_.path();
  const fs::path home_ = root_ / "home";
  const fs::path cwd_ = root_ / "cwd";
};

TEST_F(CrashHook, NoUsableHomeLeavesNoTrace) {
  fs::create_directory(cwd_ / "home");  // so that a relative HOME would name a directory
  const auto before = tree();
  // Absent and empty are separate cases. The last three all resolve to cwd_/home, which exists, so
  // it is their being relative, not a missing folder, that must stop the report.
  static const std::optional<std::string> kHomes[] = {std::nullopt, "", "home", "home/", "./home"};
  for (const auto& home : kHomes) {
    SCOPED_TRACE(home.value_or("<unset>"));
    const auto result = fail("fail", home);
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_TRUE(std::regex_match(result.err, kDefaultMessage)) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(tree(), before);
  }
}

TEST_F(CrashHook, ReportUnderHomeWithOrWithoutTrailingSlash) {
  const auto child_uuid = quillmark::testing::readelf_uuid(kChild);
  ASSERT_TRUE(child_uuid.has_value());
  for (const char* slash : {"", "/"}) {
    SCOPED_TRACE(slash);
    // Each pass has a home of its own; in a shared one the second pass would find two reports and
    // an older install-id.
    const fs::path home = root_ / (std::string("home") + (*slash ? "-slash" : "-plain"));
    fs::create_directory(home);
    // The child inherits this mask: folders asked for with 0777 come out as 0750, and a report
    // asked for with 0666 as 0640.
    const mode_t old_mask = ::umask(027);
    const std::uint64_t before = seconds_now();
    const auto result = fail("fail", home.string() + slash);
    const std::uint64_t after = seconds_now();
    ::umask(old_mask);

    EXPECT_EQ(result.exit_code, 101);
    std::smatch message;
    ASSERT_TRUE(std::regex_match(result.err, message, kDefaultMessage)) << result.err;
    EXPECT_EQ(result.out, "");

    // Only the diagnostics tree appears, and exactly one report in it.
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
      entries.insert(fs::relative(entry.path(), home).string());
    }
    const auto found = reports(home);
    ASSERT_EQ(found.size(), 1u);
    const std::string name = found[0].filename().string();
    EXPECT_EQ(entries, (std::set<std::string>{".quillmark", ".quillmark/diagnostics",
                                              ".quillmark/diagnostics/crashes",
                                              ".quillmark/diagnostics/install-id",
                                              ".quillmark/diagnostics/crashes/" + name}));
    for (const char* path : {".quillmark", ".quillmark/diagnostics", ".quillmark/diagnostics/crashes"}) {
      EXPECT_EQ(fs::status(home / path).permissions(), fs::perms(0750)) << path;
    }
    EXPECT_EQ(fs::status(found[0]).permissions(), fs::perms(0640));

    // The file name and the timestamp come from one instant of the run.
    std::smatch stamp;
    ASSERT_TRUE(std::regex_match(name, stamp,
                                 std::regex("crash-(\\d{4})(\\d\\d)(\\d\\d)T(\\d\\d)(\\d\\d)(\\d\\d)Z-page-worker\\.json")));
    bool in_run = false;
    // The run may cross a second boundary, so each second it touched is tried: with before 100 and
    // after 102, the names for 100, 101 and 102.
    for (std::uint64_t s = before; s <= after; ++s) {
      in_run = in_run || name == report_file_name(utc_fields(s), WorkerKind::PageWorker);
    }
    EXPECT_TRUE(in_run) << name;

    const std::string bytes = read_file(found[0]);
    EXPECT_EQ(bytes.front(), '{');
    EXPECT_TRUE(bytes.ends_with("\n  ]\n}")) << bytes;
    // ordered_json keeps the keys as they stand in the file; plain json would sort them and the
    // order check below would be lost.
    const auto report = nlohmann::ordered_json::parse(bytes);
    std::vector<std::string> keys;
    for (const auto& item : report.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "timestamp_utc", "install_id", "os", "app_version",
                                              "runtime", "kind", "exception_type", "location", "frames"}));
    EXPECT_EQ(report["schema_version"], 1);
    // The stamp is rebuilt from the digits of the name: T030405Z there must read T03:04:05Z in the
    // report.
    EXPECT_EQ(report["timestamp_utc"], stamp[1].str() + "-" + stamp[2].str() + "-" + stamp[3].str() + "T" +
                                           stamp[4].str() + ":" + stamp[5].str() + ":" + stamp[6].str() + "Z");
    EXPECT_EQ(report["install_id"], read_file(home / ".quillmark/diagnostics/install-id"));
    EXPECT_EQ(report["os"], os_text());
    EXPECT_EQ(report["app_version"], "0.1.0");
    EXPECT_EQ(report["runtime"], "page-worker");
    EXPECT_EQ(report["kind"], "panic");
    EXPECT_EQ(report["exception_type"], "rust-panic");
    EXPECT_EQ(report["location"], message[1].str() + ":" + message[2].str());

    // The walk starts in the reporter itself, inside the child executable.
    const auto& frames = report["frames"];
    ASSERT_GE(frames.size(), 3u);
    EXPECT_LE(frames.size(), kMaxFrames);
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(frames[i]["image"], "quillmark_crash_child");
      EXPECT_EQ(frames[i]["uuid"], *child_uuid);
      // The first digit must not be zero, which rules out padding as well as an offset of 0x0, the
      // image's very start.
      EXPECT_TRUE(std::regex_match(frames[i]["offset"].get<std::string>(), std::regex("0x[1-9a-f][0-9a-f]*")));
    }
  }
}

// The exception reaches the failure hook through terminate, where no source position is known; the
// key must then be missing, not null or empty.
TEST_F(CrashHook, EscapedExceptionReportsWithoutLocation) {
  const auto result = fail("throw", home_.string());
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(result.err, "crash-child: internal failure: uncaught exception: escaped on purpose\n");
  const auto found = reports(home_);
  ASSERT_EQ(found.size(), 1u);
  const auto report = nlohmann::ordered_json::parse(read_file(found[0]));
  EXPECT_FALSE(report.contains("location"));
  EXPECT_EQ(report["runtime"], "page-worker");
}

// The child installs with replace_previous set, so the hook that prints the default message no
// longer runs; the report and the exit code must not depend on it.
TEST_F(CrashHook, ReplacingThePreviousHookSilencesStandardError) {
  const auto result = fail("replace", home_.string());
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(reports(home_).size(), 1u);
}

// The child puts its own failing hook in place of the crash hook, so no report folder is expected;
// what is tested is that the nested failure ends with the same exit code and prints nothing.
TEST_F(CrashHook, FailureInsideTheHookEndsTheProcessAtOnce) {
  const auto result = fail("reenter", home_.string());
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(home_ / ".quillmark"));
}

TEST_F(CrashHook, ExistingReportsAreLeftAloneAndTheFirstFreeCopyIsTaken) {
  // Every name the run can pick, from a little before now to well after,
  // is taken, and so are copies 2 and 4 of it.
  const fs::path dir = home_ / ".quillmark/diagnostics/crashes";
  fs::create_directories(dir);
  const std::uint64_t now = seconds_now();
  // 123 seconds with three copies each make 369 files. The two seconds before and 120 after leave
  // even a slow child no free first name.
  for (std::uint64_t s = now - 2; s <= now + 120; ++s) {
    // Copy 4 is taken while 3 is free, so the report must fill the gap and not go one past the
    // highest number.
    for (unsigned copy : {1u, 2u, 4u}) {
      std::ofstream(dir / report_file_name(utc_fields(s), WorkerKind::PageWorker, copy)) << "earlier report " << s;
    }
  }
  const auto before = tree();
  const auto result = fail("fail", home_.string());
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_TRUE(std::regex_match(result.err, kDefaultMessage)) << result.err;
  auto after = tree();
  // The identity is made before the report file is tried.
  EXPECT_EQ(after.erase("home/.quillmark/diagnostics/install-id"), 1u);
  std::vector<std::string> added;
  for (const auto& [path, content] : after) {
    if (!before.contains(path)) {
      added.push_back(path);
    } else {
      EXPECT_EQ(content, before.at(path)) << path;
    }
  }
  EXPECT_EQ(after.size(), before.size() + 1);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(std::regex_match(added[0], std::regex(R"(home/\.quillmark/diagnostics/crashes/crash-\d{8}T\d{6}Z-page-worker-3\.json)")))
      << added[0];
  // With exceptions off, broken JSON parses to a discarded value, which is no object, so it fails
  // the check and does not throw.
  EXPECT_TRUE(nlohmann::json::parse(after.at(added[0]), nullptr, false).is_object());
}

TEST_F(CrashHook, FileInPlaceOfTheCrashDirectoryStopsTheReport) {
  static const char* const kBlocked[] = {".quillmark", ".quillmark/diagnostics", ".quillmark/diagnostics/crashes"};
  for (const char* blocked : kBlocked) {
    SCOPED_TRACE(blocked);
    fs::remove_all(home_ / ".quillmark");
    // Only the folders above the blocked one are made. In the last round diagnostics exists
    // already, and the unchanged tree shows that no install-id is written when the crashes folder
    // cannot be had.
    fs::create_directories((home_ / blocked).parent_path());
    std::ofstream(home_ / blocked) << "in the way";
    const auto before = tree();
    const auto result = fail("fail", home_.string());
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_TRUE(std::regex_match(result.err, kDefaultMessage)) << result.err;
    EXPECT_EQ(tree(), before);
  }
}

// The folders are made before the identity is loaded, so the crashes folder exists even though the
// run stops there and writes no report.
TEST_F(CrashHook, InstallIdThatIsADirectoryStopsTheReport) {
  fs::create_directories(home_ / ".quillmark/diagnostics/install-id");
  const auto result = fail("fail", home_.string());
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_TRUE(std::regex_match(result.err, kDefaultMessage)) << result.err;
  EXPECT_TRUE(fs::is_directory(home_ / ".quillmark/diagnostics/crashes"));
  EXPECT_TRUE(reports(home_).empty());
}

}  // namespace
}  // namespace quillmark::crash
