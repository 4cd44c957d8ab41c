// The install identity file: which contents are kept, which are replaced,
// and what a fresh identity looks like.
#include "quillmark/crash/install_id.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>

#include "quillmark/testing/files.hpp"

namespace quillmark::crash {
namespace {

// Runs load_install_id() against a scratch directory and looks at both its result and the file
// left behind. Content that holds an identity comes back normalised with the file untouched; other
// content or a missing file leads to a fresh identity that is also written. Where no identity can
// be made or stored, the result is empty and nothing on disk changes.
constexpr const char* kId = "12345678-9abc-4def-8123-456789abcdef";

// Each test gets a new fixture and so its own directory. Cases looped inside one test share the
// file, and must overwrite or remove it before each call.
class InstallId : public ::testing::Test {
 protected:
  void write_file(const std::string& content) const { testing::write_file(path_, content); }
  [[nodiscard]] std::string read_file() const { return testing::read_file(path_); }

  // Members are initialised in the order they are declared, and each of the next two is built from
  // the one before it, so this order has to stay.
  const testing::TempDir scratch_{"quillmark-install-id"};
  const std::string dir_ = scratch_.path();
  const std::string path_ = dir_ + "/install-id";
};

// A fresh identity has version digit 4 and a variant digit of 8, 9, a or b. A failed ASSERT leaves
// only this helper and the calling test runs on, which is why callers read the id with
// value_or("").
void expect_fresh(const std::optional<std::string>& id) {
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *id;
}

TEST_F(InstallId, AcceptedContentIsReturnedLowercaseAndTheFileKept) {
  static const struct {
    std::string content;
    std::string expected;
  } kCases[] = {
      {kId, kId},
      {std::string(kId) + "\n", kId},
      {std::string(kId) + "\r\n", kId},
      {std::string(" \t") + kId + "\t ", kId},
      {"\xC2\xA0" + std::string(kId) + "\xE3\x80\x80", kId},              // U+00A0, U+3000
      {"\v\f\xC2\x85" + std::string(kId) + "\xE2\x80\xA8\xE2\x80\xAF", kId},  // U+0085, U+2028, U+202F
      {"12345678-9ABC-4DEF-8123-456789ABCDEF", kId},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", "ffffffff-ffff-ffff-ffff-ffffffffffff"},
  };
  // Surrounding white space, including the Unicode kinds, and uppercase digits are tolerated. The
  // version digit is not checked on reading, so the all-zero and all-f texts count as identities
  // too.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    write_file(c.content);
    EXPECT_EQ(load_install_id(dir_), c.expected);
    // Lowercasing and trimming apply to the returned text only; the file keeps its exact bytes.
    EXPECT_EQ(read_file(), c.content);
  }
}

TEST_F(InstallId, OtherContentIsReplacedByAFreshIdentity) {
  static const char* const kCases[] = {
      "123456789abc4def8123456789abcdef",
      "{12345678-9abc-4def-8123-456789abcdef}",
      "urn:uuid:12345678-9abc-4def-8123-456789abcdef",
      "1234567-89abc-4def-8123-456789abcdef",
      "12345678-9abc-4def-8123-456789abcde-",
      "12345678-9abc-4def-8123-456789abcdeg",
      "12345678-9abc-4def-8123-456789abcdef0",
      "12345678-9abc-4def-8123-456789abcde",
      "\xE2\x80\x8B" "12345678-9abc-4def-8123-456789abcdef",  // U+200B is no white space
      "12345678-9abc-4def-8123-456789abcdef\xFF",              // not UTF-8
      "\xEF\xBC\x91" "2345678-9abc-4def-8123-456789abcdef",   // a full-width digit
      "",
  };
  // Only the hyphenated 8-4-4-4-12 form in ASCII digits is accepted. The fourth case has the right
  // length but a hyphen one place early, and the fifth has a hyphen where the last digit belongs.
  for (const char* content : kCases) {
    SCOPED_TRACE(content);
    write_file(content);
    const auto id = load_install_id(dir_);
    expect_fresh(id);
    EXPECT_EQ(read_file(), id.value_or(""));
  }
}

TEST_F(InstallId, MissingFileIsCreatedOnceAndThenKept) {
  // The mode of a new file depends on the process-wide umask, so it is fixed for the call and put
  // back before any check can leave the test.
  const mode_t old_mask = ::umask(022);
  const auto first = load_install_id(dir_);
  ::umask(old_mask);
  expect_fresh(first);
  EXPECT_EQ(read_file(), first.value_or(""));
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(load_install_id(dir_), first);
}

TEST_F(InstallId, VersionAndVariantBitsAreSet) {
  static const struct {
    EntropySource source;
    const char* expected;
  } kCases[] = {
      {[](std::span<std::uint8_t, 16> b) { std::fill(b.begin(), b.end(), 0x00); return true; },
       "00000000-0000-4000-8000-000000000000"},
      {[](std::span<std::uint8_t, 16> b) { std::fill(b.begin(), b.end(), 0xFF); return true; },
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
  };
  // Only the top bits of two bytes are forced. In byte 6, 0x00 becomes 0x40 and 0xFF becomes 0x4f;
  // in byte 8 they become 0x80 and 0xbf. All other bits come straight from the source.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    // The file from the previous round would be kept and the entropy source would have no effect,
    // so it is removed first. In the first round there is none, hence ENOENT.
    ASSERT_EQ(::unlink(path_.c_str()) == 0 || errno == ENOENT, true);
    EXPECT_EQ(load_install_id(dir_, c.source), c.expected);
    EXPECT_EQ(read_file(), c.expected);
  }
}

// The old content has to survive a failing source, so the random bytes must be obtained before the
// file is touched.
TEST_F(InstallId, NoRandomBytesMeansNoIdentityAndAnUntouchedFile) {
  write_file("not an identity\n");
  EXPECT_EQ(load_install_id(dir_, [](std::span<std::uint8_t, 16>) { return false; }), std::nullopt);
  EXPECT_EQ(read_file(), "not an identity\n");
}

TEST_F(InstallId, DirectoryInPlaceOfTheFileGivesNothing) {
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  EXPECT_EQ(load_install_id(dir_), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(path_));
}

TEST_F(InstallId, MissingDirectoryGivesNothing) {
  // The directory is the caller's to create: loading neither makes it nor returns an identity that
  // could not be stored.
  EXPECT_EQ(load_install_id(dir_ + "/absent"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/absent"));
}

}  // namespace
}  // namespace quillmark::crash
