/*
 * Turns the pdf-worker's output into Facts, or into a text saying which rule it broke; the first
 * breach ends the reading and no partial result is returned. read_facts_line checks the framing,
 * then the header members, then hands each element of pages to read_page, which takes its geometry
 * or passes it to read_page_refusal. Members are matched by position as well as by name, and their
 * number is checked, so a reordered or additional member is refused. No state is kept between
 * calls.
 */
#include "facts_line.hpp"

#include "answer_check.hpp"
#include "quillmark/contract/engine_worker_contract.hpp"

namespace quillmark::client {
namespace {

namespace field = contract::facts_field;
using contract::json::Json;
using contract::json::keys_of;
using contract::json::unsigned_member;

// `physical` is the page number this element's position calls for, not one taken from the element.
std::expected<PageFact, std::string> read_page(const Json& element, std::uint32_t physical,
                                               std::optional<std::uint32_t> page_count,
                                               const contract::PixelScale& scale) {
  if (!element.is_object()) return std::unexpected("a page element is not an object");
  const auto keys = keys_of(element);
  if (keys.empty() || keys[0] != field::kPhysical) return std::unexpected("a page element does not begin with physical");
  // An empty result from unsigned_member compares unequal to any number, so it is refused here
  // too.
  if (unsigned_member(element, field::kPhysical) != physical) {
    return std::unexpected("the pages are not the ones asked about, in order");
  }
  PageFact fact{.physical = physical};
  // Geometry followed by another member fails this test, and read_page_refusal does not know
  // geometry as a second member, so the element ends in the last branch.
  if (keys.size() == 2 && keys[1] == field::kGeometry) {
    auto geometry = read_geometry(element[std::string(field::kGeometry)], scale);
    if (!geometry.has_value()) return std::unexpected("page " + std::to_string(physical) + ": " + geometry.error());
    fact.geometry = *geometry;
  } else if (auto refusal = read_page_refusal(element, RefusalSource::PdfWorker); refusal.has_value()) {
    // The outer optional said that the element is a refusal; the expected inside says whether it
    // is well formed.
    if (!refusal->has_value()) return std::unexpected(refusal->error());
    fact.refusal = **refusal;
  } else {
    return std::unexpected("a page element without exactly one of geometry, refusal and out_of_range");
  }
  // A page is past the end exactly when the count says so.
  if (fact.refusal.out_of_range != (page_count.has_value() && physical > *page_count)) {
    // Both directions are refused: with a count of 10, page 11 carrying geometry, and page 10
    // marked out_of_range.
    return std::unexpected("out_of_range disagrees with the page count");
  }
  return fact;
}

// Needs `keys` to be the keys of `object`, at least two of them, with refusal second.
std::expected<PageRefusal, std::string> read_refusal_text(const Json& object, const std::vector<std::string>& keys,
                                                          RefusalSource source) {
  const auto text = contract::json::string_member(object, field::kRefusal);
  const auto refusal = text.has_value() ? contract::refusal_from_text(*text) : std::nullopt;
  // The pdf-worker names the checks and the PDFium calls, never what only
  // rendering meets.
  if (!refusal.has_value() || (source == RefusalSource::PdfWorker && *refusal > contract::Refusal::BoxReadFailed)) {
    // The comparison relies on the order of contract::Refusal: values above BoxReadFailed are
    // accepted from an engine only, so moving an enumerator changes what the pdf-worker may say.
    return std::unexpected("a refusal the worker does not name");
  }
  PageRefusal result{.refusal = *refusal};
  if (*refusal != contract::Refusal::PixelLimit) {
    if (keys.size() != 2) return std::unexpected("a refusal with members it should not have");
    return result;
  }
  if (keys.size() != 4 || keys[2] != field::kPixelWidth || keys[3] != field::kPixelHeight) {
    return std::unexpected("a pixel-limit refusal without its pixel size");
  }
  const auto width = unsigned_member(object, field::kPixelWidth);
  const auto height = unsigned_member(object, field::kPixelHeight);
  // Both sides are bounded before they are multiplied: the largest product, (2^32 - 1)^2, still
  // fits in 64 bits, and the casts below lose nothing. A product equal to the limit is refused,
  // since only a page over it has this refusal.
  if (!width || !height || *width == 0 || *height == 0 || *width > UINT32_MAX || *height > UINT32_MAX ||
      *width * *height <= contract::kPixelLimit) {
    return std::unexpected("a pixel-limit refusal whose pixel size is within the limit");
  }
  result.pixel_width = static_cast<std::uint32_t>(*width);
  result.pixel_height = static_cast<std::uint32_t>(*height);
  return result;
}

}  // namespace

// Three outcomes: nothing when the second member fits no known form, an error when it fits one but
// its content is wrong, else the refusal. The first member's name and value are left to the
// caller.
std::optional<std::expected<PageRefusal, std::string>> read_page_refusal(const Json& object, RefusalSource source) {
  const auto keys = keys_of(object);
  if (keys.size() < 2) return std::nullopt;
  // Additional members yield nothing rather than an error, so the caller words that failure. On
  // success exactly one of the two flags is set.
  const auto flag = [&](std::string_view name) -> std::optional<std::expected<PageRefusal, std::string>> {
    if (keys.size() != 2) return std::nullopt;
    if (object[std::string(name)] != true) return std::unexpected(std::string(name) + " is not true");
    return PageRefusal{.out_of_range = name == field::kOutOfRange, .unnamed_failure = name != field::kOutOfRange};
  };
  if (keys[1] == field::kOutOfRange) return flag(field::kOutOfRange);
  // From the pdf-worker this member falls through to the final nullopt, as an unknown one would.
  if (keys[1] == contract::frame_field::kUnnamedFailure && source == RefusalSource::Engine) {
    return flag(contract::frame_field::kUnnamedFailure);
  }
  if (keys[1] == field::kRefusal) return read_refusal_text(object, keys, source);
  return std::nullopt;
}

std::expected<Facts, std::string> read_facts_line(std::string_view output, std::string_view source_hash,
                                                  std::optional<AskedPages> asked,
                                                  const contract::PixelScale& scale) {
  // Widened before the subtraction so that adding 1 cannot wrap at 32 bits; pages 3 to 7 give 5. A
  // reversed range does wrap, but the next check refuses it before the count is used.
  const std::uint64_t count_asked = asked.has_value() ? std::uint64_t{asked->last} - asked->first + 1 : 0;
  if (asked.has_value() && (asked->first == 0 || asked->last < asked->first ||
                            count_asked > contract::kLongestPageRange)) {
    return std::unexpected("the pages asked about are not a range the pdf-worker takes");
  }
  if (output.empty()) return std::unexpected("the output is empty");
  // The bound grows with the number of pages asked about and is applied before parsing; the 1 is
  // for the newline.
  if (output.size() > contract::longest_facts_line(count_asked) + 1) return std::unexpected("the line is too long");
  // The first newline must also be the last byte, so a second line is refused. back() needs the
  // empty check above.
  if (output.back() != '\n' || output.find('\n') != output.size() - 1) {
    return std::unexpected("the output is not one line ending in a newline");
  }
  const auto parsed = contract::json::compact_object(output.substr(0, output.size() - 1), "the line");
  if (!parsed.has_value()) return std::unexpected(parsed.error());
  const Json& line = *parsed;
  const auto keys = keys_of(line);
  if (keys.size() < 3 || keys[0] != field::kVersion || keys[1] != field::kSourceHash) {
    return std::unexpected("the line does not begin with version and source_hash");
  }
  if (unsigned_member(line, field::kVersion) != contract::kFactsVersion) {
    return std::unexpected("the line is not of version 1");
  }
  if (contract::json::string_member(line, field::kSourceHash) != source_hash) {
    return std::unexpected("the line's source_hash is not the document's digest");
  }
  Facts facts;
  // Accepted even when pages were asked about: a document that did not open has none to report,
  // and page_count stays unset.
  if (keys[2] == field::kOpenError) {
    if (keys.size() != 3) return std::unexpected("a document that did not open with members after open_error");
    const auto text = contract::json::string_member(line, field::kOpenError);
    facts.open_error = text.has_value() ? contract::open_error_from_text(*text) : std::nullopt;
    if (!facts.open_error.has_value()) return std::unexpected("an open_error the contract does not list");
    return facts;
  }
  if (keys[2] != field::kPageCount) return std::unexpected("neither page_count nor open_error");
  // A count of 0 passes; each page asked about must then be out_of_range.
  const auto count = unsigned_member(line, field::kPageCount);
  if (!count.has_value() || *count > UINT32_MAX) return std::unexpected("page_count is not a 32-bit count");
  facts.page_count = static_cast<std::uint32_t>(*count);
  if (!asked.has_value()) {
    if (keys.size() != 3) return std::unexpected("members after page_count, though no page was asked about");
    return facts;
  }
  if (keys.size() != 4 || keys[3] != field::kPages) return std::unexpected("no pages, though pages were asked about");
  const Json& pages = line[std::string(field::kPages)];
  if (!pages.is_array() || pages.size() != count_asked) {
    return std::unexpected("pages does not hold one element per page asked about");
  }
  facts.pages.reserve(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // The sum never exceeds asked->last, because the array's size was matched to the range, so the
    // cast is exact. With first 3, element 2 must be page 5.
    auto fact = read_page(pages[i], static_cast<std::uint32_t>(asked->first + i), facts.page_count, scale);
    if (!fact.has_value()) return std::unexpected(fact.error());
    facts.pages.push_back(*fact);
  }
  return facts;
}

}  // namespace quillmark::client
