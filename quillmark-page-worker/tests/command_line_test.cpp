// The command line of the real executable: which argument lists are refused
// with status 2 before anything is read, and which reach the job.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmark/core/digest.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/testing/files.hpp"
#include "quillmark/testing/process.hpp"

namespace quillmark {
namespace {

using testing::ProcessOptions;
using testing::run_process;

constexpr const char* kWorker = QUILLMARK_WORKER_PATH;
constexpr const char* kStdin = "%PDF-1.7 bytes the worker must leave in the pipe";

class CommandLine : public ::testing::Test {
 protected:
  static constexpr std::string_view kLibraryContent = "not really a library";
  const testing::TempDir dir_{"quillmark-cli"};
  const std::string library_ = dir_.write("lib\xFF\xFEname.so", kLibraryContent);  // not UTF-8 on purpose
  const std::string digest_ = digest_text(byte_view(kLibraryContent));
};

TEST_F(CommandLine, UnusableArgumentsExitTwoWithoutReadingOrWriting) {
  const std::string wrong_digest(64, '0');
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"lib"},
      {"lib", wrong_digest},
      {"lib", wrong_digest, "1", "extra"},
      {"lib", "bad\xFF" "digest", "1"},
      {"lib", wrong_digest, "-1"},
      {"lib", wrong_digest, "-0"},
      {"lib", wrong_digest, "+"},
      {"lib", wrong_digest, "-"},
      {"lib", wrong_digest, ""},
      {"lib", wrong_digest, " 1"},
      {"lib", wrong_digest, "1 "},
      {"lib", wrong_digest, "1.0"},
      {"lib", wrong_digest, "++1"},
      {"lib", wrong_digest, "4294967296"},
      {"lib", wrong_digest, "99999999999999999999"},
      {"lib", wrong_digest, "1\xFF"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto result = run_process(kWorker, ProcessOptions{.args = cases[i], .input = kStdin, .preload_input = true});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.input_left, kStdin) << "standard input was read";
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
}

// A wrong digest fails the job (status 1) before standard input is read:
// this shows the page argument passed the command line.
TEST_F(CommandLine, PageFormsThatReachTheJob) {
  const std::string wrong_digest(64, '0');
  for (const char* page : {"1", "+1", "0001", "0", "+0", "4294967295"}) {
    SCOPED_TRACE(page);
    auto result = run_process(kWorker, ProcessOptions{.args = {library_, wrong_digest, page}, .input = kStdin,
                                                      .preload_input = true});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.input_left, kStdin);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
}

// A path that is not UTF-8 is used as given: the digest check passes, so the
// job goes on to read standard input.
TEST_F(CommandLine, LibraryPathIsTakenAsRawBytes) {
  auto result = run_process(kWorker, ProcessOptions{.args = {library_, digest_, "1"}, .input = kStdin,
                                                    .preload_input = true});
  ASSERT_TRUE(result.exit_code.has_value());
  EXPECT_NE(*result.exit_code, 2);
  EXPECT_EQ(result.input_left, "") << "the job never got past the library check";
  EXPECT_EQ(result.err, "");
}

TEST_F(CommandLine, HyphenArgumentsAreOrdinaryPositionals) {
  auto result = run_process(kWorker, ProcessOptions{.args = {"--help", "-v", "1"}, .input = kStdin,
                                                    .preload_input = true});
  EXPECT_EQ(result.exit_code, 1);  // "-v" is a (wrong) digest, "--help" a (missing) library
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace quillmark
