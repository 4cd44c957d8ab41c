/*
 * Decides whether a worker's output is a valid answer for the page asked for: one line of compact
 * JSON followed by exactly one PNG. check_page_answer cuts the output at its first newline and
 * hands both pieces to check_page_answer_parts, which also serves a caller that already holds them
 * apart. The checks go from the header's form to its identity, geometry and lengths, and last to
 * the image's bytes; later steps index and subtract relying on earlier ones, so their order
 * matters. page_answer_split and declared_png_bytes stand outside that chain: they find the
 * announced PNG length in an unchecked header, so their result proves nothing about the answer.
 */
#include "answer_check.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "quillmark/contract/compact_json.hpp"
#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/contract/pixel_size.hpp"
#include "quillmark/png/checksums.hpp"

namespace quillmark::client {
namespace {

namespace field = contract::field;
using contract::json::has_exactly;
using contract::json::Json;
using contract::json::unsigned_member;

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1A\n";
// The signature fills bytes 0 to 7. Within a chunk the type is at +4 and the data at +8, so the
// width is at byte 16, the height at 20, and the CRC of the 13 data bytes at 29.
constexpr std::size_t kIhdr = 8;  // where the IHDR chunk begins
// Lengths beyond this are no page: a point is at most 10^6 in magnitude, so
// no box side reaches 2 × 10^9 millipoints.
constexpr std::uint64_t kLongestLength = 2'000'000'000;

// The caller must know that offset + 4 bytes exist, as indexing a string_view checks nothing. The
// cast keeps bytes above 0x7F from being sign-extended into the higher bits. Bytes 00 00 01 02
// give 258.
std::uint32_t big_endian_at(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[offset + i]);
  return value;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The chunk at `at` (length, type, data) carries the CRC-32 of its type and data.
bool chunk_crc_holds(std::string_view png, std::size_t at) {
  // The length comes from the chunk itself, so it must have been checked before: substr would
  // clamp a false one, but the read of the CRC would not. For IHDR, 17 bytes from offset 12 are
  // summed and compared with the value at 29.
  const std::uint32_t length = big_endian_at(png, at);
  return quillmark::png::crc32(bytes_of(png.substr(at + 4, 4 + std::size_t{length}))) == big_endian_at(png, at + 8 + length);
}

// A PNG whose layout has been checked (signature, IHDR, one IDAT, IEND, the
// lengths png_bytes gives) holds what the encoder writes: every byte changed
// anywhere but in the pixels is caught, so every answer accepted is one a
// PNG reader decodes at its size. The long part may have been done as the
// bytes came (`checked`).
bool image_data_is_the_encoders(std::string_view png, const StoredPngCheck* checked) {
  if (!chunk_crc_holds(png, kIhdr)) return false;
  // A check fed while the bytes came in only has to be concluded against the image; without one,
  // the whole image is fed in a single step below.
  if (checked != nullptr) return checked->holds(png);
  StoredPngCheck check(png.size());
  check.add(png);
  return check.holds(png);
}

// Why a PNG of png_bytes' length is not the encoder's image at the
// geometry's size; nothing when it is.
std::optional<std::string> png_breach(std::string_view png, const Geometry& geometry, const StoredPngCheck* checked) {
  // Signature; IHDR (13 bytes of data); IDAT holding the rest; IEND. Each
  // chunk is length, type, data, CRC.
  constexpr std::size_t kIdat = kIhdr + 25, kTail = 12;
  if (!png.starts_with(kPngSignature) || big_endian_at(png, kIhdr) != 13 || png.substr(kIhdr + 4, 4) != "IHDR") {
    return std::string("the image is not a PNG starting with IHDR");
  }
  // Ties the image to the geometry, which read_geometry has already tied to the crop and the
  // scale.
  if (big_endian_at(png, kIhdr + 8) != geometry.pixel_width || big_endian_at(png, kIhdr + 12) != geometry.pixel_height) {
    return std::string("the PNG's size is not the header's pixel size");
  }
  // Bit depth 8, colour type 2 (RGB), compression, filter and interlace 0.
  if (png.substr(kIhdr + 16, 5) != std::string_view("\x08\x02\x00\x00\x00", 5)) {
    return std::string("the PNG is not 8-bit RGB without interlacing");
  }
  // What is left after 33 bytes of signature and IHDR, IDAT's own 12 and IEND's 12: a PNG of 1057
  // bytes must hold 1000. The subtraction is unsigned and would wrap below 57 bytes, hence the
  // caller compares the size with png_bytes first.
  const std::size_t idat_length = png.size() - kIdat - 12 - kTail;
  if (big_endian_at(png, kIdat) != idat_length || png.substr(kIdat + 4, 4) != "IDAT") {
    return std::string("the PNG's second chunk is not one IDAT holding all the image data");
  }
  // The explicit length matters: built from the bare literal, the view would end at the first NUL
  // and be empty.
  if (png.substr(png.size() - kTail) != std::string_view("\0\0\0\0IEND\xAE\x42\x60\x82", kTail)) {
    return std::string("the PNG does not end with IEND");
  }
  // Last, since it goes through the pixel data and relies on the IHDR length tested above.
  if (!image_data_is_the_encoders(png, checked)) {
    return std::string("the PNG's checksums or image data are not the encoder's");
  }
  return std::nullopt;
}

}  // namespace

// Returns the geometry, or the first breach found as a message. `scale` is the one the caller
// asked for, so a page rendered at another resolution is refused even when its header agrees with
// itself.
std::expected<Geometry, std::string> read_geometry(const Json& object, const contract::PixelScale& scale) {
  static constexpr std::array<std::string_view, 6> kGeometry = {field::kMediaWidth,       field::kMediaHeight,
                                                                field::kCrop,             field::kRotationDegrees,
                                                                field::kPixelWidth,       field::kPixelHeight};
  static constexpr std::array<std::string_view, 4> kCrop = {field::kCropX, field::kCropY, field::kCropWidth,
                                                            field::kCropHeight};
  // Must come before the lookups: operator[] on a const Json has undefined behaviour for a missing
  // key.
  if (!has_exactly(object, kGeometry)) return std::unexpected("the geometry's members are not the contract's");
  const Json& crop = object[std::string(field::kCrop)];
  if (!has_exactly(crop, kCrop)) return std::unexpected("the crop's members are not the contract's");
  const auto media_width = unsigned_member(object, field::kMediaWidth);
  const auto media_height = unsigned_member(object, field::kMediaHeight);
  const auto x = unsigned_member(crop, field::kCropX);
  const auto y = unsigned_member(crop, field::kCropY);
  const auto width = unsigned_member(crop, field::kCropWidth);
  const auto height = unsigned_member(crop, field::kCropHeight);
  const auto rotation = unsigned_member(object, field::kRotationDegrees);
  const auto pixel_width = unsigned_member(object, field::kPixelWidth);
  const auto pixel_height = unsigned_member(object, field::kPixelHeight);
  // Bounding all nine values here makes the rest safe to compute: a sum of two is at most 4 ×
  // 10^9, far from overflowing 64 bits, and each one fits the 32-bit casts at the end.
  for (const auto& value : {media_width, media_height, x, y, width, height, rotation, pixel_width, pixel_height}) {
    if (!value.has_value()) return std::unexpected("a geometry member is not a non-negative integer");
    if (*value > kLongestLength) return std::unexpected("a geometry member is out of bounds");
  }
  if (*media_width == 0 || *media_height == 0 || *width == 0 || *height == 0) {
    return std::unexpected("the geometry has an empty side");
  }
  // Touching the edge is allowed: a crop at x 10000 with width 602000 fits a media width of
  // 612000, and one millipoint more does not.
  if (*x + *width > *media_width || *y + *height > *media_height) {
    return std::unexpected("the crop is not inside the media box");
  }
  if (*rotation != 0 && *rotation != 90 && *rotation != 180 && *rotation != 270) {
    return std::unexpected("the rotation is not 0, 90, 180 or 270");
  }
  const bool sideways = *rotation == 90 || *rotation == 270;
  // The crop is stated unrotated, so a quarter turn swaps its sides first. At 96 dpi a crop of
  // 612000 by 792000 turned by 90 must be 1056 by 816 pixels.
  if (contract::pixel_size(sideways ? *height : *width, sideways ? *width : *height, scale) !=
      contract::PixelSize{*pixel_width, *pixel_height}) {
    return std::unexpected("the pixel size is not the crop's at the scale asked for");
  }
  return Geometry{.media_width = static_cast<std::int64_t>(*media_width),
                  .media_height = static_cast<std::int64_t>(*media_height),
                  .crop_x = static_cast<std::int64_t>(*x),
                  .crop_y = static_cast<std::int64_t>(*y),
                  .crop_width = static_cast<std::int64_t>(*width),
                  .crop_height = static_cast<std::int64_t>(*height),
                  .rotation_degrees = static_cast<std::uint32_t>(*rotation),
                  .pixel_width = static_cast<std::uint32_t>(*pixel_width),
                  .pixel_height = static_cast<std::uint32_t>(*pixel_height)};
}

std::expected<CheckedAnswer, std::string> check_page_answer(std::string_view output, std::string_view source_hash,
                                                            std::uint32_t page, const contract::PixelScale& scale) {
  // One byte more than the limit is searched, so that a header of exactly kHeaderLimit bytes still
  // has its newline found; a long output without one is not scanned to its end.
  const std::size_t newline = output.substr(0, contract::kHeaderLimit + 1).find('\n');
  if (newline == std::string_view::npos) {
    return std::unexpected(output.empty() ? "the output is empty" : "no header line within 2048 bytes");
  }
  // The newline stays with the head, because the next function requires it as the last byte.
  return check_page_answer_parts(output.substr(0, newline + 1), output.substr(newline + 1), source_hash, page, scale);
}

// `checked` may be null; otherwise it must have been fed this same image.
std::expected<CheckedAnswer, std::string> check_page_answer_parts(std::string_view head, std::string_view png,
                                                                  std::string_view source_hash, std::uint32_t page,
                                                                  const contract::PixelScale& scale,
                                                                  const StoredPngCheck* checked) {
  // The min keeps an empty head from wrapping below zero; the test that follows then refuses it
  // for lacking a newline.
  const std::string_view header_text = head.substr(0, head.size() - std::min<std::size_t>(head.size(), 1));
  if (!head.ends_with('\n') || header_text.size() > contract::kHeaderLimit ||
      header_text.find('\n') != std::string_view::npos) {
    return std::unexpected("no header line within 2048 bytes");
  }
  // With exceptions off, malformed text yields a discarded value, which the is_object test below
  // turns into a refusal.
  const Json header = Json::parse(header_text, nullptr, /*allow_exceptions=*/false);
  static constexpr std::array<std::string_view, 5> kHeader = {field::kVersion, field::kSourceHash, field::kPhysical,
                                                              field::kGeometry, field::kPngBytes};
  if (!header.is_object()) return std::unexpected("the header is not a JSON object");
  if (!has_exactly(header, kHeader)) return std::unexpected("the header's members are not the contract's");
  if (!contract::json::is_compact_form(header, header_text)) {
    return std::unexpected("the header is not in its compact form");
  }
  // An empty optional compares unequal to a number, so a version of the wrong type is refused here
  // too. The page and png_bytes comparisons work the same way.
  if (unsigned_member(header, field::kVersion) != contract::kHeaderVersion) {
    return std::unexpected("the header is not of version 1");
  }
  const Json& hash = header[std::string(field::kSourceHash)];
  // The type is tested first because get_ref throws on anything but a string.
  if (!hash.is_string() || hash.get_ref<const std::string&>() != source_hash) {
    return std::unexpected("the header's source_hash is not the document's digest");
  }
  if (unsigned_member(header, field::kPhysical) != page) return std::unexpected("the header is for another page");
  const auto geometry = read_geometry(header[std::string(field::kGeometry)], scale);
  if (!geometry.has_value()) return std::unexpected(geometry.error());
  // Widened before multiplying: two 32-bit sides can exceed 32 bits, while sides of at most 2 ×
  // 10^9 cannot overflow 64.
  const std::uint64_t pixel_count = std::uint64_t{geometry->pixel_width} * geometry->pixel_height;
  if (pixel_count > contract::kPixelLimit) return std::unexpected("the page is over the pixel limit");
  // The length is computed from the verified pixel size; both the header's figure and the bytes
  // received must equal it, so neither vouches for the other.
  const std::uint64_t expected_png = contract::png_bytes(geometry->pixel_width, geometry->pixel_height);
  if (unsigned_member(header, field::kPngBytes) != expected_png) {
    return std::unexpected("png_bytes is not the encoder's length for the pixel size (" +
                           std::to_string(expected_png) + ")");
  }
  if (png.size() != expected_png) {
    return std::unexpected("png_bytes is not the number of bytes after the header (" + std::to_string(png.size()) +
                           ")");
  }
  if (const auto breach = png_breach(png, *geometry, checked); breach.has_value()) return std::unexpected(*breach);
  return CheckedAnswer{header_text, png, *geometry};
}

// Gives nothing when there is no newline within the limit, no readable length, or one above
// kLongestAnswer, so a header cannot announce an arbitrarily large body. A 300-byte header gives a
// head of 301, newline included.
std::optional<BodySplit> page_answer_split(std::string_view output) {
  const std::size_t newline = output.substr(0, contract::kHeaderLimit + 1).find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  const auto png = declared_png_bytes(output.substr(0, newline));
  if (!png.has_value() || *png > contract::kLongestAnswer) return std::nullopt;
  return BodySplit{.head = newline + 1, .body = *png};
}

// Searches the text instead of parsing it, taking the first match. Digits must follow the colon
// directly, as in the compact form: "png_bytes":1057} gives 1057, stopping at the brace.
std::optional<std::size_t> declared_png_bytes(std::string_view header) {
  constexpr std::string_view kKey = "\"png_bytes\":";
  const std::size_t at = header.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = header.substr(at + kKey.size());
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Covers a value that is missing, negative or preceded by a space, as well as one too large for
  // size_t.
  if (error != std::errc() || end == digits.data()) return std::nullopt;
  return value;
}

}  // namespace quillmark::client
