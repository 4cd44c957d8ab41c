// The child-process runner the end-to-end tests rely on: a child that does not
// end in time is killed and its test fails instead of holding up the run.
#include "quillmark/testing/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace quillmark::testing {
namespace {

TEST(RunProcess, ChildPastItsDeadlineIsKilledAndFailsTheCall) {
  const auto started = std::chrono::steady_clock::now();
  ProcessOptions options{.args = {"-c", "sleep 30"}};
  options.deadline = std::chrono::milliseconds(300);
  EXPECT_THROW((void)run_process("/bin/sh", options), std::runtime_error);
  // Well below the child's own 30 seconds: it did not run its course.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(RunProcess, ChildThatClosesItsOutputButKeepsRunningIsKilledToo) {
  ProcessOptions options{.args = {"-c", "exec >&- 2>&-; sleep 30"}};
  options.deadline = std::chrono::milliseconds(300);
  EXPECT_THROW((void)run_process("/bin/sh", options), std::runtime_error);
}

TEST(RunProcess, CollectsOutputAndStatus) {
  const ProcessResult result = run_process("/bin/sh", {.args = {"-c", "cat; echo err >&2; exit 3"}, .input = "in"});
  EXPECT_EQ(result.out, "in");
  EXPECT_EQ(result.err, "err\n");
  EXPECT_EQ(result.exit_code, 3);
}

}  // namespace
}  // namespace quillmark::testing
