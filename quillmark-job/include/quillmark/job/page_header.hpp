// The header line ahead of the PNG, its compact JSON bytes, and the framing
// of a job's answer on standard output: header, one 0x0A, PNG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "quillmark/core/io.hpp"
#include "quillmark/job/compact_json.hpp"
#include "quillmark/job/job_error.hpp"
#include "quillmark/job/page_geometry.hpp"
#include "quillmark/png/png_encoder.hpp"

namespace quillmark {

// Field order is member order in the JSON.
struct PageHeader {
  std::uint32_t version = 1;
  std::string source_hash;      // digest text of the source document
  std::uint32_t physical = 0;   // the page number as requested, 1-based
  PageGeometry geometry;        // validated
  std::uint64_t png_bytes = 0;  // length of the PNG after the newline
};

// The member "geometry":{...} as the header carries it; the pdf-worker's
// facts line carries the same bytes.
void write_geometry_member(CompactJson& json, const PageGeometry& geometry);

// Compact JSON (no white space anywhere), members in declaration order.
[[nodiscard]] Bytes encode_header(const PageHeader& header);

// Writes header, 0x0A and the PNG of `image`, encoded as it goes out, then
// flushes. A header above the contract's limit, or an image the encoder
// refuses, fails before anything is written; after that, the first failed
// write or flush ends it, leaving what was written.
[[nodiscard]] std::expected<void, JobError> write_page_output(ByteWriter& output,
                                                              std::span<const std::uint8_t> header,
                                                              const RgbaRows& image);

}  // namespace quillmark
