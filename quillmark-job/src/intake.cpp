#include "quillmark/job/intake.hpp"

#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/core/digest.hpp"

namespace quillmark {

std::expected<Intake, JobError> take_in(const std::string& library_path, const std::string& expected_digest,
                                        std::uint32_t page, std::unique_ptr<ByteReader>& input) {
  if (page == 0) return std::unexpected(JobMessage::ZeroPage);

  Intake intake;
  auto library_digest = file_digest_text(library_path);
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
