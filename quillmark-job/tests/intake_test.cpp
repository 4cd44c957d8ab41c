// The first section of the job: page 0, the library check and reading the
// source under its cap.
#include <gtest/gtest.h>

#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/contract/render_options.hpp"
#include "quillmark/core/digest.hpp"
#include "quillmark/job/intake.hpp"
#include "quillmark/job/serve.hpp"
#include "quillmark/testing/files.hpp"
#include "quillmark/testing/memory_io.hpp"

namespace quillmark {
namespace {

using testing::MemoryReader;
using testing::MemoryWriter;
using testing::ReaderLog;
using testing::WriterLog;

std::string digest_of(const std::string& s) {
  return digest_text(byte_view(s));
}

// Passing intake shows as success or as a failure of a later step.
bool passed_intake(const std::expected<void, JobError>& result) {
  // The library in these tests is plain text, so a run that gets through intake can be expected to
  // fail when PDFium is loaded. That failure counts as passing here; an IoError or a JobMessage
  // does not.
  return result.has_value() || result.error().holds<PdfiumFailure>();
}

// Drives the job with a library file of known content and with readers and writers that log what
// is done to them, so a test can tell how far the job got and what it released.
class Intake : public ::testing::Test {
 protected:
  std::expected<void, JobError> run(std::string digest, std::uint32_t page, std::string input,
                                    MemoryReader::Faults faults = {}) {
    return serve(library_, digest, page, std::make_unique<MemoryReader>(std::move(input), reader_, faults),
                 std::make_unique<MemoryWriter>(writer_), std::nullopt);
  }

  // Any bytes will do, as intake compares the file's digest and does not need a loadable library.
  const std::string library_content_ = "a stand-in for the library file";
  const testing::TempDir dir_{"quillmark-intake"};
  // Initialised from the two members above, so it must stay declared after them.
  const std::string library_ = dir_.write("library.so", library_content_);
  // The job destroys the reader and writer it is given. The tests keep these logs to ask
  // afterwards what was read, written and released.
  std::shared_ptr<ReaderLog> reader_ = std::make_shared<ReaderLog>();
  std::shared_ptr<WriterLog> writer_ = std::make_shared<WriterLog>();
};

TEST_F(Intake, PageZeroFailsFirstWithoutTouchingAnything) {
  // The path does not exist and the digest is empty, so a check of either made before the page
  // number would give a different error.
  auto result = serve("/nonexistent/libpdfium.so", "", 0, std::make_unique<MemoryReader>("", reader_),
                      std::make_unique<MemoryWriter>(writer_), std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(JobMessage::ZeroPage)) << describe(result.error());
  EXPECT_EQ(reader_->reads, 0u);
  // The job owns both ends and must release them even when it refuses at once.
  EXPECT_TRUE(reader_->destroyed);
  EXPECT_TRUE(writer_->destroyed);
}

// A writer that notes whether the job had released its input before it.
class OrderWriter final : public ByteWriter {
 public:
  OrderWriter(std::shared_ptr<ReaderLog> reader, bool& input_released_first)
      : reader_(std::move(reader)), input_released_first_(input_released_first) {}
  // The order can only be seen at this moment: the flag records whether the reader was already
  // gone when the writer is destroyed.
  ~OrderWriter() override { input_released_first_ = reader_->destroyed; }
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override { return bytes.size(); }
  std::expected<void, IoError> flush() override { return {}; }

