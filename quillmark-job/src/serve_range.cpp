#include "quillmark/job/serve_range.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "quillmark/contract/engine_worker_contract.hpp"
#include "quillmark/core/failure.hpp"
#include "quillmark/job/compact_json.hpp"
#include "quillmark/job/glyph_history.hpp"
#include "quillmark/job/heap_in_use.hpp"
#include "quillmark/job/page_answer.hpp"
#include "quillmark/job/page_header.hpp"
#include "quillmark/job/prepared_job.hpp"
#include "quillmark/pdfium/pdfium_document.hpp"

namespace quillmark {
namespace {

namespace field = contract::frame_field;

// What an open document may add to the heap before the engine opens it anew.
constexpr std::uint64_t kKeptByDocument = 256ull << 20;

std::expected<void, JobError> write_line(ByteWriter& output, Bytes& line) {
  line.push_back('\n');
  if (auto wrote = write_all(output, line); !wrote.has_value()) return std::unexpected(std::move(wrote.error()));
  if (auto flushed = output.flush(); !flushed.has_value()) return std::unexpected(std::move(flushed.error()));
  return {};
}

std::expected<void, JobError> write_failure_frame(ByteWriter& output, std::uint32_t page,
                                                  const PageFailure& failure) {
  Bytes line;
  line.reserve(contract::kLongestFailureFrame + 1);
  CompactJson json(line);
  json.open();
  json.number(field::kFailed, page);
  if (failure.out_of_range) {
    json.boolean(field::kOutOfRange, true);
  } else if (failure.refusal.has_value()) {
    json.string(field::kRefusal, contract::refusal_text(*failure.refusal));
    if (*failure.refusal == contract::Refusal::PixelLimit) {
      json.number(field::kPixelWidth, failure.pixel_width);
      json.number(field::kPixelHeight, failure.pixel_height);
    }
  } else {
    json.boolean(field::kUnnamedFailure, true);
  }
  json.close();
  if (line.size() > contract::kLongestFailureFrame) internal_failure("failure frame above its bound");
  return write_line(output, line);
}

std::expected<void, JobError> write_closing_line(ByteWriter& output, std::uint64_t frames, int page_count) {
  Bytes line;
  CompactJson json(line);
  json.open();
  json.number(field::kFrames, frames);
  json.number(field::kPageCount, page_count);
  json.close();
  return write_line(output, line);
}

}  // namespace

std::expected<void, JobError> serve_range(const std::string& library_path, const std::string& expected_digest,
                                          PageRange pages, std::unique_ptr<ByteReader> input,
                                          std::unique_ptr<ByteWriter> output,
                                          const std::optional<ConfinementPlan>& confinement,
                                          const RenderOptions& options) {
  std::unique_ptr<ByteReader> held_input = std::move(input);
  std::unique_ptr<ByteWriter> held_output = std::move(output);
  if (pages.first == 0) return std::unexpected(JobMessage::ZeroPage);
  auto prepared = prepare_job(library_path, expected_digest, held_input, confinement, options.password_on_stdin);
  if (!prepared.has_value()) return std::unexpected(std::move(prepared.error()));
  const PdfiumInstance& instance = prepared->instance;
  const std::string& source_hash = prepared->intake.source_hash;
  const Secret& password = prepared->intake.password;

  if (system_fonts_consulted()) restart_pdfium(instance);
  auto document = open_document(instance, std::move(prepared->intake.source), password.c_str());
  if (!document.has_value()) return std::unexpected(std::move(document.error()));
  const int page_count = instance.api().FPDF_GetPageCount(document->handle());
  if (page_count < 0) internal_failure("PDFium gave a negative page count");

  // Each frame must be the page worker's answer, whatever came before it.
  // The document stays open from page to page, with the fonts and glyphs
  // PDFium keeps for it, unless the next page could come out otherwise than
  // in a worker of its own: a glyph scale near one drawn before, or a font
  // from the system that an earlier page's font object took. Such a page is
  // drawn from the document opened anew, in a PDFium started again if the
  // system's fonts were asked for.
  GlyphHistory history;
  std::vector<GlyphScale> scales;
  PixelRoom room;  // every page's bitmap, drawn over from page to page
  // What the open document keeps (every page's own fonts, say) is bounded:
  // past it the next page starts afresh, which never changes an answer. The
  // room is the range's, not the document's.
  const auto document_heap = [&room] {
    const std::uint64_t heap = heap_in_use();
    return heap - std::min<std::uint64_t>(heap, room.size());
  };
  std::uint64_t heap_at_opening = document_heap();
  const auto start_afresh = [&]() -> std::expected<void, JobError> {
    Bytes source = std::move(*document).close_keeping_source();
    if (system_fonts_consulted()) restart_pdfium(instance);
    document = open_document(instance, std::move(source), password.c_str());
    if (!document.has_value()) return std::unexpected(std::move(document.error()));
    history = GlyphHistory();
    heap_at_opening = document_heap();
    return {};
  };
  // The page worker's steps for one page, with the answer's bitmap and page
  // released at the end of each turn; none when `checked` and the page could
  // differ from its fresh answer, found before it is drawn where it can be.
  // A page past the end is refused without PDFium.
  const auto draw = [&](std::uint32_t page,
                        bool checked) -> std::optional<std::expected<PageAnswer, PageFailure>> {
    const std::uint64_t requests = system_font_requests();
    const std::uint64_t given_again = system_fonts_given_again();
    auto planned = plan_page(instance, *document, page, options.scale);
    if (!planned.has_value()) return std::unexpected(std::move(planned.error()));
    scales.clear();
    const RenderScale scale = render_scale(planned->page.get(), static_cast<std::int32_t>(planned->geometry.pixel_width),
                                           static_cast<std::int32_t>(planned->geometry.pixel_height));
    const bool surveyed = glyph_scales(planned->page.get(), instance.api().FPDFPage_GetRotation(planned->page.get()),
                                       scale, scales);
    const bool earlier_system_fonts = history.took_system_fonts();
    if (checked && !history.empty() &&
        (!surveyed || history.could_differ(scales) ||
         (earlier_system_fonts && system_fonts_given_again() != given_again))) {
      return std::nullopt;
    }
    if (surveyed) {
      history.add(scales);
    } else {
      history.add_unknown();
    }
    auto answer = render_page_answer(instance, std::move(*planned), page, source_hash, room);
    if (system_font_requests() != requests) {
      // A system font given again while the page was drawn, after an
      // earlier page took it: known only now, and the page is drawn again.
      if (checked && earlier_system_fonts && system_fonts_given_again() != given_again) return std::nullopt;
      history.add_system_fonts();
    }
    return answer;
  };

  std::uint64_t frames = 0;
  for (std::uint64_t number = pages.first; number <= pages.last; number += pages.every, ++frames) {
    const auto page = static_cast<std::uint32_t>(number);
    const bool kept_too_much = document_heap() > heap_at_opening + kKeptByDocument;
    auto answer = kept_too_much ? std::nullopt : draw(page, true);
    if (!answer.has_value()) {
      if (auto fresh = start_afresh(); !fresh.has_value()) return fresh;
      answer = draw(page, false);
    }
    if (!answer->has_value()) {
      if (auto wrote = write_failure_frame(*held_output, page, answer->error()); !wrote.has_value()) return wrote;
      continue;
    }
    if (auto wrote = write_page_output(*held_output, (*answer)->header, (*answer)->image); !wrote.has_value()) {
      return wrote;
    }
  }
  return write_closing_line(*held_output, frames, page_count);
}

}  // namespace quillmark
