#include "quillmark/job/prepared_job.hpp"

#include <utility>
#include <vector>

#include "quillmark/crash/prepared_reports.hpp"
#include "quillmark/pdfium/system_fonts.hpp"

namespace quillmark {

std::expected<PreparedJob, JobError> prepare_job(const std::string& library_path, const std::string& expected_digest,
                                                 std::unique_ptr<ByteReader>& input,
                                                 const std::optional<ConfinementPlan>& confinement,
                                                 bool password_first, bool draws) {
  // Opened once: the bytes hashed are the bytes the loader maps.
  auto library = PdfiumLibraryFile::open(library_path);
  if (!library.has_value()) return std::unexpected(std::move(library.error()));
  auto intake = read_verified_source(*library, expected_digest, input, password_first);
  if (!intake.has_value()) return std::unexpected(std::move(intake.error()));

  auto instance = bind_pdfium(std::move(*library));
  if (!instance.has_value()) return std::unexpected(std::move(instance.error()));

  // A crash inside PDFium is reported by image and offset: the table of
  // images the signal handler reads must hold it, and the loader may no
  // longer be asked once confined.
  crash::describe_loaded_images();

  // The system's fonts are listed while their configuration can still be
  // read; PDFium is answered from this list from now on, and the confined
  // process reads these files and no other. A job that draws no page needs
  // none: listing them costs more than the rest of its start.
  if (!draws) forgo_system_fonts();
  const std::vector<SystemFont>& fonts = system_fonts();

  // From here on PDFium parses what a stranger may have written.
  if (confinement.has_value()) {
    ConfinementPlan plan = *confinement;
    plan.readable_files.reserve(fonts.size());
    for (const SystemFont& font : fonts) plan.readable_files.push_back(font.path);
    if (auto confined = confine_process(plan); !confined.has_value()) return std::unexpected(confined.error());
  }
  return PreparedJob{.intake = std::move(*intake), .instance = *instance};
}

}  // namespace quillmark
