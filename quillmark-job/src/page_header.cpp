#include "quillmark/job/page_header.hpp"

#include <charconv>
#include <string_view>

#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/core/json_text.hpp"

namespace quillmark {
namespace {

// Appends compact JSON members to one growing byte buffer.
class JsonOut {
 public:
  explicit JsonOut(Bytes& out) : out_(out) {}

  void open() {
    out_.push_back('{');
    needs_comma_ = false;
  }
  void close() {
    out_.push_back('}');
    needs_comma_ = true;
  }
  void object(std::string_view name) {
    key(name);
    open();
  }
  template <class Integer>
  void number(std::string_view name, Integer value) {
    key(name);
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;  // 24 characters hold every 64-bit integer
    out_.insert(out_.end(), digits, end);
    needs_comma_ = true;
  }
  void string(std::string_view name, std::string_view value) {
    key(name);
    append_json_string(out_, value);
    needs_comma_ = true;
  }

 private:
  void key(std::string_view name) {
    if (needs_comma_) out_.push_back(',');
    append_json_string(out_, name);
    out_.push_back(':');
    needs_comma_ = false;
  }

  Bytes& out_;
  bool needs_comma_ = false;
};

}  // namespace

Bytes encode_header(const PageHeader& header) {
  namespace field = contract::field;
  Bytes bytes;
  bytes.reserve(256);
  JsonOut json(bytes);
  const PageGeometry& g = header.geometry;
  json.open();
  json.number(field::kVersion, header.version);
  json.string(field::kSourceHash, header.source_hash);
  json.number(field::kPhysical, header.physical);
  json.object(field::kGeometry);
  json.number(field::kMediaWidth, g.media_width);
  json.number(field::kMediaHeight, g.media_height);
  json.object(field::kCrop);
  json.number(field::kCropX, g.crop.x);
  json.number(field::kCropY, g.crop.y);
  json.number(field::kCropWidth, g.crop.width);
  json.number(field::kCropHeight, g.crop.height);
  json.close();
  json.number(field::kRotationDegrees, g.rotation_degrees);
  json.number(field::kPixelWidth, g.pixel_width);
  json.number(field::kPixelHeight, g.pixel_height);
  json.close();
  json.number(field::kPngBytes, header.png_bytes);
  json.close();
  return bytes;
}

std::expected<void, JobError> write_page_output(ByteWriter& output, std::span<const std::uint8_t> header,
                                                const RgbaRows& image) {
  if (header.size() > contract::kHeaderLimit) return std::unexpected(JobMessage::HeaderTooLarge);
  if (auto length = png_length(image); !length.has_value()) return std::unexpected(std::move(length.error()));
  // Header and newline in one write.
  Bytes line(header.begin(), header.end());
  line.push_back(0x0A);
  if (auto wrote = write_all(output, line); !wrote.has_value()) return std::unexpected(std::move(wrote.error()));
  if (auto wrote = write_png(output, image); !wrote.has_value()) return std::unexpected(std::move(wrote.error()));
  if (auto flushed = output.flush(); !flushed.has_value()) return std::unexpected(std::move(flushed.error()));
  return {};
}

}  // namespace quillmark
