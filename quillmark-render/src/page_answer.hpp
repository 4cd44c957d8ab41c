// What a parent must check of a worker's standard output before trusting it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillmark::render {

// The two parts of a checked answer; both are views into the output.
struct PageAnswer {
  std::string_view header;  // the JSON line without its newline
  std::string_view png;
};

// Splits the output of a worker that exited with status 0 for `page` of the
// document whose digest text is `source_hash`, and checks it: a header line of
// at most 2048 bytes holding a JSON object of version 1 for this document and
// page, then exactly `png_bytes` bytes of a PNG whose size is the header's
// pixel size. The error says what was wrong.
[[nodiscard]] std::expected<PageAnswer, std::string> check_answer(std::string_view output,
                                                                  std::string_view source_hash, std::uint32_t page);

}  // namespace quillmark::render
