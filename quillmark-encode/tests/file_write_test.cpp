// Files written whole: the content replaced at once, and a failure (no
// folder, a file-size limit, a full file system) that leaves the folder as
// it was and names the path and the system's reason.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "quillmark/encode/encode.hpp"
#include "quillmark/testing/files.hpp"

namespace quillmark::encode {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(WriteFileWhole, WritesAndReplacesLeavingNothingElse) {
  testing::TempDir dir("quillmark-encode");
  const fs::path path = dir / "page-1.png";
  ASSERT_TRUE(write_file_whole(path, bytes_of("first")).has_value());
  EXPECT_EQ(testing::read_file(path), "first");
  ASSERT_TRUE(write_file_whole(path, bytes_of("second, longer")).has_value());
  EXPECT_EQ(testing::read_file(path), "second, longer");
  ASSERT_TRUE(write_file_whole(dir / "empty", {}).has_value());
  EXPECT_EQ(fs::file_size(dir / "empty"), 0u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"page-1.png", "empty"}));
}

TEST(WriteFileWhole, AMissingFolderNamesThePathAndTheReason) {
  testing::TempDir dir("quillmark-encode");
  const fs::path path = dir / "absent" / "page-1.png";
  const auto written = write_file_whole(path, bytes_of("x"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().path, path);
  EXPECT_EQ(written.error().error, ENOENT);
  EXPECT_NE(written.error().message.find(path.string()), std::string::npos) << written.error().message;
  EXPECT_NE(written.error().message.find(std::strerror(ENOENT)), std::string::npos) << written.error().message;
}

// Runs `job` in a child process; its exit status, or -1 when it died.
int in_child(const std::function<int()>& job) {
  const pid_t pid = fork();
  if (pid == 0) _exit(job());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr int kNotPossibleHere = 77;

// In the child: writes 1 MiB over `path` (which holds "old") and expects
// `error`, the message to name the path and the reason, and "old" still there.
int write_must_fail(const fs::path& path, int error) {
  const std::vector<std::uint8_t> big(1 << 20, 0x5A);
  const auto written = write_file_whole(path, big);
  if (written.has_value()) return 10;
  if (written.error().error != error) return 11;
  if (written.error().message.find(path.string()) == std::string::npos) return 12;
  if (written.error().message.find(std::strerror(error)) == std::string::npos) return 13;
  if (testing::read_file(path) != "old") return 14;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    if (entry.path() != path) return 15;  // a partial file left behind
  }
  return 0;
}

TEST(WriteFileWhole, OverAFileSizeLimitLeavesNoPartialFile) {
  testing::TempDir dir("quillmark-encode");
  const fs::path path = dir.write("page-3.png", "old");
  const int status = in_child([&] {
    // The write answers EFBIG instead of raising SIGXFSZ.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 * 1024, 64 * 1024};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return kNotPossibleHere;
    return write_must_fail(path, EFBIG);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"page-3.png"});
}

TEST(WriteFileWhole, IntoAFullFileSystemLeavesNoPartialFile) {
  testing::TempDir dir("quillmark-encode");
  const fs::path mount_point = dir / "small";
  fs::create_directory(mount_point);
  const int status = in_child([&] {
    // A 256 KiB tmpfs in a mount namespace of the child's own (in a user
    // namespace of its own when not privileged).
    if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return kNotPossibleHere;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNotPossibleHere;
    if (mount("quillmark-test", mount_point.c_str(), "tmpfs", 0, "size=256k") != 0) return kNotPossibleHere;
    const fs::path path = mount_point / "page-7.png";
    testing::write_file(path, "old");
    return write_must_fail(path, ENOSPC);
  });
  if (status == kNotPossibleHere) GTEST_SKIP() << "no mount namespace for a small tmpfs here";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace quillmark::encode
