// The listed files, and nothing beside them, stay readable once confined,
// whether a folder of them is granted as one rule or each file alone: tried
// in a child that confines itself, against the same opens in one that does not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quillmark/confine/confine.hpp"
#include "quillmark/testing/files.hpp"

namespace quillmark {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* path;  // inside the scratch folder
  bool readable;     // once confined
};

// whole/ holds listed files and a link out; mixed/ an unlisted file beside
// the listed; nested/ a subfolder; linked/ a listed link into elsewhere/,
// whose other file is not listed; one/ a single listed file.
const Case kCases[] = {
    {"whole/a.ttf", true},       {"whole/b.ttf", true},           {"whole/link-out", false},
    {"secret.txt", false},       {"mixed/c.ttf", true},           {"mixed/d.ttf", true},
    {"mixed/extra.txt", false},  {"nested/e.ttf", true},          {"nested/f.ttf", true},
    {"nested/sub/g.ttf", false}, {"linked/h.ttf", true},          {"linked/i.ttf", true},
    {"linked/j.ttf", true},      {"elsewhere/other.ttf", false},  {"one/k.ttf", true},
};
constexpr const char* kListed[] = {"whole/a.ttf",  "whole/b.ttf",  "mixed/c.ttf",  "mixed/d.ttf", "nested/e.ttf",
                                   "nested/f.ttf", "linked/h.ttf", "linked/i.ttf", "linked/j.ttf", "one/k.ttf"};

void make_layout(const fs::path& root) {
  for (const char* folder : {"whole", "mixed", "nested/sub", "linked", "elsewhere", "one"}) {
    fs::create_directories(root / folder);
  }
  for (const Case& c : kCases) {
    if (std::string(c.path) != "whole/link-out" && std::string(c.path) != "linked/h.ttf") {
      testing::write_file(root / c.path, c.path);
    }
  }
  testing::write_file(root / "elsewhere/h-target.ttf", "h");
  fs::create_symlink("../secret.txt", root / "whole/link-out");
  fs::create_symlink("../elsewhere/h-target.ttf", root / "linked/h.ttf");
}

// Bit k set: case k could be opened for reading.
std::uint32_t opened_in_child(const fs::path& root, bool confine) {
  int report[2];
  if (::pipe(report) != 0) return 0xFFFFFFFF;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    std::uint32_t opened = 0;
    ConfinementPlan plan;
    for (const char* listed : kListed) plan.readable_files.push_back((root / listed).string());
    if (!confine || confine_process(plan).has_value()) {
      for (std::size_t k = 0; k < std::size(kCases); ++k) {
        const int fd = ::open((root / kCases[k].path).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) opened |= 1u << k;
        if (fd >= 0) ::close(fd);
      }
    } else {
      opened = 0xFFFFFFFF;
    }
    (void)!::write(report[1], &opened, sizeof opened);
    ::_exit(0);
  }
  ::close(report[1]);
  std::uint32_t opened = 0xFFFFFFFF;
  if (::read(report[0], &opened, sizeof opened) != sizeof opened) opened = 0xFFFFFFFF;
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  return opened;
}

TEST(ReadableFiles, ListedFilesAndNothingElseWhateverTheirFolderHolds) {
  if (::syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) < 1) {
    GTEST_SKIP() << "no Landlock in this kernel";
  }
  const testing::TempDir scratch("quillmark-readable-files");
  make_layout(scratch.path());
  const std::uint32_t free = opened_in_child(scratch.path(), false);
  const std::uint32_t confined = opened_in_child(scratch.path(), true);
  ASSERT_NE(confined, 0xFFFFFFFF);
  for (std::size_t k = 0; k < std::size(kCases); ++k) {
    SCOPED_TRACE(kCases[k].path);
    EXPECT_TRUE((free >> k & 1u) != 0);
    EXPECT_EQ((confined >> k & 1u) != 0, kCases[k].readable);
  }
}

}  // namespace
}  // namespace quillmark
