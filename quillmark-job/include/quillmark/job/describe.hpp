// The pdf-worker's job: facts about one PDF from `input` as one line on
// `output`, its page count and, for the pages asked about, the geometry the
// page worker would render at or why it would refuse the page. Nothing is
// rendered.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "quillmark/confine/confine.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/job/job_error.hpp"
#include "quillmark/job/worker_command_line.hpp"

namespace quillmark {

// Runs one job: the page worker's intake, binding and confinement, then the
// facts line of pdf_worker_contract.hpp. A document PDFium cannot open is a
// fact too ("open_error"); the job fails only for its own reasons: a first
// page of 0, the library, the source, the output. The streams are the job's
// from the call on, as in `serve`. The geometry and the pixel-limit refusals
// follow `options`' scale; with a password first on `input`, the document is
// opened with it.
[[nodiscard]] std::expected<void, JobError> describe(const std::string& library_path,
                                                     const std::string& expected_digest,
                                                     std::optional<PageRange> pages,
                                                     std::unique_ptr<ByteReader> input,
                                                     std::unique_ptr<ByteWriter> output,
                                                     const std::optional<ConfinementPlan>& confinement,
                                                     const RenderOptions& options = {});

}  // namespace quillmark
