// Reading the engine worker's frames as they arrive: a pure function over the
// bytes not yet taken, which tells whether the next frame is whole, and if so
// what it says, checked as the contract wants before it counts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "answer_check.hpp"
#include "facts_line.hpp"
#include "quillmark/contract/pdf_worker_contract.hpp"

namespace quillmark::client {

struct EngineFrame {
  enum class Kind : std::uint8_t { Incomplete, PageAnswer, PageFailure, Closing };
  Kind kind = Kind::Incomplete;
  std::size_t length = 0;  // bytes of the frame, when whole

  CheckedAnswer answer;  // PageAnswer: views into the bytes read
  PageRefusal refusal;   // PageFailure

  std::uint64_t frames = 0;  // Closing: the frames before it
  std::uint32_t page_count = 0;
};

// The next frame of `buffered` (what the worker wrote that was not taken
// yet), which must be for `page` of the document whose digest text is
// `source_hash`, drawn at `scale`, or the closing line. Incomplete while the
// frame is not whole and still within its bound; the error says how it broke
// the contract. With a `body` (a page answer's PNG, read apart), `buffered`
// is that answer's header line alone, with its newline, and `checked` what
// was checked of the body as it came, if anything.
[[nodiscard]] std::expected<EngineFrame, std::string> read_engine_frame(std::string_view buffered,
                                                                        std::string_view source_hash,
                                                                        std::uint32_t page,
                                                                        const contract::PixelScale& scale = {},
                                                                        std::string_view body = {},
                                                                        const StoredPngCheck* checked = nullptr);

}  // namespace quillmark::client
