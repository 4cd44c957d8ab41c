// Frame capture on this platform, and the text forms of a frame.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <thread>

#include "quillmark/testing/build_id.hpp"
#include "quillmark/crash/frames.hpp"

namespace quillmark::crash {
namespace {

using quillmark::testing::file_name;
using quillmark::testing::readelf_uuid;

// Checks how a captured address becomes a text frame, how the frame list is bounded, and what a
// live capture on this machine yields. The table tests give describe_frame() fixed load addresses
// and need no real stack. The live tests call frames() from a deep recursion and from a short
// thread, then compare the result with values obtained another way: the executable's path from
// /proc/self/exe and build-ids from readelf_uuid().
std::string own_executable() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// The two text forms differ in case: uuid_text() writes lowercase digits, while the uuid of a
// described frame is uppercase. Both group the 16 bytes as 8-4-4-4-12 digits.
TEST(UuidText, GroupsLowercaseDigits) {
  const Uuid bytes{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  EXPECT_EQ(uuid_text(bytes), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(describe_frame("x", 0, 0, bytes).uuid, "00010203-0405-0607-0809-0A0B0C0D0E0F");
  Uuid high{};
  high.fill(0xAB);
  EXPECT_EQ(uuid_text(high), "abababab-abab-abab-abab-abababababab");
}

TEST(DescribeFrame, ImageNameAndOffset) {
  static const struct {
    std::string_view path;
    std::uintptr_t load;
    std::uintptr_t address;
    const char* image;
    const char* offset;
  } kCases[] = {
      {"/usr/lib/libSystem.B.dylib", 0x180000000, 0x180000010, "libSystem.B.dylib", "0x10"},
      {"quillmark-page-worker", 0x1000, 0x1000, "quillmark-page-worker", "0x0"},
      {"/usr/lib/", 0x1000, 0x1abc, "", "0xabc"},
      {"C:\\bin\\worker.exe", 0, 0x1a2b4, "worker.exe", "0x1a2b4"},
      {"/opt/a\\b/c.so", 0, 0xFFFFFFFFFFFFFFFF, "c.so", "0xffffffffffffffff"},
      {"/lib/bad\xFF\xFEname.so", 0, 1, "bad\xEF\xBF\xBD\xEF\xBF\xBDname.so", "0x1"},
      {"/lib/wraps.so", 0x2000, 0x1000, "wraps.so", "0xfffffffffffff000"},  // modulo 2^64
  };
  // The offset is address minus load address in lowercase hex, so 0x1abc loaded at 0x1000 gives
  // 0xabc. The image is what follows the last separator, which leaves it empty for a path that
  // ends in one. Each byte that is not valid UTF-8 becomes its own U+FFFD, hence two of them for
  // FF FE.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const Frame frame = describe_frame(c.path, c.load, c.address, std::nullopt);
    EXPECT_EQ(frame.image, c.image);
    EXPECT_EQ(frame.offset, c.offset);
    EXPECT_EQ(frame.uuid, std::nullopt);
  }
}

TEST(FrameCollector, UndescribedFramesDoNotCount) {
  FrameCollector collector;
  std::size_t offered = 0;
  bool more = true;
  while (more) {
    // Every other frame cannot be placed in an image.
    more = collector.add(offered % 2 == 0 ? std::nullopt : std::optional(describe_frame("a", 0, offered, {})));
    ++offered;
  }
  // Only odd offers are described, so the 64th described frame is offer number 127, which is 0x7f.
  // add() has to return false on that very call, not on the one after it, for the count to stop at
  // 128.
  EXPECT_EQ(offered, 128u);
  const auto list = std::move(collector).take();
  ASSERT_EQ(list.size(), kMaxFrames);
  EXPECT_EQ(list.front().offset, "0x1");
  EXPECT_EQ(list.back().offset, "0x7f");
}

// Each level must keep a stack frame of its own: inlining or a tail call would collapse them, and
// the deep-stack test would then no longer exceed the limit. recurse(100) puts 101 of these frames
// on the stack.
[[gnu::noinline]] std::vector<Frame> recurse(int depth) {
  if (depth == 0) return frames();
  auto list = recurse(depth - 1);
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump
  return list;
}

TEST(Frames, DeepStackGivesTheInnermost64InThisExecutable) {
  const auto list = recurse(100);
  ASSERT_EQ(list.size(), kMaxFrames);
  const std::string exe = own_executable();
  const auto uuid = readelf_uuid(exe);
  ASSERT_TRUE(uuid.has_value());
  std::map<std::string, int> offsets;
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].image, file_name(exe));
    EXPECT_EQ(list[i].uuid, uuid);
    EXPECT_TRUE(std::regex_match(list[i].offset, std::regex("0x[1-9a-f][0-9a-f]*")));
    // Counting equal offsets shows that the list really holds the repeated return address of the
    // recursion, not just 64 frames from the right image.
    ++offsets[list[i].offset];
  }
  // frames() itself, recurse(0), then 62 returns into the same call in recurse.
  EXPECT_EQ(std::max_element(offsets.begin(), offsets.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; })
                ->second,
            62);
}

TEST(Frames, ShallowStackEndsEarlyAndNamesSharedLibraries) {
  std::vector<Frame> list;
  // A new thread has only a few callers below it, so the capture ends before the limit. The join
  // comes before any read of the list, which the thread writes by reference.
  std::thread([&] { list = frames(); }).join();
  EXPECT_LT(list.size(), kMaxFrames);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front().image, file_name(own_executable()));

  // A thread starts in the C library: its frames carry that library's build-id.
  Dl_info info{};
  // The address of a libc function leads to the path of the C library actually loaded in this
  // process, so no library name or location is fixed here.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &info), 0);
  const std::string libc = info.dli_fname;
  const auto in_libc = std::find_if(list.begin(), list.end(),
                                    [&](const Frame& f) { return f.image == file_name(libc); });
  ASSERT_NE(in_libc, list.end()) << libc;
  EXPECT_EQ(in_libc->uuid, readelf_uuid(libc));
}

}  // namespace
}  // namespace quillmark::crash
