// Worker output the checks accept, for tests that play workers without
// running them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/png/png_encoder.hpp"

namespace quillmark::client::scripted {

// The page answer for a 2 × 1 page `page` of the document `hash`, its PNG the encoder's own.
inline std::string page_answer(const std::string& hash, std::uint32_t page) {
  const std::size_t total = contract::png_bytes(2, 1);
  const std::vector<std::uint8_t> white(8, 0xFF);
  const auto encoded = encode_png(2, 1, white);
  const std::string png(encoded->begin(), encoded->end());
  return R"({"version":1,"source_hash":")" + hash + R"(","physical":)" + std::to_string(page) +
         R"(,"geometry":{"media_width":1500,"media_height":750,"crop":{"x":0,"y":0,"width":1500,"height":750},"rotation_degrees":0,"pixel_width":2,"pixel_height":1},"png_bytes":)" +
         std::to_string(total) + "}\n" + png;
}

}  // namespace quillmark::client::scripted
