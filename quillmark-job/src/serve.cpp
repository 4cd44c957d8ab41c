#include "quillmark/job/serve.hpp"

#include <utility>

#include "quillmark/job/page_answer.hpp"
#include "quillmark/job/page_header.hpp"
#include "quillmark/job/prepared_job.hpp"
#include "quillmark/pdfium/pdfium_document.hpp"

namespace quillmark {

std::expected<void, JobError> serve(const std::string& library_path, const std::string& expected_digest,
                                    std::uint32_t page, std::unique_ptr<ByteReader> input,
                                    std::unique_ptr<ByteWriter> output,
                                    const std::optional<ConfinementPlan>& confinement) {
  // Held in acquisition order, so that every path releases what the job holds
  // in reverse: the buffers, then the output, then the input if still held.
  std::unique_ptr<ByteReader> held_input = std::move(input);
  std::unique_ptr<ByteWriter> held_output = std::move(output);
  if (page == 0) return std::unexpected(JobMessage::ZeroPage);
  auto prepared = prepare_job(library_path, expected_digest, held_input, confinement);
  if (!prepared.has_value()) return std::unexpected(std::move(prepared.error()));
  Intake* intake = &prepared->intake;
  const PdfiumInstance* instance = &prepared->instance;

  // As in a new process, whatever this one rendered before.
  if (system_fonts_consulted()) restart_pdfium(*instance);
  auto document = open_document(*instance, std::move(intake->source));
  if (!document.has_value()) return std::unexpected(std::move(document.error()));

  auto planned = plan_page(*instance, *document, page);
  if (!planned.has_value()) return std::unexpected(std::move(planned.error().error));
  PixelRoom room;
  auto answer = render_page_answer(*instance, std::move(*planned), page, std::move(intake->source_hash), room);
  if (!answer.has_value()) return std::unexpected(std::move(answer.error().error));
  return write_page_output(*held_output, answer->header, answer->image);
}

}  // namespace quillmark
