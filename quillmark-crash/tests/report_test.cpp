// The crash report's bytes, file name and time fields, built from fixed inputs.
#include <gtest/gtest.h>

#include "quillmark/crash/crash_hook.hpp"

namespace quillmark::crash {
namespace {

// Pins the exact output of a crash report. A time in seconds goes through utc_fields(), whose
// fields feed both the timestamp and the file name, while a CrashFile filled by example_file()
// goes through report_json(). Expected texts are written out in full, so a change in key order,
// indentation or escaping makes a test fail.
constexpr std::uint64_t kJan2nd2025 = 1735787045;  // 2025-01-02T03:04:05Z

// Fills the fields that depend on the crash. The schema version, app version, kind and exception
// type seen in the expected JSON are not set here.
CrashFile example_file(std::vector<Frame> frames) {
  CrashFile file;
  file.timestamp_utc = timestamp_utc(utc_fields(kJan2nd2025));
  file.install_id = "12345678-9abc-4def-8123-456789abcdef";
  file.os = "macOS 14.4.1 aarch64";
  file.runtime = worker_kind_text(WorkerKind::PageWorker);
  file.location = report_location(FailureLocation{.file = "src/worker/job", .line = 7, .column = 3});
  file.frames = std::move(frames);
  return file;
}

TEST(Report, WorkedExampleByteForByte) {
  const Uuid uuid{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const CrashFile file = example_file({
      describe_frame("/Applications/Quillmark.app/Contents/MacOS/quillmark-page-worker", 0x100000000, 0x10001a2b4,
                     uuid),
      describe_frame("/usr/lib/libexample.dylib", 0x180000000, 0x1800003c8, std::nullopt),
  });
  // The offsets are 0x10001a2b4 - 0x100000000 = 0x1a2b4 and 0x1800003c8 - 0x180000000 = 0x3c8. A
  // frame without a UUID leaves the key out instead of writing null, and no newline follows the
  // last brace. The app version is part of this literal, so it has to change along with the
  // version.
  EXPECT_EQ(report_json(file),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"timestamp_utc\": \"2025-01-02T03:04:05Z\",\n"
            "  \"install_id\": \"12345678-9abc-4def-8123-456789abcdef\",\n"
            "  \"os\": \"macOS 14.4.1 aarch64\",\n"
            "  \"app_version\": \"0.1.0\",\n"
            "  \"runtime\": \"page-worker\",\n"
            "  \"kind\": \"panic\",\n"
            "  \"exception_type\": \"rust-panic\",\n"
            "  \"location\": \"src/worker/job:7\",\n"
            "  \"frames\": [\n"
            "    {\n"
            "      \"image\": \"quillmark-page-worker\",\n"
            "      \"uuid\": \"00010203-0405-0607-0809-0A0B0C0D0E0F\",\n"
            "      \"offset\": \"0x1a2b4\"\n"
            "    },\n"
            "    {\n"
            "      \"image\": \"libexample.dylib\",\n"
            "      \"offset\": \"0x3c8\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(report_file_name(utc_fields(kJan2nd2025), WorkerKind::PageWorker),
            "crash-20250102T030405Z-page-worker.json");
  // Further reports of the same second.
  EXPECT_EQ(report_file_name(utc_fields(kJan2nd2025), WorkerKind::PageWorker, 1),
            "crash-20250102T030405Z-page-worker.json");
  // The number appears in the name from 2 upwards; 1 gives the same name as leaving it out.
  EXPECT_EQ(report_file_name(utc_fields(kJan2nd2025), WorkerKind::PageWorker, 2),
            "crash-20250102T030405Z-page-worker-2.json");
  EXPECT_EQ(report_file_name(utc_fields(kJan2nd2025), WorkerKind::PageWorker, 10),
            "crash-20250102T030405Z-page-worker-10.json");
}

// The two empty cases differ: a missing location removes its key, while an empty frame list is
// still written as [].
TEST(Report, NoFramesAndNoLocation) {
  CrashFile file = example_file({});
  file.location.reset();
  const std::string json = report_json(file);
  EXPECT_EQ(json.find("location"), std::string::npos);
  const std::string tail = "  \"exception_type\": \"rust-panic\",\n  \"frames\": []\n}";
  // Without this check a shorter text would make the subtraction below wrap around, and substr
  // would throw instead of reporting a failed expectation.
  ASSERT_GE(json.size(), tail.size());
  EXPECT_EQ(json.substr(json.size() - tail.size()), tail);
}

TEST(Report, StringsAreEscapedOnlyWhereJsonNeedsIt) {
  CrashFile file = example_file({});
  file.os = "q\" b\\ s/ \b\t\n\f\r \x01\x1f\x7f \xC3\xA9 \xE3\x80\x80";
  const std::string expected =
      "  \"os\": \"q\\\" b\\\\ s/ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f \xC3\xA9 \xE3\x80\x80\",\n";
  EXPECT_NE(report_json(file).find(expected), std::string::npos) << report_json(file);
}

TEST(Report, LocationIsRelativeWithForwardSlashes) {
  static const struct {
    const char* file;
    std::uint32_t line;
    std::optional<std::string> expected;
  } kCases[] = {
      {"src/worker/job", 7, "src/worker/job:7"},
      {"src\\worker\\job", 7, "src/worker/job:7"},
      {"quillmark-pages/src/x.cpp", 4294967295u, "quillmark-pages/src/x.cpp:4294967295"},
      {"job.cpp", 0, "job.cpp:0"},
      {"/build/src/job.cpp", 7, std::nullopt},
      {"\\server\\src\\job", 1, "/server/src/job:1"},  // only "/" makes a path absolute
  };
  // An absolute path yields no location at all. The test for a leading "/" must come before
  // backslashes are turned round, or the last case would be refused as well. The column is passed
  // in but never shows in the text.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(report_location(FailureLocation{.file = c.file, .line = c.line, .column = 42}), c.expected);
  }
}

TEST(UtcFields, CalendarFieldsAndTexts) {
  static const struct {
    std::uint64_t seconds;
    UtcFields fields;
    const char* text;
    const char* file_name;
  } kCases[] = {
      {0, {1970, 1, 1, 0, 0, 0}, "1970-01-01T00:00:00Z", "crash-19700101T000000Z-page-worker.json"},
      {86399, {1970, 1, 1, 23, 59, 59}, "1970-01-01T23:59:59Z", "crash-19700101T235959Z-page-worker.json"},
      {951782400, {2000, 2, 29, 0, 0, 0}, "2000-02-29T00:00:00Z", "crash-20000229T000000Z-page-worker.json"},
      {951868800, {2000, 3, 1, 0, 0, 0}, "2000-03-01T00:00:00Z", "crash-20000301T000000Z-page-worker.json"},
      {kJan2nd2025, {2025, 1, 2, 3, 4, 5}, "2025-01-02T03:04:05Z", "crash-20250102T030405Z-page-worker.json"},
      {253402300799, {9999, 12, 31, 23, 59, 59}, "9999-12-31T23:59:59Z",
       "crash-99991231T235959Z-page-worker.json"},
      {253402300800, {10000, 1, 1, 0, 0, 0}, "10000-01-01T00:00:00Z", "crash-100000101T000000Z-page-worker.json"},
  };
  // The cases sit on calendar edges: the last second of a day, 29 February 2000 and the day after
  // it, 86400 seconds later, and the step from year 9999 to 10000. Years are padded to four digits
  // but not cut, so the date in the last file name has nine digits.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seconds);
    const UtcFields fields = utc_fields(c.seconds);
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(timestamp_utc(fields), c.text);
    EXPECT_EQ(report_file_name(fields, WorkerKind::PageWorker), c.file_name);
  }
}

TEST(UtcFields, FarFutureStaysInRange) {
  // The largest input lands more than 584 billion years ahead, so the year does not fit in 32
  // bits, and month and day must still come out within the calendar.
  const UtcFields fields = utc_fields(UINT64_MAX);
  EXPECT_GT(fields.year, 584'000'000'000u);
  EXPECT_GE(fields.month, 1u);
  EXPECT_LE(fields.month, 12u);
  EXPECT_GE(fields.day, 1u);
  EXPECT_LE(fields.day, 31u);
}

// These texts appear in the report's runtime field and in its file name, so changing one alters
// both.
TEST(WorkerKind, Texts) {
  EXPECT_EQ(worker_kind_text(WorkerKind::EngineWorker), "engine-worker");
  EXPECT_EQ(worker_kind_text(WorkerKind::PdfWorker), "pdf-worker");
  EXPECT_EQ(worker_kind_text(WorkerKind::PageWorker), "page-worker");
  EXPECT_EQ(report_file_name(utc_fields(0), WorkerKind::PdfWorker), "crash-19700101T000000Z-pdf-worker.json");
}

}  // namespace
}  // namespace quillmark::crash
