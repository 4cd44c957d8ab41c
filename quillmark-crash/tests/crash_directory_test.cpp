// The crash folder made ahead of a crash, for a process that confines itself:
// the same folders the hook would make, or nothing where it would give up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "quillmark/crash/crash_hook.hpp"
#include "quillmark/testing/files.hpp"

namespace quillmark::crash {
namespace {

namespace fs = std::filesystem;

// Sets HOME (or unsets it, for nothing) for one test and puts it back.
class ScopedHome {
 public:
  explicit ScopedHome(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value.has_value()) {
      ::setenv("HOME", value->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~ScopedHome() {
    if (old_.has_value()) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(CrashDirectory, MadeBeneathAnAbsoluteHomeWithTheHooksModes) {
  const testing::TempDir home("quillmark-crash-dir");
  const ScopedHome scoped(home.path().string());
  const mode_t mask = ::umask(022);
  const auto made = make_crash_directory();
  ::umask(mask);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, (home.path() / ".quillmark/diagnostics").string());
  EXPECT_EQ(diagnostics_directory(), made);
  for (const char* folder : {".quillmark", ".quillmark/diagnostics", ".quillmark/diagnostics/crashes"}) {
    SCOPED_TRACE(folder);
    struct stat info {};
    ASSERT_EQ(::stat((home.path() / folder).c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0755u);  // 0777 less the umask, as the hook makes them
  }
  // Made again, nothing changes.
  EXPECT_EQ(make_crash_directory(), made);
}

TEST(CrashDirectory, NothingWhereTheHookWouldGiveUp) {
  const testing::TempDir dir("quillmark-crash-dir");
  fs::create_directory(dir / "file-home");
  dir.write("file-home/.quillmark", "a file where a folder should be");
  const struct {
    const char* what;
    std::optional<std::string> home;
  } kCases[] = {
      {"no HOME", std::nullopt},
      {"empty HOME", ""},
      {"relative HOME", "relative/home"},
      {"a file in the folder's place", (dir.path() / "file-home").string()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const ScopedHome scoped(c.home);
    EXPECT_EQ(make_crash_directory(), std::nullopt);
  }
  EXPECT_FALSE(fs::exists("relative"));
}

}  // namespace
}  // namespace quillmark::crash
