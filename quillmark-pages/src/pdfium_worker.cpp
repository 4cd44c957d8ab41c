#include "quillmark/pages/pdfium_worker.hpp"

#include "quillmark/core/digest.hpp"
#include "quillmark/pages/pdfium_binding.hpp"

namespace quillmark {
namespace {

struct Intake {
  Bytes library;
  Bytes source;
  std::string source_hash;
};

// Refuses page 0, proves the library file, reads and hashes the source.
std::expected<Intake, JobError> take_in(const std::string& library_path, const std::string& expected_digest,
                                        std::uint32_t page, std::unique_ptr<ByteReader> input) {
  if (page == 0) return std::unexpected(JobMessage::ZeroPage);

  Intake intake;
  auto library = read_whole_file(library_path);
  if (!library.has_value()) return std::unexpected(std::move(library.error()));
  intake.library = std::move(*library);
  if (digest_text(intake.library) != expected_digest) return std::unexpected(JobMessage::LibraryChanged);

  auto source = read_capped(*input, kReadCap);
  input.reset();
  if (!source.has_value()) return std::unexpected(std::move(source.error()));
  if (source->size() > kSourceLimit) return std::unexpected(JobMessage::SourceTooLarge);
  intake.source = std::move(*source);
  intake.source_hash = digest_text(intake.source);
  return intake;
}

}  // namespace

std::expected<void, JobError> serve(const std::string& library_path, const std::string& expected_digest,
                                    std::uint32_t page, std::unique_ptr<ByteReader> input,
                                    std::unique_ptr<ByteWriter> output) {
  auto intake = take_in(library_path, expected_digest, page, std::move(input));
  if (!intake.has_value()) return std::unexpected(std::move(intake.error()));

  auto instance = bind_pdfium(library_path);
  if (!instance.has_value()) return std::unexpected(std::move(instance.error()));
  (void)output;
  return {};
}

}  // namespace quillmark