 private:
  std::shared_ptr<ReaderLog> reader_;
  // Written by the destructor, so the caller's variable must outlive the writer. It does, because
  // serve() takes the writer over and has released it by the time it returns.
  bool& input_released_first_;
};

TEST_F(Intake, ReleasesOutputBeforeAnUnreadInputAndAfterARead) {
  // The three rows stop the job at different points: at the page number, at the digest, and after
  // the source has been read. Only in the last is the input gone before the output.
  const struct {
    std::uint32_t page;
    std::string digest;
    bool input_released_first;
  } kCases[] = {
      {0, "", false},                                // before anything is read
      {1, "wrong", false},                           // library changed: input still unread
      {1, digest_of(library_content_), true},        // input released right after the read
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.page);
    auto reader = std::make_shared<ReaderLog>();
    bool input_released_first = false;
    (void)serve(library_, c.digest, c.page, std::make_unique<MemoryReader>("pdf", reader),
                std::make_unique<OrderWriter>(reader, input_released_first), std::nullopt);
    EXPECT_EQ(input_released_first, c.input_released_first);
    EXPECT_TRUE(reader->destroyed);
  }
}

TEST_F(Intake, MissingLibraryIsTheIoErrorAndInputIsNotRead) {
  auto result = serve("/nonexistent/libpdfium.so", std::string(64, '0'), 1,
                      std::make_unique<MemoryReader>("pdf", reader_), std::make_unique<MemoryWriter>(writer_), std::nullopt);
  ASSERT_FALSE(result.has_value());
  // The system's own error is passed on, not reported as a changed library.
  EXPECT_EQ(result.error(), JobError(IoError::from_errno(ENOENT)));
  EXPECT_EQ(reader_->reads, 0u);
}

TEST_F(Intake, DigestMustMatchExactly) {
  const std::string good = digest_of(library_content_);
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest is compared as text, with no trimming and no folding of case. Each of these six
  // would match under a looser comparison or a prefix check, or if an empty digest meant no check.
  for (const std::string& digest : {upper, good + "\n", good + " ", " " + good, good.substr(0, 63), std::string()}) {
    SCOPED_TRACE(digest);
    auto result = run(digest, 1, "pdf");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(JobMessage::LibraryChanged)) << describe(result.error());
  }
  // The log is shared by all six runs, so zero means that none of them touched the source.
  EXPECT_EQ(reader_->reads, 0u);
}

TEST_F(Intake, ReadFailureIsReturnedAndInterruptionsAreRepeated) {
  const std::string good = digest_of(library_content_);
  // A real read error ends the job and is returned unchanged.
  auto failed = run(good, 1, "pdf", {.fail_with_errno = EIO});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), JobError(IoError::from_errno(EIO)));
  EXPECT_TRUE(reader_->destroyed);

  // An interrupted read is tried again, so five of them leave no trace in the result.
  auto repeated = run(good, 1, "pdf", {.interruptions = 5});
  EXPECT_TRUE(passed_intake(repeated)) << describe(repeated.error());
}

TEST_F(Intake, EmptyInputPassesIntake) {
  // Intake does not judge the content: an empty source is passed on for a later step to refuse.
  auto result = run(digest_of(library_content_), 1, "");
  EXPECT_TRUE(passed_intake(result)) << describe(result.error());
  EXPECT_TRUE(reader_->destroyed);
  EXPECT_EQ(writer_->bytes, "");
}

TEST_F(Intake, SourceOfExactlyTheLimitIsReadWhole) {
  const std::string good = digest_of(library_content_);
  // The limit is inclusive. Chunks of 1 MiB split the source over many reads, so the total has to
  // be kept across them.
  const auto result = run(good, 1, std::string(contract::kSourceLimit, '%'), {.chunk = 1 << 20});
  EXPECT_TRUE(passed_intake(result)) << describe(result.error());
  EXPECT_EQ(reader_->handed_out, contract::kSourceLimit);
  EXPECT_TRUE(reader_->destroyed);
}

TEST_F(Intake, LongerSourceIsRefusedAfterReadingExactlyTheCap) {
  const std::string good = digest_of(library_content_);
  auto result = run(good, 1, std::string(contract::kSourceLimit + 4096, '%'), {.interruptions = 2, .chunk = 1 << 20});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(JobMessage::SourceTooLarge)) << describe(result.error());
  // The source has 4096 bytes more than the limit, but the job stops at its read cap and does not
  // drain the input to learn its full length.
  EXPECT_EQ(reader_->handed_out, contract::kSourceReadCap);
  // No single request may exceed the cap either, so the bound does not depend on the reader
  // handing out small pieces.
  EXPECT_LE(reader_->largest_request, contract::kSourceReadCap);
  EXPECT_EQ(writer_->bytes, "");
}

