// A rendered page's pixels and image files, shared by the C++ API and the C
// face (which keeps what it makes for the life of the page).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "quillmark/client/client.hpp"
#include "quillmark/encode/encode.hpp"

namespace quillmark::client::detail {

// The rows of `pixels`, borrowed.
[[nodiscard]] encode::RgbRows rows_of(const PagePixels& pixels) noexcept;

// `page`'s image in `encoding`, made from `rows` (its pixels). Not for
// WorkerPng, whose bytes are the page's own.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Failure> encode_rows(const encode::RgbRows& rows,
                                                                           const Encoding& encoding,
                                                                           std::uint32_t page);

// `bytes` written whole to `path`, the failure naming page, path and reason.
[[nodiscard]] std::expected<void, Failure> save_bytes(std::span<const std::uint8_t> bytes, const std::string& path,
                                                      std::uint32_t page);

// InvalidArgument for an encoding outside its ranges, before any work.
[[nodiscard]] std::expected<void, Failure> check_encoding(const Encoding& encoding, std::uint32_t page);

}  // namespace quillmark::client::detail
