// The render job: one page of one PDF from `input` to a header line and a PNG
// on `output`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "quillmark/confine/confine.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/job/job_error.hpp"

namespace quillmark {

// Runs one job. `library_path` is raw path bytes; `expected_digest` is the
// digest text the library file must have; `page` is 1-based. The job owns both
// streams from the call on: `input` is released as soon as the source is read,
// `output` when the job returns. Nothing reaches `output` before the last step.
// With a `confinement` the job confines its whole process once PDFium is
// bound and the source is read, before PDFium sees the source; tests that run
// jobs inside their own process give none.
[[nodiscard]] std::expected<void, JobError> serve(const std::string& library_path,
                                                  const std::string& expected_digest, std::uint32_t page,
                                                  std::unique_ptr<ByteReader> input,
                                                  std::unique_ptr<ByteWriter> output,
                                                  const std::optional<ConfinementPlan>& confinement);

}  // namespace quillmark
