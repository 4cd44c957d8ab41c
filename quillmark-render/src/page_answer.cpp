/*
 * Takes one worker's output apart at its first newline into a JSON header and PNG bytes, then
 * holds the two against each other and against the caller's digest and page. The first mismatch
 * ends the check with its message. The order matters: fields are looked up only once the header is
 * known to be an object, and the image size is read only once 24 bytes are known to be there.
 */
#include "page_answer.hpp"

#include <nlohmann/json.hpp>

#include "quillmark/contract/page_worker_contract.hpp"

namespace quillmark::render {
namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1A\n";

// Needs four bytes from `offset` on. 00 00 03 20 gives 800; the cast keeps bytes above 0x7F from
// being sign-extended.
std::uint32_t big_endian_at(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[offset + i]);
  return value;
}

namespace field = contract::field;

// The type is checked too, because the JSON library finds 1.0 equal to 1.
bool is_unsigned(const nlohmann::json& object, std::string_view key) {
  return object.contains(key) && object[key].is_number_unsigned();
}

}  // namespace

std::expected<PageAnswer, std::string> check_answer(std::string_view output, std::string_view source_hash,
                                                    std::uint32_t page) {
  // The extra byte lets a header of exactly 2048 bytes still have its newline found.
  const std::size_t newline = output.substr(0, contract::kHeaderLimit + 1).find('\n');
  if (newline == std::string_view::npos) {
    return std::unexpected(output.empty() ? "the output is empty" : "no header line within 2048 bytes");
  }
  PageAnswer answer{output.substr(0, newline), output.substr(newline + 1)};

  // Without exceptions a parse error yields a discarded value, which is not an object.
  const auto header = nlohmann::json::parse(answer.header, nullptr, /*allow_exceptions=*/false);
  if (!header.is_object()) return std::unexpected("the header is not a JSON object");
  if (!is_unsigned(header, field::kVersion) || header[field::kVersion] != contract::kHeaderVersion) {
    return std::unexpected("the header is not of version 1");
  }
  if (!header.contains(field::kSourceHash) || header[field::kSourceHash] != source_hash) {
    return std::unexpected("the header's source_hash is not the document's digest");
  }
  if (!is_unsigned(header, field::kPhysical) || header[field::kPhysical] != page) {
    return std::unexpected("the header is for another page");
  }
  if (!is_unsigned(header, field::kPngBytes) || header[field::kPngBytes] != answer.png.size()) {
    return std::unexpected("png_bytes is not the number of bytes after the header (" +
                           std::to_string(answer.png.size()) + ")");
  }
  const auto geometry = header.value(field::kGeometry, nlohmann::json());
  if (!geometry.is_object() || !is_unsigned(geometry, field::kPixelWidth) || !is_unsigned(geometry, field::kPixelHeight)) {
    return std::unexpected("the header has no pixel size");
  }
  // Signature, then the IHDR chunk: length, type, width, height.
  if (!answer.png.starts_with(kPngSignature) || answer.png.size() < 24 || answer.png.substr(12, 4) != "IHDR") {
    return std::unexpected("the image is not a PNG");
  }
  // Eight bytes of signature, four of length and four of type put the width at 16 and the height
  // at 20.
  if (geometry[field::kPixelWidth] != big_endian_at(answer.png, 16) ||
      geometry[field::kPixelHeight] != big_endian_at(answer.png, 20)) {
    return std::unexpected("the PNG's size is not the header's pixel size");
  }
  return answer;
}

}  // namespace quillmark::render
