// JSON string text shared by the header and the crash report.
#include "quillmark/core/json_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmark {
namespace {

TEST(AppendJsonString, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  static constexpr struct {
    std::string_view text;
    std::string_view written;
  } kCases[] = {
      {"", R"("")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},  // é
      {"\xff", "\"\xff\""},          // not UTF-8: still as is
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.written);
    std::string text;
    append_json_string(text, c.text);
    EXPECT_EQ(text, c.written);
    // The byte buffer of the header gets the same bytes.
    std::vector<std::uint8_t> bytes;
    append_json_string(bytes, c.text);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.written);
  }
}

}  // namespace
}  // namespace quillmark
