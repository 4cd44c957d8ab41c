#include "quillmark/job/worker_process.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "quillmark/confine/inherited_descriptors.hpp"
#include "quillmark/contract/diagnostics_contract.hpp"
#include "quillmark/core/failure.hpp"
#include "quillmark/crash/prepared_reports.hpp"
#include "quillmark/pdfium/system_fonts.hpp"

namespace quillmark {
namespace {

// Set once at start-up, before any allocation can fail.
const char* out_of_memory_line = "quillmark worker: memory allocation failed\n";

// Running out of memory is not an internal failure: no report, just one line.
void out_of_memory() {
  (void)!::write(STDERR_FILENO, out_of_memory_line, std::strlen(out_of_memory_line));
  crash::leave_next_abort_unreported();
  std::abort();
}

}  // namespace

const char* worker_program_name(crash::WorkerKind kind) noexcept {
  switch (kind) {
    case crash::WorkerKind::EngineWorker: return "quillmark-engine-worker";
    case crash::WorkerKind::PdfWorker: return "quillmark-pdf-worker";
    case crash::WorkerKind::PageWorker: return "quillmark-page-worker";
  }
  return "quillmark worker";
}

void begin_worker_process(crash::WorkerKind kind) {
  close_inherited_descriptors();
  std::signal(SIGPIPE, SIG_IGN);
  switch (kind) {
    case crash::WorkerKind::EngineWorker:
      out_of_memory_line = "quillmark-engine-worker: memory allocation failed\n";
      break;
    case crash::WorkerKind::PdfWorker: out_of_memory_line = "quillmark-pdf-worker: memory allocation failed\n"; break;
    case crash::WorkerKind::PageWorker:
      out_of_memory_line = "quillmark-page-worker: memory allocation failed\n";
      break;
  }
  std::set_new_handler(out_of_memory);
  set_program_name(worker_program_name(kind));
  route_terminate_to_failure_hook();
  crash::install(kind, /*replace_previous=*/false);
  crash::install_signal_reports(kind);
  // A worker that draws takes the system's fonts as an earlier one listed
  // them while that list is fresh; without a home it asks fontconfig.
  const char* home = std::getenv("HOME");
  if (kind != crash::WorkerKind::PdfWorker && home != nullptr && home[0] == '/') {
    std::string file(home);
    if (!file.ends_with('/')) file += '/';
    file += contract::kSystemFontListFile;
    keep_system_font_list(std::move(file));
  }
}

ConfinementPlan plan_worker_confinement() {
  const auto prepared = crash::prepare_reports();
  if (!prepared.has_value()) return ConfinementPlan{};
  return ConfinementPlan{.crash_dir = prepared->crash_dir, .crash_scratch_file = prepared->scratch_file};
}

}  // namespace quillmark
