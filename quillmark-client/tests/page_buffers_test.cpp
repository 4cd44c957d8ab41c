// The kept buffers: the smallest that fits is lent, and what is kept stays
// within its bounds.
#include "page_buffers.hpp"

#include <gtest/gtest.h>

namespace quillmark::client {
namespace {

std::string with_room(std::size_t size) {
  std::string buffer;
  buffer.reserve(size);
  return buffer;
}

TEST(PageBuffers, LendsTheSmallestThatFitsAndKeepsWithinBounds) {
  PageBuffers buffers(3, 10'000);
  buffers.give(with_room(4000));
  buffers.give(with_room(2000));
  buffers.give(with_room(3000));
  buffers.give(with_room(500));  // a fourth: not kept
  const std::string lent = buffers.take(2500);
  EXPECT_GE(lent.capacity(), 3000u);
  EXPECT_LT(lent.capacity(), 4000u);
  EXPECT_TRUE(lent.empty());
  EXPECT_GE(buffers.take(5000).capacity(), 5000u);  // none fits: a new one
  buffers.give(with_room(7000));                     // past the bytes: not kept
  EXPECT_LT(buffers.take(6000).capacity(), 7000u) << "not the one past the bounds";
  EXPECT_GE(buffers.take(1).capacity(), 2000u);
  EXPECT_GE(buffers.take(1).capacity(), 4000u);
}

}  // namespace
}  // namespace quillmark::client
