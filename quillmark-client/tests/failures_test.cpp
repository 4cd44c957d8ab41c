// How a worker's ending is named: statuses, signals, crash reports, and the
// escaping of what a worker wrote before it is shown.
#include "failures.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "quillmark/testing/files.hpp"

namespace quillmark::client {
namespace {

// Each row gives how a child process ended and the status and full message expected for it.
// Signals, exit codes and the flags set by the parent are covered, including rows where two of
// them are present and one has to win.
TEST(FailureForEnding, EachEndingItsStatus) {
  // Both values show up in the messages: 30,000 ms is printed as "30 s" for the time and CPU
  // limits, and the folder is quoted for exit status 101.
  const EndingContext context{.time_limit_ms = 30'000, .crash_folder = "/home/u/.quillmark/diagnostics/crashes"};
  const struct {
    const char* name;
    // Members a row does not name keep their defaults, so each row sets just what matters. The
    // flags outrank the raw ending: SIGKILL with timed_out is TimedOut, not Crashed, and exit code
    // 0 with too_much_output is still BadAnswer. For SIGABRT the text in err decides between
    // Crashed and OutOfMemory.
    ChildOutcome outcome;
    Status status;
    // The signal numbers in these texts, such as 31 for SIGSYS, are those of Linux on common
    // processors; other systems number some of them differently.
    const char* message;
  } kCases[] = {
      {"cancelled", {.cancelled = true}, Status::Cancelled, "cancelled"},
      {"not started", {.start_error = "cannot start w: No such file or directory"}, Status::CannotStartWorker,
       "cannot start w: No such file or directory"},
      {"timed out", {.signal = SIGKILL, .timed_out = true}, Status::TimedOut,
       "the worker ran past the time limit (30 s) and was killed (SIGKILL)"},
      {"too much output", {.exit_code = 0, .too_much_output = true}, Status::BadAnswer,
       "the worker's output went past the longest possible answer"},
      {"segfault", {.signal = SIGSEGV}, Status::Crashed, "worker killed by SIGSEGV (signal 11): a crash in PDFium"},
      {"abort", {.signal = SIGABRT}, Status::Crashed,
       "worker killed by SIGABRT (signal 6): out of memory or a failed check"},
      {"abort for memory", {.signal = SIGABRT, .err = "quillmark-page-worker: memory allocation failed\n"},
       Status::OutOfMemory, "worker killed by SIGABRT (signal 6): out of memory"},
      {"cpu limit", {.signal = SIGXCPU}, Status::TimedOut,
       "worker killed by SIGXCPU (signal 24): it used up the CPU time limit (30 s)"},
      {"confinement", {.signal = SIGSYS}, Status::Crashed,
       "worker killed by SIGSYS (signal 31): a confinement violation: a system call the worker may not make"},
      {"status 101", {.exit_code = 101}, Status::InternalFailure,
       "worker exited with status 101 (internal failure of the worker; its crash report is in "
       "/home/u/.quillmark/diagnostics/crashes)"},
      {"status 2", {.exit_code = 2}, Status::CannotStartWorker,
       "worker exited with status 2 (it refused its command line: not the worker this library expects)"},
      {"status 127", {.exit_code = 127}, Status::CannotStartWorker,
       "worker exited with status 127 (the system could not load it: a missing library, or too little memory to map "
       "it)"},
      {"status 7", {.exit_code = 7}, Status::BadAnswer, "worker exited with status 7, which no worker gives"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Failure f = failure_for_ending(c.outcome, context);
    // The status name is printed on a mismatch, so the log shows a word for the status received.
    EXPECT_EQ(f.status, c.status) << status_name(f.status);
    EXPECT_EQ(f.message, c.message);
  }
}

// A report's path is given only when the last line of err names it, the signal in that line is the
// one that ended the worker, and the name is that of a plain file in the crash folder. Each
// refused row breaks one of these.
TEST(NamedCrashReport, OnlyFromTheSignalLineOfTheSignalThatEndedIt) {
  const testing::TempDir dir("quillmark-client");
  const std::string folder = dir.path().string();
  // The one report expected to be found. The older report written beside it exists too, so the
  // decoy row is refused because of where its line stands, not because the file is absent.
  const std::string report = "crash-20260101T030405Z-page-worker.json";
  (void)dir.write(report, "{}");
  (void)dir.write("crash-20250101T030405Z-page-worker.json", "{}");
  // A folder under a well-formed report name: that something exists by that name must not be
  // enough.
  std::filesystem::create_directory(dir / "crash-20260101T030405Z-pdf-worker.json");
  // Ends just before the file name, so that each row can add a good name, a bracketed one or a
  // path, and its own newline.
  const std::string line = "quillmark-page-worker: killed by SIGSEGV; crash report ";
  const struct {
    const char* name;
    std::string err;
    const char* signal;
    bool found;
  } kCases[] = {
      {"the worker's line", line + report + "\n", "SIGSEGV", true},
      {"another signal ended it", line + report + "\n", "SIGKILL", false},
      {"a decoy before the last line",
       line + "crash-20250101T030405Z-page-worker.json\nquillmark-page-worker: killed by SIGSEGV; no crash report\n",
       "SIGSEGV", false},
      {"no line around the name", "crash report " + report + "\n", "SIGSEGV", false},
      {"a name in brackets", line + "<" + report + ">\n", "SIGSEGV", false},
      {"not there", line + "crash-20260101T030406Z-page-worker.json\n", "SIGSEGV", false},
      {"a folder", line + "crash-20260101T030405Z-pdf-worker.json\n", "SIGSEGV", false},
      {"a path", line + "../" + report + "\n", "SIGSEGV", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto path = named_crash_report(c.err, folder, c.signal);
    EXPECT_EQ(path.has_value(), c.found);
    if (path.has_value()) {
      // The path is the folder, a slash and the name from the line, with nothing else changed.
      EXPECT_EQ(*path, folder + "/" + report);
    }
  }
  // With no crash folder known, even a perfect line gives no path.
  EXPECT_EQ(named_crash_report(line + report + "\n", "", "SIGSEGV"), std::nullopt);
}

// Escaping works on control bytes and broken UTF-8 and leaves whole printable characters alone, so
// é comes through as it is.
TEST(PrintableText, ControlBytesEscaped) {
  EXPECT_EQ(printable_text("plain text, é"), "plain text, é");
  // ESC ] 0 ; starts the sequence that sets a terminal's title. Carriage return and newline are
  // escaped as well, so the shown text cannot begin a new line.
  EXPECT_EQ(printable_text("\x1B]0;owned\x07\r\n\x7F"), "\\x1b]0;owned\\x07\\x0d\\x0a\\x7f");
  // C1 as UTF-8 (U+009B, CSI) and as a bare byte, and a cut sequence.
  EXPECT_EQ(printable_text("\xC2\x9B" "31m \x9B" "2J \xE2\x82"), "\\xc2\\x9b31m \\x9b2J \\xe2\\x82");
}

TEST(Names, SignalsStatusesAndNumbers) {
  EXPECT_EQ(signal_name(SIGSEGV), "SIGSEGV");
  // A signal without a listed name falls back to its number.
  EXPECT_EQ(signal_name(63), "signal 63");
  EXPECT_EQ(status_name(Status::Ok), "QM_OK");
  EXPECT_EQ(status_name(Status::CannotStartWorker), "QM_CANNOT_START_WORKER");
  // A value outside the enum still gets a name, so a stray status can be printed.
  EXPECT_EQ(status_name(static_cast<Status>(200)), "QM_UNKNOWN_STATUS");
  EXPECT_EQ(with_thousands(13'200'000), "13,200,000");
  EXPECT_EQ(with_thousands(999), "999");
  // The slash ending the home folder is not doubled in the result.
  EXPECT_EQ(crash_folder_for_home("/home/u/"), "/home/u/.quillmark/diagnostics/crashes");
  // A home that is not an absolute path gives an empty folder, the same value for which
  // named_crash_report finds nothing above.
  EXPECT_EQ(crash_folder_for_home("relative"), "");
}

}  // namespace
}  // namespace quillmark::client
