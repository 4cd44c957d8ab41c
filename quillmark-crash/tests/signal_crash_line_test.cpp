// What a parent reads from a worker's standard error after a signal: the
// line the worker writes, and nothing a taken-over worker could pass off as
// a report name that leads elsewhere.
#include <gtest/gtest.h>

#include "quillmark/contract/signal_crash_line.hpp"
#include "quillmark/crash/crash_hook.hpp"

namespace quillmark::crash {
namespace {

using contract::find_signal_crash_line;
using contract::is_crash_report_name;

// Builds 3 kinds x 4 times x 4 copy numbers = 48 names with the reporter's own function and puts
// each through the parent's check. The two are written apart, so a change to the name's form on
// one side alone fails here.
TEST(SignalCrashLine, EveryNameTheReporterGivesIsAccepted) {
  for (const WorkerKind kind : {WorkerKind::EngineWorker, WorkerKind::PdfWorker, WorkerKind::PageWorker}) {
    // The epoch, 2025-01-02T03:04:05Z, the last second of year 9999 and the first of year 10000,
    // where a four-digit year runs out.
    for (const std::uint64_t seconds : {0ull, 1735787045ull, 253402300799ull, 253402300800ull}) {
      // Copy 1 must pass although a "-1" suffix is refused below, so a first report carries no
      // number; 10 and 10000 need suffixes of more than one digit.
      for (const unsigned copy : {1u, 2u, 10u, 10000u}) {
        const std::string name = report_file_name(utc_fields(seconds), kind, copy);
        EXPECT_TRUE(is_crash_report_name(name)) << name;
      }
    }
  }
}

TEST(SignalCrashLine, NamesThatCouldLeadElsewhereAreRefused) {
  // Besides paths, most entries are one slip from a good name: a digit short in the date or time,
  // no Z, an unknown worker, a copy number of 1, with a leading zero, empty or followed by a
  // letter, and a letter O in place of a zero.
  static constexpr std::string_view kRefused[] = {
      "",
      "crash-20250102T030405Z-page-worker.json/../../install-id",
      "../crash-20250102T030405Z-page-worker.json",
      "/tmp/crash-20250102T030405Z-page-worker.json",
      "crash-20250102T030405Z-page-worker.json\n",
      "crash-20250102T030405Z-page-worker",
      "crash-2025010T030405Z-page-worker.json",
      "crash-20250102T03040Z-page-worker.json",
      "crash-20250102T030405-page-worker.json",
      "crash-20250102T030405Z-other-worker.json",
      "crash-20250102T030405Z-page-worker-1.json",
      "crash-20250102T030405Z-page-worker-02.json",
      "crash-20250102T030405Z-page-worker-.json",
      "crash-20250102T030405Z-page-worker-2x.json",
      "crash-2025O102T030405Z-page-worker.json",
  };
  for (const std::string_view name : kRefused) EXPECT_FALSE(is_crash_report_name(name)) << name;
}

TEST(SignalCrashLine, TheLastWellFormedLineOfAWorkerCounts) {
  // The two literals join into one text of two lines; the first is other output, which the search
  // has to pass over.
  const auto line = find_signal_crash_line(
      "escape something: worked\n"
      "quillmark-page-worker: killed by SIGSEGV; crash report crash-20250102T030405Z-page-worker.json\n");
  // ASSERT ends the test here, since the lines after it dereference the optional.
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->program, "quillmark-page-worker");
  EXPECT_EQ(line->signal, "SIGSEGV");
  EXPECT_EQ(line->report, "crash-20250102T030405Z-page-worker.json");

  // A last line counts even when its newline never arrived, and a numbered copy's name comes back
  // whole.
  const auto without_newline =
      find_signal_crash_line("quillmark-pdf-worker: killed by SIGABRT; crash report crash-20250102T030405Z-pdf-worker-3.json");
  ASSERT_TRUE(without_newline.has_value());
  EXPECT_EQ(without_newline->report, "crash-20250102T030405Z-pdf-worker-3.json");

  // A worker that died without a report still gives a result, with the signal set and the report
  // empty. Callers must therefore test the report as well as has_value().
  const auto none = find_signal_crash_line("quillmark-page-worker: killed by SIGBUS; no crash report\n");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->signal, "SIGBUS");
  EXPECT_EQ(none->report, "");
}

TEST(SignalCrashLine, ForgedOrForeignLinesAreIgnored) {
  // One wrong part voids the whole line: a bad report name gives no result at all, not a signal
  // with an empty report. Also refused are an unknown program, a signal without SIG, a missing
  // semicolon, text after the name and a space before the program.
  static constexpr std::string_view kIgnored[] = {
      "",
      "quillmark-page-worker: memory allocation failed\n",
      "quillmark-page-worker: internal failure at a.cpp:1:1: broken\n",
      "someone-else: killed by SIGSEGV; crash report crash-20250102T030405Z-page-worker.json\n",
      "quillmark-page-worker: killed by SIGSEGV; crash report ../install-id\n",
      "quillmark-page-worker: killed by SIGSEGV; crash report crash-20250102T030405Z-page-worker.json trailing\n",
      "quillmark-page-worker: killed by SEGV; crash report crash-20250102T030405Z-page-worker.json\n",
      "quillmark-page-worker: killed by SIGSEGV crash report crash-20250102T030405Z-page-worker.json\n",
      " quillmark-page-worker: killed by SIGSEGV; no crash report\n",
  };
  for (const std::string_view text : kIgnored) EXPECT_FALSE(find_signal_crash_line(text).has_value()) << text;
}

}  // namespace
}  // namespace quillmark::crash
