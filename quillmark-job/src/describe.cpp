/*
 * Answers with one line of JSON: the version, the source's hash, then either the page count with
 * the facts of the pages asked for, or why the document did not open. The job is prepared first,
 * and PDFium is given the source only after that. A document that does not open and a page that
 * cannot be planned are part of the answer, while a failed preparation or write comes back as a
 * JobError. The line grows in one buffer that is written out between pages when it gets long.
 */
#include "quillmark/job/describe.hpp"

#include <utility>

#include "quillmark/contract/pdf_worker_contract.hpp"
#include "quillmark/core/failure.hpp"
#include "quillmark/job/compact_json.hpp"
#include "quillmark/job/page_answer.hpp"
#include "quillmark/job/page_header.hpp"
#include "quillmark/job/prepared_job.hpp"
#include "quillmark/pdfium/pdfium_document.hpp"

namespace quillmark {
namespace {

namespace field = contract::facts_field;

// A long range goes out in pieces of about this size, so the line is never
// held whole.
constexpr std::size_t kWriteAbove = 64 * 1024;

// Writes one object for the page: its number, then its geometry, the out-of-range mark or a
// refusal. It runs the plan_page checks a render starts with, but draws nothing.
void write_page_facts(CompactJson& json, const PdfiumInstance& instance, const Document& document,
                      std::uint32_t page, const contract::PixelScale& scale) {
  json.open();
  json.number(field::kPhysical, page);
  const auto planned = plan_page(instance, document, page, scale);
  if (planned.has_value()) {
    write_geometry_member(json, planned->geometry);
  } else if (planned.error().out_of_range) {
    json.boolean(field::kOutOfRange, true);
  } else if (const auto refusal = planned.error().refusal; refusal.has_value()) {
    json.string(field::kRefusal, contract::refusal_text(*refusal));
    // Only this refusal carries pixel sides: over_pixel_limit in page_answer.cpp fills them in.
    if (*refusal == contract::Refusal::PixelLimit) {
      json.number(field::kPixelWidth, planned.error().pixel_width);
      json.number(field::kPixelHeight, planned.error().pixel_height);
    }
  } else {
    // Every way plan_page can fail for a page in range is a named check.
    internal_failure("a page failed in a way the refusal list does not name");
  }
  json.close();
}

}  // namespace

std::expected<void, JobError> describe(const std::string& library_path, const std::string& expected_digest,
                                       std::optional<PageRange> pages, std::unique_ptr<ByteReader> input,
                                       std::unique_ptr<ByteWriter> output,
                                       const std::optional<ConfinementPlan>& confinement,
                                       const RenderOptions& options) {
  std::unique_ptr<ByteReader> held_input = std::move(input);
  std::unique_ptr<ByteWriter> held_output = std::move(output);
  // Pages count from 1. plan_page names no refusal for page 0, so write_page_facts would end in an
  // internal failure if it got that far.
  if (pages.has_value() && pages->first == 0) return std::unexpected(JobMessage::ZeroPage);
  auto prepared = prepare_job(library_path, expected_digest, held_input, confinement, options.password_on_stdin,
                              /*draws=*/false);
  if (!prepared.has_value()) return std::unexpected(std::move(prepared.error()));
  const PdfiumInstance& instance = prepared->instance;

  Bytes line;
  line.reserve(256);
  CompactJson json(line);
  json.open();
  json.number(field::kVersion, contract::kFactsVersion);
  json.string(field::kSourceHash, prepared->intake.source_hash);

  auto document = open_document(instance, std::move(prepared->intake.source), prepared->intake.password.c_str());
  // The open above reads the password through a plain pointer, so it can be cleared only after
  // that call.
  prepared->intake.password.clear();
  if (document.has_value()) {
    const int count = instance.api().FPDF_GetPageCount(document->handle());
    if (count < 0) internal_failure("PDFium gave a negative page count");
    json.number(field::kPageCount, count);
    if (pages.has_value()) {
      json.list(field::kPages);
      // The 64-bit counter can go past the largest 32-bit page number, where a 32-bit one would
      // wrap to 0 and never end the loop.
      for (std::uint64_t page = pages->first; page <= pages->last; ++page) {
        write_page_facts(json, instance, *document, static_cast<std::uint32_t>(page), options.scale);
        // Tested between pages, so the buffer can exceed the mark by one page's object. What has
        // gone out stays out if a later write fails.
        if (line.size() >= kWriteAbove) {
          if (auto wrote = write_all(*held_output, line); !wrote.has_value()) {
            return std::unexpected(std::move(wrote.error()));
          }
          line.clear();
        }
      }
      json.close_list();
    }
  } else {
    // This still counts as success: the line is closed, written and flushed as usual.
    json.string(field::kOpenError,
                contract::open_error_text(contract::open_error_from_pdfium(document.error().open_category)));
  }
  json.close();
  line.push_back('\n');
  if (auto wrote = write_all(*held_output, line); !wrote.has_value()) return std::unexpected(std::move(wrote.error()));
  if (auto flushed = held_output->flush(); !flushed.has_value()) return std::unexpected(std::move(flushed.error()));
  return {};
}

}  // namespace quillmark
