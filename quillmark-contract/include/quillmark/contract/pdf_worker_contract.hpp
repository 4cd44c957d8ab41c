// What quillmark-pdf-worker promises its parent: the facts line it writes on
// standard output with status 0, its members and its bounds. The limits and
// exit statuses are the page worker's (page_worker_contract.hpp).
//
//   quillmark-pdf-worker <pdfium library> <its BLAKE3 digest> [page | first-last] [option...]
//
// The options are those of render_options.hpp; the geometry objects and the
// pixel-limit refusals follow the scale they ask for.
//
// Without a page:  {"version":1,"source_hash":"…","page_count":N}
// Not opened:      {"version":1,"source_hash":"…","open_error":"password"}
// With pages:      {"version":1,"source_hash":"…","page_count":N,"pages":[…]}
// where each element of "pages" is, in the order asked for, one of
//   {"physical":P,"geometry":{…the page worker's geometry object…}}
//   {"physical":P,"refusal":"pixel limit","pixel_width":W,"pixel_height":H}
//   {"physical":P,"refusal":"<another refusal>"}
//   {"physical":P,"out_of_range":true}
// A document that does not open has no "page_count" and no "pages".
// The line is compact JSON followed by one "\n", and nothing else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quillmark/contract/page_worker_contract.hpp"

namespace quillmark::contract {

inline constexpr std::uint32_t kFactsVersion = 1;

// Most pages one run may ask about; a wider range is an unusable command line.
inline constexpr std::uint64_t kLongestPageRange = 100'000;

// Member names of the facts line and of its page objects, in written order.
namespace facts_field {
inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kSourceHash = "source_hash";
inline constexpr std::string_view kPageCount = "page_count";
inline constexpr std::string_view kOpenError = "open_error";
inline constexpr std::string_view kPages = "pages";
inline constexpr std::string_view kPhysical = "physical";
inline constexpr std::string_view kGeometry = "geometry";  // as in the page worker's header
inline constexpr std::string_view kRefusal = "refusal";
inline constexpr std::string_view kPixelWidth = "pixel_width";    // pixel-limit refusals only
inline constexpr std::string_view kPixelHeight = "pixel_height";  // pixel-limit refusals only
inline constexpr std::string_view kOutOfRange = "out_of_range";
}  // namespace facts_field

// Why PDFium would not open a document, from its last error.
enum class OpenError : std::uint8_t { Password, Format, File, Security, Unknown };

inline constexpr std::array<std::string_view, 5> kOpenErrorTexts = {"password", "format", "file", "security",
                                                                    "unknown"};

[[nodiscard]] constexpr std::string_view open_error_text(OpenError error) noexcept {
  return kOpenErrorTexts[static_cast<std::size_t>(error)];
}

[[nodiscard]] constexpr std::optional<OpenError> open_error_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kOpenErrorTexts.size(); ++i) {
    if (kOpenErrorTexts[i] == text) return static_cast<OpenError>(i);
  }
  return std::nullopt;
}

// PDFium's FPDF_GetLastError after a failed open: 2 file, 3 format,
// 4 password, 5 security; anything else is unknown.
[[nodiscard]] constexpr OpenError open_error_from_pdfium(unsigned long last_error) noexcept {
  switch (last_error) {
    case 2: return OpenError::File;
    case 3: return OpenError::Format;
    case 4: return OpenError::Password;
    case 5: return OpenError::Security;
    default: return OpenError::Unknown;
  }
}

// Why a page cannot become a page answer. The first five are the job's own
// checks, the next two the PDFium calls that failed before any check; the
// pdf-worker names all seven. The engine worker's failure frames use the
// same list, and add the failures only rendering can meet.
enum class Refusal : std::uint8_t {
  PixelLimit,
  UnsupportedMediaOrigin,
  InvalidPageSize,
  InvalidPoint,
  UnknownRotation,
  PageLoadFailed,
  BoxReadFailed,
  RenderFailed,     // no bitmap, or it could not be read (engine worker only)
  InvalidGeometry,  // the bitmap's size fails the checks (engine worker only)
};

inline constexpr std::array<std::string_view, 9> kRefusalTexts = {
    "pixel limit",     "unsupported media origin", "invalid page size", "invalid point",   "unknown rotation",
    "page load failed", "box read failed",         "render failed",     "invalid geometry"};

[[nodiscard]] constexpr std::string_view refusal_text(Refusal refusal) noexcept {
  return kRefusalTexts[static_cast<std::size_t>(refusal)];
}

[[nodiscard]] constexpr std::optional<Refusal> refusal_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kRefusalTexts.size(); ++i) {
    if (kRefusalTexts[i] == text) return static_cast<Refusal>(i);
  }
  return std::nullopt;
}

// What bounds the line: its head (version, digest text, count, the list's
// brackets) and, per page asked about, one element and its comma. The
// longest element is a geometry object with every field at its widest;
// 512 bytes hold it with room to spare. A parent may refuse a longer line.
inline constexpr std::uint64_t kLongestFactsHead = 256;
inline constexpr std::uint64_t kLongestFactsPage = 512;
[[nodiscard]] constexpr std::uint64_t longest_facts_line(std::uint64_t pages_asked) noexcept {
  return kLongestFactsHead + pages_asked * (kLongestFactsPage + 1);
}
inline constexpr std::uint64_t kLongestFactsLine = longest_facts_line(kLongestPageRange);

}  // namespace quillmark::contract
