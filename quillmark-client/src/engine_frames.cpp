/*
 * Splits an engine worker's output into frames and checks each one before it counts. The start of
 * the line decides the kind: a page answer with its PNG behind it, a failure for one page, or the
 * closing line. Nothing is kept between calls, so the caller passes the bytes not yet taken, drops
 * as many as the returned length says, and calls again with the page it expects next. An
 * incomplete frame is no error until it passes its bound.
 */
#include "engine_frames.hpp"

#include "quillmark/contract/engine_worker_contract.hpp"

namespace quillmark::client {
namespace {

namespace field = contract::frame_field;
using contract::json::Json;
using contract::json::keys_of;
using contract::json::unsigned_member;

// Reads a failure line, given without its newline; the length adds that byte back so the caller
// skips it too.
std::expected<EngineFrame, std::string> read_failure(std::string_view line, std::uint32_t page) {
  const auto frame = contract::json::compact_object(line, "a failure frame");
  if (!frame.has_value()) return std::unexpected(frame.error());
  // A missing or non-numeric member compares unequal as well, so it is refused here.
  if (unsigned_member(*frame, field::kFailed) != page) return std::unexpected("a failure frame for another page");
  const auto refusal = read_page_refusal(*frame, RefusalSource::Engine);
  if (!refusal.has_value()) return std::unexpected("a failure frame without exactly one cause");
  if (!refusal->has_value()) return std::unexpected(refusal->error());
  return EngineFrame{.kind = EngineFrame::Kind::PageFailure, .length = line.size() + 1, .refusal = **refusal};
}

}  // namespace

std::expected<EngineFrame, std::string> read_engine_frame(std::string_view buffered, std::string_view source_hash,
                                                          std::uint32_t page, const contract::PixelScale& scale,
                                                          std::string_view body, const StoredPngCheck* checked) {
  // The length covers the header line alone, as the body was never part of buffered.
  if (!body.empty()) {
    if (!buffered.starts_with(contract::kPageAnswerStart)) {
      return std::unexpected("a body read apart without its page answer's line");
    }
    auto answer = check_page_answer_parts(buffered, body, source_hash, page, scale, checked);
    if (!answer.has_value()) return std::unexpected(answer.error());
    return EngineFrame{.kind = EngineFrame::Kind::PageAnswer, .length = buffered.size(), .answer = *answer};
  }
  // One byte more than the limit is searched, so a line of exactly 2048 bytes with its newline
  // still passes.
  const std::size_t newline = buffered.substr(0, contract::kHeaderLimit + 1).find('\n');
  if (newline == std::string_view::npos) {
    if (buffered.size() > contract::kHeaderLimit) return std::unexpected("no line within 2048 bytes");
    return EngineFrame{};
  }
  const std::string_view line = buffered.substr(0, newline);
  if (line.starts_with(contract::kPageAnswerStart)) {
    const auto png = declared_png_bytes(line);
    // The declared size is bounded before it is added or waited for. With the newline at 100 and a
    // PNG of 5000 bytes the frame is 100 + 1 + 5000 = 5101 bytes, incomplete until then.
    if (!png.has_value() || *png > contract::kLongestAnswer) return std::unexpected("a page answer without its length");
    const std::size_t length = newline + 1 + *png;
    if (buffered.size() < length) return EngineFrame{};
    auto answer = check_page_answer(buffered.substr(0, length), source_hash, page, scale);
    if (!answer.has_value()) return std::unexpected(answer.error());
    return EngineFrame{.kind = EngineFrame::Kind::PageAnswer, .length = length, .answer = *answer};
  }
  if (line.starts_with(contract::kFailureFrameStart)) {
    if (line.size() > contract::kLongestFailureFrame) return std::unexpected("a failure frame past its bound");
    return read_failure(line, page);
  }
  if (line.starts_with(contract::kClosingLineStart)) {
    if (line.size() > contract::kLongestClosingLine) return std::unexpected("a closing line past its bound");
    const auto closing = contract::json::compact_object(line, "a closing line");
    // A line that does not parse gives no keys and fails the same test as one with the wrong keys.
    const std::vector<std::string> keys = closing.has_value() ? keys_of(*closing) : std::vector<std::string>();
    if (keys.size() != 2 || keys[1] != field::kPageCount) return std::unexpected("a closing line that is not the contract's");
    // UINT64_MAX stands for a missing number, so either member missing is refused. Whether the
    // count of frames is right is left to the caller.
    const std::uint64_t frames = unsigned_member(*closing, field::kFrames).value_or(UINT64_MAX);
    const std::uint64_t count = unsigned_member(*closing, field::kPageCount).value_or(UINT64_MAX);
    if (frames == UINT64_MAX || count > UINT32_MAX) return std::unexpected("a closing line that is not the contract's");
    if (buffered.size() != newline + 1) return std::unexpected("bytes after the closing line");
    return EngineFrame{.kind = EngineFrame::Kind::Closing,
                       .length = newline + 1,
                       .frames = frames,
                       .page_count = static_cast<std::uint32_t>(count)};
  }
  return std::unexpected("a line that begins no frame");
}

}  // namespace quillmark::client
