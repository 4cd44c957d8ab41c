/*
 * Checks the digest functions against a known value, the b3sum program and each other. The same
 * bytes go through memory, a file and a pipe, which covers both the offset reads and the in-order
 * fallback.
 */
#include "quillmark/core/digest.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <string>
#include <vector>

#include "quillmark/core/io.hpp"
#include "quillmark/testing/files.hpp"
#include "quillmark/testing/process.hpp"

namespace quillmark {
namespace {

TEST(DigestText, ZeroBytesGiveThePublishedDigest) {
  EXPECT_EQ(digest_text({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// Several chunks and a tail, so the SIMD paths and the tree both take part.
TEST(DigestText, AgreesWithB3sumOnALargeInput) {
  // 48 full pieces of 64 KiB and a tail of 12345 bytes for the descriptor reader.
  std::vector<std::uint8_t> bytes(3 * 1024 * 1024 + 12345);
  // A fixed start value gives the same bytes on every run.
  std::uint32_t state = 12345;
  for (auto& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  const testing::TempDir dir("quillmark-digest");
  const auto path = dir.write("input", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

  const auto b3sum = testing::run_process("/usr/bin/b3sum", {.args = {"--no-names", path.string()}});
  ASSERT_EQ(b3sum.exit_code, 0) << "b3sum is missing";
  // The digest is 64 hex digits; the cut drops the newline after them.
  EXPECT_EQ(digest_text(bytes), b3sum.out.substr(0, 64));
  // The same file, and the same bytes through a pipe, hashed piece by piece
  // across many read buffers.
  EXPECT_EQ(file_digest_text(path.string()), b3sum.out.substr(0, 64));
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd read_end(ends[0]);
  // The input is larger than a pipe holds, so writing it on the reading thread would block for
  // good. The thread owns the write end, and closing it when done is what lets the reader see the
  // end.
  std::thread writer([&bytes, write_end = UniqueFd(ends[1])]() mutable {
    FdWriter out(std::move(write_end));
    (void)write_all(out, bytes);
  });
  // pread fails with ESPIPE on a pipe, which switches to plain reads.
  const auto piped = descriptor_digest_text(read_end.get());
  writer.join();
  EXPECT_EQ(piped, b3sum.out.substr(0, 64));
}

// The descriptor is hashed whole whatever its offset, and keeps its offset.
TEST(DescriptorDigestText, HashesTheWholeFileAndLeavesItsOffset) {
  const testing::TempDir dir("quillmark-digest");
  const auto path = dir.write("input", "some library bytes");
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // An offset inside the text: a digest that began here would miss the first five bytes.
  ASSERT_EQ(::lseek(fd.get(), 5, SEEK_SET), 5);
  EXPECT_EQ(descriptor_digest_text(fd.get()), digest_text(byte_view("some library bytes")));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 5);
  EXPECT_EQ(descriptor_digest_text(-1), std::unexpected(IoError::from_errno(EBADF)));
}

TEST(FileDigestText, EmptyFileAndFilesThatCannotBeRead) {
  const testing::TempDir dir("quillmark-digest");
  EXPECT_EQ(file_digest_text(dir.write("empty", "").string()),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(file_digest_text((dir / "missing").string()), std::unexpected(IoError::from_errno(ENOENT)));
  // A directory opens for reading without error; it is the first read that fails.
  EXPECT_EQ(file_digest_text(dir.path().string()), std::unexpected(IoError::from_errno(EISDIR)));
}

}  // namespace
}  // namespace quillmark
