#include "quillmark/core/digest.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace quillmark {
namespace {

TEST(DigestText, ZeroBytesGiveThePublishedDigest) {
  EXPECT_EQ(digest_text({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// Several chunks and a tail, so the SIMD paths and the tree both take part.
TEST(DigestText, AgreesWithB3sumOnALargeInput) {
  std::vector<std::uint8_t> bytes(3 * 1024 * 1024 + 12345);
  std::uint32_t state = 12345;
  for (auto& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  char path[] = "/tmp/quillmark-digest-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);

  const std::string command = std::string("b3sum --no-names ") + path;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  ASSERT_NE(fgets(line, sizeof line, pipe.get()), nullptr) << "b3sum is missing";
  unlink(path);
  EXPECT_EQ(digest_text(bytes), std::string(line, 64));
}

}  // namespace
}  // namespace quillmark
