/*
 * Runs the validity check and the lossy decoder over the same byte strings, so that each row pairs
 * a verdict with the text the decoder must give.
 */
#include "quillmark/core/utf8.hpp"

#include <gtest/gtest.h>

namespace quillmark {
namespace {

TEST(Utf8, ValidityAndLossyDecoding) {
  static constexpr struct {
    std::string_view bytes;
    bool valid;
    // Equal to the input in the valid rows. Elsewhere EF BF BD stands for each invalid piece: one
    // for the cut-off E2 82, four for F4 90 80 80.
    std::string_view lossy;
  } kCases[] = {
      {"", true, ""},
      {"abc", true, "abc"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xE3\x80\x80", true, "\xE3\x80\x80"},           // U+3000
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},   // U+1F600
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: two invalid bytes
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},              // truncated: one maximal prefix
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(is_valid_utf8(kCases[i].bytes), kCases[i].valid);
    EXPECT_EQ(utf8_lossy(kCases[i].bytes), kCases[i].lossy);
  }
}

}  // namespace
}  // namespace quillmark
