// What a worker's answer must be before any of it reaches the caller: the
// page answer of the page worker, and the geometry object it shares with the
// pdf-worker's facts line. Pure functions over bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "child_loop.hpp"
#include "quillmark/client/client.hpp"
#include "quillmark/contract/render_options.hpp"
#include "stored_png_check.hpp"

namespace quillmark::client {

struct CheckedAnswer {
  std::string_view header;  // the JSON line, without its newline
  std::string_view png;
  Geometry geometry;
};

// Splits and checks the standard output of a page worker that exited with
// status 0 for `page` of the document whose digest text is `source_hash`,
// drawn at `scale` (an engine's frame at another resolution):
// a header line of at most 2048 bytes with exactly the contract's members,
// in its order and of its types, for this document and page, a consistent
// geometry within the pixel limit, png_bytes the encoder's exact length for
// that pixel size and the number of bytes that follow, and a PNG made of
// IHDR (8-bit RGB, the header's size), one IDAT and IEND. The error says
// what was wrong.
[[nodiscard]] std::expected<CheckedAnswer, std::string> check_page_answer(std::string_view output,
                                                                          std::string_view source_hash,
                                                                          std::uint32_t page,
                                                                          const contract::PixelScale& scale = {});

// The same checks over an answer whose head (the header line and its
// newline) and PNG were read apart; the PNG's long part already done, as it
// came, when `checked` is given.
[[nodiscard]] std::expected<CheckedAnswer, std::string> check_page_answer_parts(
    std::string_view head, std::string_view png, std::string_view source_hash, std::uint32_t page,
    const contract::PixelScale& scale = {}, const StoredPngCheck* checked = nullptr);

// The geometry object of a header or facts line: exactly its members in the
// contract's order, integers of the right sign, the crop inside the media,
// a known rotation and the pixel size the crop gives at `scale`. Unlike the
// answer, it may be over the pixel limit.
[[nodiscard]] std::expected<Geometry, std::string> read_geometry(const nlohmann::ordered_json& object,
                                                                 const contract::PixelScale& scale = {});

// The png_bytes a header line declares, read without parsing the JSON; only
// a hint for how much room the answer needs.
[[nodiscard]] std::optional<std::size_t> declared_png_bytes(std::string_view header);

// How the page answer whose start is `output` divides, once its header line
// is in: the line with its newline, then the PNG's declared length. A hint
// for where to read the PNG, checked by nothing.
[[nodiscard]] std::optional<BodySplit> page_answer_split(std::string_view output);

}  // namespace quillmark::client