// With a password first: its line, at most 1024 bytes without NUL, then the
// PDF, whose bytes alone are capped and hashed, however the reads fall.
TEST_F(Intake, PasswordLineComesBeforeTheSource) {
  const std::string longest(contract::kLongestPassword, 'p');
  static const std::string kPdf = "%PDF-1.7 the rest";
  // The row with a NUL gives its length, 6, because a string built from the literal alone would
  // end at the NUL.
  const struct {
    const char* name;
    std::string input;
    std::optional<std::string> password;  // nothing: the job fails
  } kCases[] = {
      {"a password", "secret\n" + kPdf, "secret"},
      {"an empty password", "\n" + kPdf, ""},
      {"the longest password", longest + "\n" + kPdf, longest},
      {"a newline in the PDF stays", "pw\n" + kPdf + "\nmore", "pw"},
      {"one byte too long", longest + "p\n" + kPdf, std::nullopt},
      {"a NUL in the password", std::string("pa\0ss\n", 6) + kPdf, std::nullopt},
      {"no newline at all", "secret", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  const std::string digest = digest_of(library_content_);
  // The chunk sizes move the end of the password line within a read. With 5, "secret\n" arrives as
  // "secre" and then "t\n%PD", so one read holds the end of the line and the start of the PDF,
  // whose bytes must not be lost. SIZE_MAX sets no practical limit on a read.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, SIZE_MAX}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      auto library = PdfiumLibraryFile::open(library_);
      ASSERT_TRUE(library.has_value());
      std::unique_ptr<ByteReader> input =
          std::make_unique<MemoryReader>(c.input, reader_, MemoryReader::Faults{.interruptions = 1, .chunk = chunk});
      auto intake = read_verified_source(*library, digest, input, true);
      // The input is passed by reference and released inside the call, on failure as well as on
      // success.
      EXPECT_EQ(input, nullptr);
      if (!c.password.has_value()) {
        ASSERT_FALSE(intake.has_value());
        // A line that is too long, holds a NUL or never ends gives the same error as no line at
        // all.
        EXPECT_TRUE(intake.error().is(JobMessage::NoPasswordLine)) << describe(intake.error());
        continue;
      }
      ASSERT_TRUE(intake.has_value()) << describe(intake.error());
      EXPECT_EQ(intake->password.view(), *c.password);
      const std::string source(intake->source.begin(), intake->source.end());
      // The PDF starts after the password and its newline: for "secret" that is offset 6 + 1 = 7.
      // Later newlines belong to the PDF.
      EXPECT_EQ(source, c.input.substr(c.password->size() + 1));
      // The hash covers the PDF alone, so the same document has the same hash whatever its
      // password.
      EXPECT_EQ(intake->source_hash, digest_of(source));
    }
  }
}

// The limit counts the PDF alone: a longest password does not shorten it.
TEST_F(Intake, SourceLimitCountsThePdfAfterThePassword) {
  const std::string line = std::string(contract::kLongestPassword, 'p') + "\n";
  const std::string digest = digest_of(library_content_);
  // In the first round the whole input is longer than the limit by the password line, yet it must
  // pass. In the second a single PDF byte more is refused, so the line neither uses up the limit
  // nor extends it.
  for (const std::uint64_t pdf_bytes : {contract::kSourceLimit, contract::kSourceLimit + 1}) {
    SCOPED_TRACE(pdf_bytes);
    auto library = PdfiumLibraryFile::open(library_);
    ASSERT_TRUE(library.has_value());
    std::unique_ptr<ByteReader> input = std::make_unique<MemoryReader>(
        line + std::string(pdf_bytes, '%'), reader_, MemoryReader::Faults{.chunk = 1 << 20});
    auto intake = read_verified_source(*library, digest, input, true);
    if (pdf_bytes == contract::kSourceLimit) {
      ASSERT_TRUE(intake.has_value()) << describe(intake.error());
      EXPECT_EQ(intake->source.size(), contract::kSourceLimit);
    } else {
      ASSERT_FALSE(intake.has_value());
      EXPECT_TRUE(intake.error().is(JobMessage::SourceTooLarge)) << describe(intake.error());
    }
  }
}

}  // namespace
}  // namespace quillmark
