#include "quillmark/job/intake.hpp"

#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/core/digest.hpp"

namespace quillmark {

std::expected<Intake, JobError> read_verified_source(const PdfiumLibraryFile& library,
                                                     const std::string& expected_digest,
                                                     std::unique_ptr<ByteReader>& input) {
  Intake intake;
  auto library_digest = descriptor_digest_text(library.descriptor());
  if (!library_digest.has_value()) return std::unexpected(std::move(library_digest.error()));
  if (*library_digest != expected_digest) return std::unexpected(JobMessage::LibraryChanged);

  auto source = read_capped(*input, contract::kSourceReadCap);
  input.reset();
  if (!source.has_value()) return std::unexpected(std::move(source.error()));
  if (source->size() > contract::kSourceLimit) return std::unexpected(JobMessage::SourceTooLarge);
  intake.source = std::move(*source);
  intake.source_hash = digest_text(intake.source);
  return intake;
}

}  // namespace quillmark
