// What every job does before PDFium sees the document: prove the library,
// read and hash the source, bind PDFium and confine the process.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "quillmark/confine/confine.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/job/intake.hpp"
#include "quillmark/job/job_error.hpp"
#include "quillmark/pdfium/pdfium_binding.hpp"

namespace quillmark {

struct PreparedJob {
  Intake intake;
  PdfiumInstance instance;
};

// Intake (without the page check, which is the caller's; with
// `password_first`, the password line before the source), then the binding,
// then the table of loaded images for crash reports, then the system's fonts
// (none for a job that `draws` no page), then, with a `confinement`, the
// confinement of the whole process. `input` is released as soon as the
// source is read.
[[nodiscard]] std::expected<PreparedJob, JobError> prepare_job(const std::string& library_path,
                                                               const std::string& expected_digest,
                                                               std::unique_ptr<ByteReader>& input,
                                                               const std::optional<ConfinementPlan>& confinement,
                                                               bool password_first = false,
                                                               bool draws = true);

}  // namespace quillmark
