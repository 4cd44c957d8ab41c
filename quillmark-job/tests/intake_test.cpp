// The first section of the job: page 0, the library check and reading the
// source under its cap.
#include <gtest/gtest.h>

#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/core/digest.hpp"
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
  return result.has_value() || result.error().holds<PdfiumFailure>();
}

class Intake : public ::testing::Test {
 protected:
  std::expected<void, JobError> run(std::string digest, std::uint32_t page, std::string input,
                                    MemoryReader::Faults faults = {}) {
    return serve(library_, digest, page, std::make_unique<MemoryReader>(std::move(input), reader_, faults),
                 std::make_unique<MemoryWriter>(writer_), std::nullopt);
  }

  const std::string library_content_ = "a stand-in for the library file";
  const testing::TempDir dir_{"quillmark-intake"};
  const std::string library_ = dir_.write("library.so", library_content_);
  std::shared_ptr<ReaderLog> reader_ = std::make_shared<ReaderLog>();
  std::shared_ptr<WriterLog> writer_ = std::make_shared<WriterLog>();
};

TEST_F(Intake, PageZeroFailsFirstWithoutTouchingAnything) {
  auto result = serve("/nonexistent/libpdfium.so", "", 0, std::make_unique<MemoryReader>("", reader_),
                      std::make_unique<MemoryWriter>(writer_), std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(JobMessage::ZeroPage)) << describe(result.error());
  EXPECT_EQ(reader_->reads, 0u);
  EXPECT_TRUE(reader_->destroyed);
  EXPECT_TRUE(writer_->destroyed);
}

// A writer that notes whether the job had released its input before it.
class OrderWriter final : public ByteWriter {
 public:
  OrderWriter(std::shared_ptr<ReaderLog> reader, bool& input_released_first)
      : reader_(std::move(reader)), input_released_first_(input_released_first) {}
  ~OrderWriter() override { input_released_first_ = reader_->destroyed; }
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override { return bytes.size(); }
  std::expected<void, IoError> flush() override { return {}; }

 private:
  std::shared_ptr<ReaderLog> reader_;
  bool& input_released_first_;
};

TEST_F(Intake, ReleasesOutputBeforeAnUnreadInputAndAfterARead) {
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
  EXPECT_EQ(result.error(), JobError(IoError::from_errno(ENOENT)));
  EXPECT_EQ(reader_->reads, 0u);
}

TEST_F(Intake, DigestMustMatchExactly) {
  const std::string good = digest_of(library_content_);
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& digest : {upper, good + "\n", good + " ", " " + good, good.substr(0, 63), std::string()}) {
    SCOPED_TRACE(digest);
    auto result = run(digest, 1, "pdf");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(JobMessage::LibraryChanged)) << describe(result.error());
  }
  EXPECT_EQ(reader_->reads, 0u);
}

TEST_F(Intake, ReadFailureIsReturnedAndInterruptionsAreRepeated) {
  const std::string good = digest_of(library_content_);
  auto failed = run(good, 1, "pdf", {.fail_with_errno = EIO});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), JobError(IoError::from_errno(EIO)));
  EXPECT_TRUE(reader_->destroyed);

  auto repeated = run(good, 1, "pdf", {.interruptions = 5});
  EXPECT_TRUE(passed_intake(repeated)) << describe(repeated.error());
}

TEST_F(Intake, EmptyInputPassesIntake) {
  auto result = run(digest_of(library_content_), 1, "");
  EXPECT_TRUE(passed_intake(result)) << describe(result.error());
  EXPECT_TRUE(reader_->destroyed);
  EXPECT_EQ(writer_->bytes, "");
}

TEST_F(Intake, SourceOfExactlyTheLimitIsReadWhole) {
  const std::string good = digest_of(library_content_);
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
  EXPECT_EQ(reader_->handed_out, contract::kSourceReadCap);
  EXPECT_LE(reader_->largest_request, contract::kSourceReadCap);
  EXPECT_EQ(writer_->bytes, "");
}

}  // namespace
}  // namespace quillmark
