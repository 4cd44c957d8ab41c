// The engine worker's job: every page of a range of one PDF from `input`, as
// the frames of engine_worker_contract.hpp on `output`.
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

// Runs one job: the page worker's intake, binding and confinement, once; the
// document opened once; then, page by page, the page worker's answer (at
// `options`' scale) or a failure frame, and the closing line. A password read
// first from `input` is kept until the range ends, for opening the document
// again. Everything a page holds (its bitmap,
// the page itself) is released before the next. The job fails as `serve`
// fails before its first frame, and after that only when `output` does.
[[nodiscard]] std::expected<void, JobError> serve_range(const std::string& library_path,
                                                        const std::string& expected_digest, PageRange pages,
                                                        std::unique_ptr<ByteReader> input,
                                                        std::unique_ptr<ByteWriter> output,
                                                        const std::optional<ConfinementPlan>& confinement,
                                                        const RenderOptions& options = {});

}  // namespace quillmark
