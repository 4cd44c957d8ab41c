// How many pages a document has, as qpdf counts them. The parent does not
// parse the PDF itself: qpdf runs as a child of its own, with the workers'
// limits and a time limit, so a hostile file costs at most that.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "child_limits.hpp"

namespace quillmark::render {

// "qpdf --show-npages <pdf>", with `qpdf` the program's path. The error says
// why no count came.
[[nodiscard]] std::expected<std::uint32_t, std::string> count_pages(const std::string& qpdf, const std::string& pdf,
                                                                    std::chrono::milliseconds time_limit,
                                                                    const ChildLimits& limits);

// The count in what qpdf printed: digits and a newline, nothing else.
[[nodiscard]] std::optional<std::uint32_t> parse_page_count(std::string_view text);

}  // namespace quillmark::render
