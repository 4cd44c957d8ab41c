/*
 * Builds the JSON header of a rendered page and sends header, newline and PNG to a writer. The
 * header is assembled in memory by a small JSON appender that tracks commas itself, so the order
 * of calls is the order of members in the text. Writing is a separate step that takes finished
 * bytes, checks the header size first and flushes last.
 */
#include "quillmark/pages/page_output.hpp"

#include <charconv>
#include <string_view>

namespace quillmark {
namespace {

// Appends JSON text to one growing byte buffer.
class JsonOut {
 public:
  explicit JsonOut(Bytes& out) : out_(out) {}

  void raw(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }

  // `key` is one of our own member names and needs no escaping.
  void key(std::string_view key) {
    // The comma belongs to the member that follows, so the last member of an object leaves none
    // behind.
    if (needs_comma_) raw(",");
    raw("\"");
    raw(key);
    raw("\":");
    needs_comma_ = false;
  }
  void open() {
    raw("{");
    needs_comma_ = false;
  }
  void close() {
    raw("}");
    // A closed object counts as a finished value: after "crop" closes, "rotation_degrees" gets its
    // comma.
    needs_comma_ = true;
  }

  template <class Integer>
  void number(std::string_view name, Integer value) {
    key(name);
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;  // 24 characters hold every 64-bit integer
    raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    needs_comma_ = true;
  }

  void string(std::string_view name, std::string_view value) {
    key(name);
    raw("\"");
    for (const char c : value) escaped(static_cast<unsigned char>(c));
    raw("\"");
    needs_comma_ = true;
  }

  void object(std::string_view name) {
    key(name);
    open();
  }

 private:
  void escaped(unsigned char c) {
    switch (c) {
      case '"': raw("\\\""); return;
      case '\\': raw("\\\\"); return;
      case '\b': raw("\\b"); return;
      case '\t': raw("\\t"); return;
      case '\n': raw("\\n"); return;
      case '\f': raw("\\f"); return;
      case '\r': raw("\\r"); return;
      default: break;
    }
    if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      const char text[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      raw(std::string_view(text, sizeof text));
      return;
    }
    // Everything else, "/" and bytes of non-ASCII characters included, as is.
    out_.push_back(c);
  }

  Bytes& out_;
  // True once a value is complete in the current object. One flag serves nested objects too, since
  // opening clears it and closing sets it.
  bool needs_comma_ = false;
};

}  // namespace

std::expected<Bytes, JobError> encode_header(const PageWire& wire) {
  Bytes header;
  header.reserve(128);
  JsonOut json(header);
  const PageGeometry& g = wire.geometry;
  json.open();
  json.number("version", wire.version);
  json.string("source_hash", wire.source_hash);
  json.number("physical", wire.physical);
  json.object("geometry");
  json.number("media_width", g.media_width);
  json.number("media_height", g.media_height);
  json.object("crop");
  json.number("x", g.crop.x);
  json.number("y", g.crop.y);
  json.number("width", g.crop.width);
  json.number("height", g.crop.height);
  json.close();
  json.number("rotation_degrees", g.rotation_degrees);
  json.number("pixel_width", g.pixel_width);
  json.number("pixel_height", g.pixel_height);
  json.close();
  // The byte count lets a reader know how much PNG data follows the newline.
  json.number("png_bytes", wire.png_bytes);
  json.close();
  return header;
}

std::expected<void, JobError> write_page_output(ByteWriter& output, std::span<const std::uint8_t> header,
                                                std::span<const std::uint8_t> png) {
  // Tested before the first write, so an oversized header leaves the output untouched; a header of
  // exactly the limit passes.
  if (header.size() > kHeaderLimit) return std::unexpected(JobMessage::HeaderTooLarge);
  static constexpr std::uint8_t kNewline[] = {0x0A};
  // The encoder escapes line feeds inside strings, so the first raw 0x0A ends its header. A failed
  // part stops the loop, though earlier parts may already have been written.
  for (const auto part : {header, std::span<const std::uint8_t>(kNewline), png}) {
    auto wrote = write_all(output, part);
    if (!wrote.has_value()) return std::unexpected(std::move(wrote.error()));
  }
  auto flushed = output.flush();
  if (!flushed.has_value()) return std::unexpected(std::move(flushed.error()));
  return {};
}

}  // namespace quillmark
