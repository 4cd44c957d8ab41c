// The operating-system text: the parsers on fixed inputs, and this system's
// text against what uname(1) says.
#include "quillmark/crash/os_version.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "quillmark/testing/process.hpp"

namespace quillmark::crash {
namespace {

// Feeds fixed inputs to the version parsers and the formatter, then compares this system's text
// with the output of uname. The Darwin parser works on a plain buffer and a reported length, so
// its rules can be checked without macOS: the text ends at the first zero or at the reported
// length, whichever comes first, and may hold only digits and dots. The last test expects a Linux
// system.
TEST(DarwinProductVersion, SysctlBuffer) {
  static const struct {
    const char* name;
    std::string content;  // the start of the 32-byte buffer
    std::size_t reported;
    std::optional<std::string> expected;
  } kCases[] = {
      {"usual", std::string("14.4.1\0", 7), 7, "14.4.1"},
      {"no terminating zero", "14.4.1", 6, "14.4.1"},
      {"zero before the reported end", std::string("15.0\0junk", 9), 9, "15.0"},
      {"cut at the reported length", "14.4.1", 4, "14.4"},
      {"full buffer", std::string(32, '1'), 32, std::string(32, '1')},
      {"length past the buffer", "14.4.1", 33, std::nullopt},
      {"empty text", std::string("\0", 1), 1, ""},
      {"nothing reported", "", 0, ""},
      {"beta", "14.4 (beta)", 11, std::nullopt},
      {"letters", "14.4a", 5, std::nullopt},
      {"not UTF-8", "14.\xFF", 4, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::array<char, 32> buffer{};
    // The copy is capped at the buffer's 32 bytes and the rest stays zero. The reported length is
    // passed separately, so a case can claim 33 bytes without any being written there.
    std::memcpy(buffer.data(), c.content.data(), std::min(c.content.size(), buffer.size()));
    EXPECT_EQ(darwin_product_version(buffer, c.reported), c.expected);
  }
}

// Keeps the leading digits and dots, so "4.19.112_rc1" gives "4.19.112". When nothing is left
// there is no version, unlike the Darwin parser, which returns an empty text.
TEST(KernelVersion, CutBeforeTheFirstOtherCharacter) {
  static const struct {
    const char* release;
    std::optional<std::string> expected;
  } kCases[] = {
      {"6.1.0-18-amd64", "6.1.0"},
      {"5.15.0", "5.15.0"},
      {"6.8.0+", "6.8.0"},
      {"4.19.112_rc1", "4.19.112"},
      {"-generic", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.release);
    EXPECT_EQ(kernel_version(c.release), c.expected);
  }
}

TEST(FormatOs, WithAndWithoutVersion) {
  EXPECT_EQ(format_os("macOS", "14.4.1", "aarch64"), "macOS 14.4.1 aarch64");
  // An empty version is still a version and keeps its separator, which gives two spaces. Only an
  // absent one drops out together with its space.
  EXPECT_EQ(format_os("macOS", "", "aarch64"), "macOS  aarch64");
  EXPECT_EQ(format_os("macOS", std::nullopt, "aarch64"), "macOS aarch64");
  EXPECT_EQ(format_os("Linux", "6.1.0", "x86_64"), "Linux 6.1.0 x86_64");
}

// The exit code is not looked at here. If the release text comes back empty, the ASSERT in the
// test below stops there.
std::string uname(const char* option) {
  auto result = testing::run_process("/usr/bin/uname", {.args = {option}});
  if (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result.out;
}

TEST(OsText, ThisSystem) {
  const std::string release = uname("-r");
  // For "6.1.0-18-amd64" the first other character is at index 5, leaving "6.1.0". When there is
  // none, npos makes substr take the whole text.
  const std::string version = release.substr(0, release.find_first_not_of("0123456789."));
  ASSERT_FALSE(version.empty()) << release;
  EXPECT_EQ(product_version(), version);
  // The machine name reported by emulated_machine() takes precedence, and uname's answer is used
  // only when it has none.
  EXPECT_EQ(os_text(), "Linux " + version + " " + testing::emulated_machine().value_or(uname("-m")));
}

}  // namespace
}  // namespace quillmark::crash
