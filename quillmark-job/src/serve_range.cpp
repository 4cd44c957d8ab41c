#include "quillmark/job/serve_range.hpp"

#include <utility>

#include "quillmark/contract/engine_worker_contract.hpp"
#include "quillmark/core/failure.hpp"
#include "quillmark/job/compact_json.hpp"
#include "quillmark/job/page_answer.hpp"
#include "quillmark/job/page_header.hpp"
#include "quillmark/job/prepared_job.hpp"
#include "quillmark/pdfium/pdfium_document.hpp"

namespace quillmark {
namespace {

namespace field = contract::frame_field;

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

  std::uint64_t frames = 0;
  bool document_used = false;
  for (std::uint64_t number = pages.first; number <= pages.last; ++number, ++frames) {
    const auto page = static_cast<std::uint32_t>(number);
    // Each frame must be the page worker's answer, whatever came before it,
    // so each page is drawn from the document opened anew: PDFium keeps
    // glyphs, fonts and images per document, and reuses a glyph drawn at a
    // nearly equal scale. After a page that took fonts from the system,
    // PDFium itself starts again, as in a new worker. A page past the end is
    // refused without PDFium.
    if (number <= static_cast<std::uint64_t>(page_count)) {
      if (document_used) {
        Bytes source = std::move(*document).close_keeping_source();
        if (system_fonts_consulted()) restart_pdfium(instance);
        document = open_document(instance, std::move(source), password.c_str());
        if (!document.has_value()) return std::unexpected(std::move(document.error()));
      }
      document_used = true;
    }
    // The page worker's steps for one page; the answer, with its bitmap and
    // page, is released at the end of each turn.
    auto planned = plan_page(instance, *document, page, options.scale);
    if (!planned.has_value()) {
      if (auto wrote = write_failure_frame(*held_output, page, planned.error()); !wrote.has_value()) return wrote;
      continue;
    }
    auto answer = render_page_answer(instance, std::move(*planned), page, source_hash);
    if (!answer.has_value()) {
      if (auto wrote = write_failure_frame(*held_output, page, answer.error()); !wrote.has_value()) return wrote;
      continue;
    }
    if (auto wrote = write_page_output(*held_output, answer->header, answer->image); !wrote.has_value()) return wrote;
  }
  return write_closing_line(*held_output, frames, page_count);
}

}  // namespace quillmark
