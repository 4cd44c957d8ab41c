// What quillmark-engine-worker promises its parent: the frames it writes on
// standard output, how to tell them apart, their bounds, and when a parent may
// trust one. The limits and exit statuses are the page worker's
// (page_worker_contract.hpp); the refusals are the pdf-worker's list
// (pdf_worker_contract.hpp).
//
//   quillmark-engine-worker <pdfium library> <its BLAKE3 digest> <first-last> [--every=N] [option...]
//
// --every=N (N from 1, default 1) takes every Nth page of the range from the
// first: first, first+N, first+2N, … up to last, at most kLongestPageRange
// pages. A parent that splits a range among engines gives each such a share,
// so that the pages come nearly in page order and few wait to be handed over
// in turn. The other options are those of render_options.hpp, in any order
// with it. At a scale other than 96 dpi
// a page answer differs from the page worker's only in its pixel sizes,
// png_bytes and PNG, which follow the pixel rule there.
//
// The range is parsed as the pdf-worker's ("P" alone is P-P), without its
// bound when --every is above 1. The worker reads and hashes the document
// once, confines itself once, keeps the document open from page to page
// unless the next page could then come out otherwise than in a worker of its
// own, and writes one frame per page it takes, in order, and a closing line:
//
//   page answer    the page worker's answer for that page, byte for byte:
//                  {"version":1,"source_hash":…,"physical":P,…}\n<png_bytes bytes of PNG>
//   failure frame  {"failed":P,"refusal":"<one of the refusals>"}\n
//                  {"failed":P,"refusal":"pixel limit","pixel_width":W,"pixel_height":H}\n
//                  {"failed":P,"out_of_range":true}\n
//                  {"failed":P,"unnamed_failure":true}\n   (a failure no check names)
//   closing line   {"frames":N,"page_count":C}\n
//
// Each frame begins with a line, and the line's first member says what it is:
// "version" a page answer, "failed" a failure frame, "frames" the closing
// line. N counts the frames before it (answers and failure frames); C is the
// document's page count. Nothing follows the closing line.
//
// A document PDFium cannot open, a first page of 0, a changed library or a
// source over the limit fail the job as they fail the page worker's (status 1)
// before any frame is written; a pdf-worker says why a document does not open.
//
// Trust, frame by frame: a parent reads frames while the worker runs, so the
// page worker's rule "trust standard output only with status 0" becomes:
//   - a frame counts when it is whole, within its bound below, for the next
//     page the worker takes, and passes the parent's checks of an answer (for a
//     page answer: those of the page worker's answer);
//   - a frame that counted stays valid whatever status or signal follows;
//   - without a closing line that counted, or with one whose N is not the
//     number of frames that counted, every page not yet framed failed with
//     the worker's exit status or the signal that ended it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/contract/pdf_worker_contract.hpp"

namespace quillmark::contract {

inline constexpr std::string_view kEveryOption = "--every=";

// The --every argument for a share that takes every `every`th page; none
// for every page.
[[nodiscard]] inline std::optional<std::string> every_argument(std::uint32_t every) {
  if (every <= 1) return std::nullopt;
  return std::string(kEveryOption) + std::to_string(every);
}

// Member names of the failure frame and the closing line, in written order.
namespace frame_field {
inline constexpr std::string_view kFailed = "failed";  // first member of a failure frame
inline constexpr std::string_view kRefusal = "refusal";
inline constexpr std::string_view kPixelWidth = "pixel_width";    // pixel-limit refusals only
inline constexpr std::string_view kPixelHeight = "pixel_height";  // pixel-limit refusals only
inline constexpr std::string_view kOutOfRange = "out_of_range";
inline constexpr std::string_view kUnnamedFailure = "unnamed_failure";
inline constexpr std::string_view kFrames = "frames";  // first member of the closing line
inline constexpr std::string_view kPageCount = "page_count";
}  // namespace frame_field

// The first bytes of each kind of line.
inline constexpr std::string_view kPageAnswerStart = "{\"version\":";
inline constexpr std::string_view kFailureFrameStart = "{\"failed\":";
inline constexpr std::string_view kClosingLineStart = "{\"frames\":";

// Longest lines, without their newline. A page answer's bound is the page
// worker's kLongestAnswer.
inline constexpr std::size_t kLongestFailureFrame = 128;
inline constexpr std::size_t kLongestClosingLine = 64;

}  // namespace quillmark::contract
