// The command line of quillmark-render.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "quillmark/client/client.hpp"
#include "quillmark/contract/page_range.hpp"

namespace quillmark::render {

// The client's default: 2 GiB, or none in the sanitizer build.
[[nodiscard]] std::optional<std::uint64_t> default_memory_limit();

struct RenderOptions {
  std::string pdf;                  // empty: the bundled sample
  std::optional<contract::PageSpan> pages;  // none: every page
  std::string out_dir = "out";
  std::optional<unsigned> jobs;     // none: one per core
  unsigned timeout_seconds = 120;   // a worker still running then is killed
  // Address space each worker may take; none: no limit.
  std::optional<std::uint64_t> memory_limit = default_memory_limit();
  std::string pdfium;               // empty: the provisioned library
  std::string digest;               // empty: read from "<pdfium>.blake3"
  std::string worker;               // empty: the worker of the same build tree
  std::string pdf_worker;           // empty: the pdf-worker of the same build tree
  bool process_per_page = false;    // a page worker for every page, not engine workers for ranges
  std::uint32_t dpi = 0;            // pixels per inch; 0: 96
  std::uint32_t fit_width = 0;      // with fit_height, a box each page is fitted into instead
  std::uint32_t fit_height = 0;
  std::string password_file;        // its first line is the document's password
  bool help = false;
  client::Encoding image;           // --format, --quality, --gray, --lossless
  bool image_format_given = false;  // --format was given
};

// `args` without the program name. The error is a one-line message.
[[nodiscard]] std::expected<RenderOptions, std::string> parse_options(std::span<const char* const> args);

// "N" or "A-B" with 1 <= A <= B <= 4294967295, each number as the workers
// take it (contract::page_number).
[[nodiscard]] std::optional<contract::PageSpan> parse_page_range(std::string_view text);

// "512M", "2G" (binary units) or "none"; at least 1 MiB.
[[nodiscard]] std::optional<std::optional<std::uint64_t>> parse_memory_limit(std::string_view text);

extern const char* const kUsage;

}  // namespace quillmark::render
