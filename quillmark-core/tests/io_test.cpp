#include "quillmark/core/io.hpp"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "quillmark/testing/files.hpp"
#include "quillmark/testing/memory_io.hpp"

namespace quillmark {
namespace {

using testing::MemoryReader;
using testing::MemoryWriter;
using testing::ReaderLog;
using testing::WriterLog;

TEST(ReadCapped, StopsAtTheCapAndNeverAsksOrHoldsPastIt) {
  for (const std::size_t cap : {std::size_t{301}, std::size_t{(1 << 20) + 1}, std::size_t{3 << 20}}) {
    SCOPED_TRACE(cap);
    auto log = std::make_shared<ReaderLog>();
    MemoryReader reader(std::string(cap + 1000, 'x'), log, {.chunk = 4093});
    auto bytes = read_capped(reader, cap);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), cap);
    EXPECT_EQ(log->handed_out, cap);
    EXPECT_LE(log->largest_request, cap);
    EXPECT_LE(bytes->capacity(), cap) << "memory beyond the cap";
  }
}

TEST(ReadCapped, ReadsToTheEndAndRepeatsInterruptedReads) {
  auto log = std::make_shared<ReaderLog>();
  const std::string content(200000, 'y');
  MemoryReader reader(content, log, {.interruptions = 3, .chunk = 4096});
  auto bytes = read_capped(reader, 1 << 20);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);
}

TEST(ReadCapped, OtherFailuresAreReturned) {
  auto log = std::make_shared<ReaderLog>();
  MemoryReader reader("abc", log, {.fail_with_errno = EIO});
  auto bytes = read_capped(reader, 100);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), IoError::from_errno(EIO));
}

TEST(ReadWholeFile, ReadsAFileAndFailsOnMissingOrDirectory) {
  const testing::TempDir dir("quillmark-io");
  auto bytes = read_whole_file(dir.write("hello", "hello"));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "hello");

  auto missing = read_whole_file(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), IoError::from_errno(ENOENT));

  auto directory = read_whole_file("/");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), IoError::from_errno(EISDIR));
}

TEST(WriteWholeFile, ReplacesTheContentAndFailsWhereNoFileCanBe) {
  const testing::TempDir dir("quillmark-io");
  const std::string path = dir / "file";
  ASSERT_TRUE(write_whole_file(path, byte_view("a longer first content")).has_value());
  ASSERT_TRUE(write_whole_file(path, byte_view("short")).has_value());
  EXPECT_EQ(testing::read_file(path), "short");
  const auto failed = write_whole_file(dir.path(), byte_view("x"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), IoError::from_errno(EISDIR));
}

TEST(WriteAll, ContinuesPartialWritesAndRepeatsInterruptions) {
  auto log = std::make_shared<WriterLog>();
  MemoryWriter writer(log, {.interruptions = 2, .chunk = 3});
  const std::string text = "0123456789";
  ASSERT_TRUE(write_all(writer, byte_view(text)).has_value());
  EXPECT_EQ(log->bytes, text);
}

TEST(WriteAll, AWriteThatAcceptsNothingIsAFailureNotALoop) {
  auto log = std::make_shared<WriterLog>();
  MemoryWriter writer(log, {.accept_nothing = true});
  const std::uint8_t byte = 1;
  auto result = write_all(writer, std::span(&byte, 1));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IoError::Kind::WriteZero);
  EXPECT_EQ(log->writes, 1u);
}

TEST(WriteAll, AClosedPipeIsAnIoErrorWhenSigpipeIsIgnored) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  auto old = signal(SIGPIPE, SIG_IGN);
  FdWriter writer{UniqueFd(fds[1])};
  const std::uint8_t byte = 1;
  auto result = write_all(writer, std::span(&byte, 1));
  signal(SIGPIPE, old);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), IoError::from_errno(EPIPE));
}

}  // namespace
}  // namespace quillmark
