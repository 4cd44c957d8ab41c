#include "engine_frames.hpp"

#include <nlohmann/json.hpp>

#include "quillmark/contract/engine_worker_contract.hpp"

namespace quillmark::client {
namespace {

namespace field = contract::frame_field;
using Json = nlohmann::ordered_json;

std::optional<std::uint64_t> unsigned_value(const Json& object, std::string_view name) {
  const auto it = object.find(std::string(name));
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::expected<EngineFrame, std::string> read_failure(std::string_view line, std::uint32_t page) {
  const Json frame = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!frame.is_object()) return std::unexpected("a failure frame that is not a JSON object");
  if (!is_compact_form(frame, line)) return std::unexpected("a failure frame not in its compact form");
  const auto keys = keys_of(frame);
  if (unsigned_value(frame, field::kFailed) != page) return std::unexpected("a failure frame for another page");
  EngineFrame result{.kind = EngineFrame::Kind::PageFailure, .length = line.size() + 1};
  if (keys.size() == 2 && keys[1] == field::kOutOfRange && frame[std::string(field::kOutOfRange)] == true) {
    result.out_of_range = true;
  } else if (keys.size() == 2 && keys[1] == field::kUnnamedFailure &&
             frame[std::string(field::kUnnamedFailure)] == true) {
    result.unnamed_failure = true;
  } else if (keys.size() >= 2 && keys[1] == field::kRefusal) {
    const Json& text = frame[std::string(field::kRefusal)];
    result.refusal = text.is_string() ? contract::refusal_from_text(text.get_ref<const std::string&>()) : std::nullopt;
    if (!result.refusal.has_value()) return std::unexpected("a refusal the contract does not list");
    if (*result.refusal == contract::Refusal::PixelLimit) {
      const auto width = unsigned_value(frame, field::kPixelWidth);
      const auto height = unsigned_value(frame, field::kPixelHeight);
      if (keys.size() != 4 || keys[2] != field::kPixelWidth || keys[3] != field::kPixelHeight || !width ||
          !height || *width > UINT32_MAX || *height > UINT32_MAX || *width * *height <= contract::kPixelLimit) {
        return std::unexpected("a pixel-limit refusal without a pixel size over the limit");
      }
      result.pixel_width = static_cast<std::uint32_t>(*width);
      result.pixel_height = static_cast<std::uint32_t>(*height);
    } else if (keys.size() != 2) {
      return std::unexpected("a refusal with members it should not have");
    }
  } else {
    return std::unexpected("a failure frame without exactly one cause");
  }
  return result;
}

}  // namespace

std::expected<EngineFrame, std::string> read_engine_frame(std::string_view buffered, std::string_view source_hash,
                                                          std::uint32_t page) {
  const std::size_t newline = buffered.substr(0, contract::kHeaderLimit + 1).find('\n');
  if (newline == std::string_view::npos) {
    if (buffered.size() > contract::kHeaderLimit) return std::unexpected("no line within 2048 bytes");
    return EngineFrame{};
  }
  const std::string_view line = buffered.substr(0, newline);
  if (line.starts_with(contract::kPageAnswerStart)) {
    const auto png = declared_png_bytes(line);
    if (!png.has_value() || *png > contract::kLongestAnswer) return std::unexpected("a page answer without its length");
    const std::size_t length = newline + 1 + *png;
    if (buffered.size() < length) return EngineFrame{};
    auto answer = check_page_answer(buffered.substr(0, length), source_hash, page);
    if (!answer.has_value()) return std::unexpected(answer.error());
    return EngineFrame{.kind = EngineFrame::Kind::PageAnswer, .length = length, .answer = *answer};
  }
  if (line.starts_with(contract::kFailureFrameStart)) {
    if (line.size() > contract::kLongestFailureFrame) return std::unexpected("a failure frame past its bound");
    return read_failure(line, page);
  }
  if (line.starts_with(contract::kClosingLineStart)) {
    if (line.size() > contract::kLongestClosingLine) return std::unexpected("a closing line past its bound");
    const Json closing = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    const std::vector<std::string> keys = closing.is_object() ? keys_of(closing) : std::vector<std::string>();
    if (keys.size() != 2 || keys[1] != field::kPageCount || !is_compact_form(closing, line)) {
      return std::unexpected("a closing line that is not the contract's");
    }
    const std::uint64_t frames = unsigned_value(closing, field::kFrames).value_or(UINT64_MAX);
    const std::uint64_t count = unsigned_value(closing, field::kPageCount).value_or(UINT64_MAX);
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
