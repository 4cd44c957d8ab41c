/*
 * Checks the capped reader, the whole-file helpers, write_all and the descriptor streams.
 * In-memory readers and writers stage interruptions, small chunks and failures and log what was
 * asked of them; real files and pipes cover the system calls. The last test runs both directions
 * over non-blocking pipes, with a thread at each far end.
 */
#include "quillmark/core/io.hpp"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "quillmark/testing/files.hpp"
#include "quillmark/testing/memory_io.hpp"

namespace quillmark {
namespace {

using testing::MemoryReader;
using testing::MemoryWriter;
using testing::ReaderLog;
using testing::WriterLog;

TEST(ReadCapped, StopsAtTheCapAndNeverAsksOrHoldsPastIt) {
  // The caps end in different pieces: 301 cuts the first one short, 1 MiB + 1 leaves 65537 bytes
  // for a fifth after 64, 128, 256 and 512 KiB, and 3 MiB leaves 1088 KiB for a sixth.
  for (const std::size_t cap : {std::size_t{301}, std::size_t{(1 << 20) + 1}, std::size_t{3 << 20}}) {
    SCOPED_TRACE(cap);
    auto log = std::make_shared<ReaderLog>();
    MemoryReader reader(std::string(cap + 1000, 'x'), log, {.chunk = 4093});
    auto bytes = read_capped(reader, cap);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), cap);
    // The source has 1000 bytes more, so a reader that looked past the cap to find the end would
    // show here.
    EXPECT_EQ(log->handed_out, cap);
    EXPECT_LE(log->largest_request, cap);
    EXPECT_LE(bytes->capacity(), cap) << "memory beyond the cap";
  }
}

TEST(ReadCapped, ReadsToTheEndAndRepeatsInterruptedReads) {
  auto log = std::make_shared<ReaderLog>();
  // Long enough to span several of the reader's pieces, which must keep their order.
  std::string content(500000, '\0');
  // The pattern repeats every 251 bytes, which divides no piece size, so pieces joined in the
  // wrong order would not match.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  MemoryReader reader(content, log, {.interruptions = 3, .chunk = 4096});
  auto bytes = read_capped(reader, 1 << 20);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);
}

TEST(ReadCapped, OtherFailuresAreReturned) {
  auto log = std::make_shared<ReaderLog>();
  // EIO is not an interruption, so it must come back instead of being repeated.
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

  // Opening a directory for reading succeeds; the error comes from the read.
  auto directory = read_whole_file("/");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), IoError::from_errno(EISDIR));
}

TEST(WriteWholeFile, ReplacesTheContentAndFailsWhereNoFileCanBe) {
  const testing::TempDir dir("quillmark-io");
  const std::string path = dir / "file";
  ASSERT_TRUE(write_whole_file(path, byte_view("a longer first content")).has_value());
  // Shorter than the first content, so a file that was not truncated would keep its old tail.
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
  // One write only: the zero count ended the loop at once.
  EXPECT_EQ(log->writes, 1u);
}

TEST(WriteAll, AClosedPipeIsAnIoErrorWhenSigpipeIsIgnored) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // Without this the write would raise SIGPIPE and end the test process before EPIPE could be
  // seen.
  auto old = signal(SIGPIPE, SIG_IGN);
  FdWriter writer{UniqueFd(fds[1])};
  const std::uint8_t byte = 1;
  auto result = write_all(writer, std::span(&byte, 1));
  signal(SIGPIPE, old);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), IoError::from_errno(EPIPE));
}

// A parent may hand over non-blocking pipes: both ends are waited on, not
// failed with EAGAIN, and their flags are left as the parent set them.
TEST(FdStreams, NonBlockingPipesAreWaitedOnAndStayNonBlocking) {
  int to_reader[2];
  int from_writer[2];
  ASSERT_EQ(::pipe2(to_reader, O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(from_writer, O_NONBLOCK), 0);
  // The streams below take ownership of these ends; the plain numbers are kept to read their
  // flags.
  const int read_end = to_reader[0];
  const int write_end = from_writer[1];
  // More than a pipe holds, so the writer finds it full and must wait.
  const std::string bytes(1 << 20, 'q');
  std::thread feeder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reader finds it empty first
    FdWriter to{UniqueFd(to_reader[1])};
    EXPECT_TRUE(write_all(to, byte_view(bytes)).has_value());
  });
  std::string drained;
  std::thread drainer([&] {
    // Gives the writer time to fill the pipe and meet EAGAIN.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    FdReader from{UniqueFd(from_writer[0])};
    // One above the expected size, so reading stops at the end of the stream and an extra byte
    // would show.
    auto all = read_capped(from, bytes.size() + 1);
    ASSERT_TRUE(all.has_value());
    drained.assign(all->begin(), all->end());
  });
  {
    FdReader reader{UniqueFd(read_end)};
    // Returns only once the feeder has closed its end, as the cap is never reached.
    auto got = read_capped(reader, bytes.size() + 1);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), bytes.size());
    EXPECT_NE(::fcntl(read_end, F_GETFL) & O_NONBLOCK, 0);
    // Closed at the end of this block, which must come before the joins: the drainer reads until
    // it sees that end.
    FdWriter writer{UniqueFd(write_end)};
    EXPECT_TRUE(write_all(writer, *got).has_value());
    EXPECT_NE(::fcntl(write_end, F_GETFL) & O_NONBLOCK, 0);
  }
  feeder.join();
  drainer.join();
  EXPECT_EQ(drained, bytes);
}

}  // namespace
}  // namespace quillmark
