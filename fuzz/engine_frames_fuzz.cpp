// fuzz-needs: quillmark-client
// The client's reader of an engine worker's frames. The input is the page the
// next frame must be for (4 bytes, little-endian), the document's digest text
// (64 bytes) and what the worker wrote that was not taken yet; the seeds hold
// real page answers, failure frames and closing lines. A frame the reader
// takes must lie within the bytes and within its bound, a page answer it
// takes must be one the page-answer check takes whole, and one read apart
// (its PNG in a buffer of its own) is judged alike.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "answer_check.hpp"
#include "engine_frames.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "quillmark/contract/engine_worker_contract.hpp"
#include "quillmark/contract/page_worker_contract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in({data, size});
  const std::uint32_t page = in.take<std::uint32_t>();
  const auto hash_bytes = in.take_bytes(64);
  const auto rest = in.take_rest();
  const std::string_view source_hash(reinterpret_cast<const char*>(hash_bytes.data()), hash_bytes.size());
  const std::string_view buffered(reinterpret_cast<const char*>(rest.data()), rest.size());

  using Kind = quillmark::client::EngineFrame::Kind;
  const auto frame = quillmark::client::read_engine_frame(buffered, source_hash, page);
  // Read apart, as the client reads a PNG that comes in pieces, a page
  // answer is judged as it is whole.
  if (const auto split = quillmark::client::page_answer_split(buffered);
      buffered.starts_with(quillmark::contract::kPageAnswerStart) && split.has_value() && split->body > 0 &&
      buffered.size() >= split->head + split->body) {
    const auto apart = quillmark::client::read_engine_frame(buffered.substr(0, split->head), source_hash, page, {},
                                                            buffered.substr(split->head, split->body));
    FUZZ_CHECK(apart.has_value() == frame.has_value());
    if (apart.has_value()) {
      FUZZ_CHECK(frame->kind == Kind::PageAnswer && apart->kind == Kind::PageAnswer);
      FUZZ_CHECK(apart->length == split->head && apart->answer.header == frame->answer.header);
    }
  }
  if (!frame.has_value()) return 0;
  if (frame->kind == Kind::Incomplete) {
    // Waiting for more is only right while no line has ended within the header's bound.
    FUZZ_CHECK(frame->length == 0);
    return 0;
  }
  FUZZ_CHECK(frame->length > 0 && frame->length <= buffered.size());
  const std::string_view taken = buffered.substr(0, frame->length);
  switch (frame->kind) {
    case Kind::PageAnswer: {
      FUZZ_CHECK(taken.size() <= quillmark::contract::kLongestAnswer);
      const auto again = quillmark::client::check_page_answer(taken, source_hash, page);
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(frame->answer.png.data() + frame->answer.png.size() == taken.data() + taken.size());
      break;
    }
    case Kind::PageFailure:
      FUZZ_CHECK(taken.size() <= quillmark::contract::kLongestFailureFrame + 1 && taken.back() == '\n');
      FUZZ_CHECK(taken.starts_with(quillmark::contract::kFailureFrameStart));
      FUZZ_CHECK(int{frame->refusal.refusal.has_value()} + int{frame->refusal.out_of_range} +
                     int{frame->refusal.unnamed_failure} ==
                 1);
      break;
    case Kind::Closing:
      FUZZ_CHECK(taken.size() <= quillmark::contract::kLongestClosingLine + 1 && taken.back() == '\n');
      FUZZ_CHECK(taken.starts_with(quillmark::contract::kClosingLineStart));
      break;
    case Kind::Incomplete: break;
  }
  return 0;
}
