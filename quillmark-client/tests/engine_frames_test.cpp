// The engine worker's frames, read as they arrive: whole frames of each kind,
// frames cut anywhere, and each way a frame breaks the contract.
#include "engine_frames.hpp"

#include <gtest/gtest.h>

#include "worker_output.hpp"

namespace quillmark::client {
namespace {

// Both the scripted answers and the reader get this digest, so no case here can fail because the
// hashes differ.
const std::string kHash(64, 'e');

// Bytes of one page answer whose header names the given page. The page matters: answer(4) read
// while page 3 is expected is a breach, as a case below shows.
std::string answer(std::uint32_t page) { return scripted::page_answer(kHash, page); }

// Walks one stream of five frames the way a reading loop would: read at the offset, check, then
// move on by the length the reader reported. A wrong length would misplace each frame after it, so
// lengths are tested without being compared to numbers.
TEST(ReadEngineFrame, EachKindWholeAndCutAnywhere) {
  // The failure frames carry on from page 3 as 4, 5 and 6, because the reader is told which page
  // to expect next. The closing line's 4 frames are the one answer and the three failures; the
  // closing line does not count itself.
  const std::string stream = answer(3) + R"({"failed":4,"refusal":"pixel limit","pixel_width":4000,"pixel_height":3300})" +
                             "\n" + R"({"failed":5,"out_of_range":true})" + "\n" + R"({"failed":6,"unnamed_failure":true})" +
                             "\n" + R"({"frames":4,"page_count":4})" + "\n";
  // The page expected next. It has reached 7 when the closing line is read, and that line is still
  // accepted, since it names no page.
  std::uint32_t page = 3;
  std::size_t at = 0;
  std::vector<EngineFrame::Kind> kinds;
  while (at < stream.size()) {
    // Every cut of the next frame short of its end is incomplete.
    const auto whole = read_engine_frame(std::string_view(stream).substr(at), kHash, page);
    // Stops the test here, because the steps below need a frame with a length to move on by.
    ASSERT_TRUE(whole.has_value()) << whole.error();
    ASSERT_NE(whole->kind, EngineFrame::Kind::Incomplete);
    // Cuts of 0, 7, 14 and so on, short of the full length. Starting at 0 also checks that empty
    // input means waiting for more bytes and is not an error.
    for (std::size_t cut = 0; cut < whole->length; cut += 7) {
      const auto part = read_engine_frame(std::string_view(stream).substr(at, cut), kHash, page);
      ASSERT_TRUE(part.has_value()) << part.error();
      EXPECT_EQ(part->kind, EngineFrame::Kind::Incomplete) << cut;
    }
    kinds.push_back(whole->kind);
    // Three frames share this kind, so the expected page tells which failure is being looked at.
    if (whole->kind == EngineFrame::Kind::PageFailure && page == 4) {
      EXPECT_EQ(whole->refusal.refusal, contract::Refusal::PixelLimit);
      EXPECT_EQ(whole->refusal.pixel_width, 4000u);
    }
    if (page == 5) {
      EXPECT_TRUE(whole->refusal.out_of_range);
    }
    if (page == 6) {
      EXPECT_TRUE(whole->refusal.unnamed_failure);
    }
    if (whole->kind == EngineFrame::Kind::Closing) {
      EXPECT_EQ(whole->frames, 4u);
      EXPECT_EQ(whole->page_count, 4u);
    }
    at += whole->length;
    ++page;
  }
  // Compared after the loop, so a frame that is skipped, split or read as another kind shows up
  // here.
  EXPECT_EQ(kinds, (std::vector<EngineFrame::Kind>{EngineFrame::Kind::PageAnswer, EngineFrame::Kind::PageFailure,
                                                   EngineFrame::Kind::PageFailure, EngineFrame::Kind::PageFailure,
                                                   EngineFrame::Kind::Closing}));
}

// Each case is read with page 3 expected and breaks one rule. The error is compared as exact text,
// so rewording a message in the reader means changing it here too.
TEST(ReadEngineFrame, RefusesEachBreach) {
  // Some cases also fix the order of checks. The 120-letter refusal is no listed name either, yet
  // the error expected is the frame's length, so the bound comes first. The doubled "failed":3
  // agrees with itself and is still refused, for its form. 2049 bytes without a newline is one
  // more than the bound of 2048.
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } kCases[] = {
      {"no line within its bound", std::string(2049, 'x'), "no line within 2048 bytes"},
      {"no frame", "hello\n", "a line that begins no frame"},
      {"another page's answer", answer(4), "the header is for another page"},
      {"an answer without its length", R"({"version":1})" "\n", "a page answer without its length"},
      {"another page's failure", R"({"failed":9,"out_of_range":true})" "\n", "a failure frame for another page"},
      {"a failure frame past its bound", R"({"failed":3,"refusal":")" + std::string(120, 'x') + "\"}\n",
       "a failure frame past its bound"},
      {"an unlisted refusal", R"({"failed":3,"refusal":"too pretty"})" "\n", "a refusal the worker does not name"},
      {"a pixel limit without its size", R"({"failed":3,"refusal":"pixel limit"})" "\n",
       "a pixel-limit refusal without its pixel size"},
      {"two causes", R"({"failed":3,"out_of_range":true,"unnamed_failure":true})" "\n",
       "a failure frame without exactly one cause"},
      {"a failure frame with a member twice", R"({"failed":3,"failed":3,"out_of_range":true})" "\n",
       "a failure frame is not in its compact form"},
      {"a failure frame with spaces", R"({"failed":3, "out_of_range":true})" "\n",
       "a failure frame is not in its compact form"},
      {"a closing line of another shape", R"({"frames":1})" "\n", "a closing line that is not the contract's"},
      {"a closing line with a count twice", R"({"frames":1,"page_count":9,"page_count":3})" "\n",
       "a closing line that is not the contract's"},
      {"bytes after the closing line", R"({"frames":1,"page_count":3})" "\nx", "bytes after the closing line"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto frame = read_engine_frame(c.bytes, kHash, 3);
    // A case wrongly accepted has no error to compare, so the test ends here and the cases after
    // it do not run.
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error(), c.error);
  }
}

}  // namespace
}  // namespace quillmark::client
