// The first step of a job: what must hold before PDFium is touched.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "quillmark/core/io.hpp"
#include "quillmark/core/secret.hpp"
#include "quillmark/job/job_error.hpp"
#include "quillmark/pdfium/pdfium_binding.hpp"

namespace quillmark {

// The library file is hashed piece by piece from the descriptor that is then
// loaded, and never held; what stays is the source the document will be
// opened from.
struct Intake {
  Bytes source;
  std::string source_hash;  // digest text of `source`
  Secret password;          // empty unless the input began with one
};

// Proves the library file, the very descriptor that will be loaded, against
// `expected_digest`, then reads the source through the contract's cap and
// hashes it; with `password_first`, the input's first line is the password
// and the cap and the hash are the rest's. `input` is released as soon as the
// source is read, whatever the outcome.
[[nodiscard]] std::expected<Intake, JobError> read_verified_source(const PdfiumLibraryFile& library,
                                                                   const std::string& expected_digest,
                                                                   std::unique_ptr<ByteReader>& input,
                                                                   bool password_first = false);

}  // namespace quillmark
