/*
 * Builds a page's header as compact JSON and writes the page's output: the header, a newline, then
 * the PNG. The geometry has a writer of its own that `describe` shares, so both outputs spell it
 * alike. The caller encodes the header beforehand, with the PNG's length in it.
 */
#include "quillmark/job/page_header.hpp"

#include "quillmark/contract/page_worker_contract.hpp"

namespace quillmark {

// Needs an object already open in `json`, adds one member to it and closes just the two objects it
// opens itself.
void write_geometry_member(CompactJson& json, const PageGeometry& geometry) {
  namespace field = contract::field;
  json.object(field::kGeometry);
  json.number(field::kMediaWidth, geometry.media_width);
  json.number(field::kMediaHeight, geometry.media_height);
  json.object(field::kCrop);
  json.number(field::kCropX, geometry.crop.x);
  json.number(field::kCropY, geometry.crop.y);
  json.number(field::kCropWidth, geometry.crop.width);
  json.number(field::kCropHeight, geometry.crop.height);
  json.close();
  json.number(field::kRotationDegrees, geometry.rotation_degrees);
  json.number(field::kPixelWidth, geometry.pixel_width);
  json.number(field::kPixelHeight, geometry.pixel_height);
  json.close();
}

// Returns the header without its newline, which write_page_output adds.
Bytes encode_header(const PageHeader& header) {
  namespace field = contract::field;
  Bytes bytes;
  bytes.reserve(256);
  CompactJson json(bytes);
  json.open();
  json.number(field::kVersion, header.version);
  json.string(field::kSourceHash, header.source_hash);
  json.number(field::kPhysical, header.physical);
  write_geometry_member(json, header.geometry);
  json.number(field::kPngBytes, header.png_bytes);
  json.close();
  return bytes;
}

std::expected<void, JobError> write_page_output(ByteWriter& output, std::span<const std::uint8_t> header,
                                                const RgbaRows& image) {
  // This check and the next come before the first write, so a refusal by either leaves the output
  // untouched. The newline is not counted in the limit.
  if (header.size() > contract::kHeaderLimit) return std::unexpected(JobMessage::HeaderTooLarge);
  if (auto length = png_length(image); !length.has_value()) return std::unexpected(std::move(length.error()));
  // Header and newline in one write.
  Bytes line(header.begin(), header.end());
  line.push_back(0x0A);
  if (auto wrote = write_all(output, line); !wrote.has_value()) return std::unexpected(std::move(wrote.error()));
  if (auto wrote = write_png(output, image); !wrote.has_value()) return std::unexpected(std::move(wrote.error()));
  // A write that fails only on flushing must still fail the job.
  if (auto flushed = output.flush(); !flushed.has_value()) return std::unexpected(std::move(flushed.error()));
  return {};
}

}  // namespace quillmark
