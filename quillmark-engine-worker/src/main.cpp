// quillmark-engine-worker <pdfium library> <its BLAKE3 digest> <first-last> [option...]
// Reads one PDF on standard input, opens it once and answers on standard
// output with one frame per page of the range, each page's the page worker's
// answer or a short failure frame, then a closing line. Exit statuses are the
// page worker's.
#include <unistd.h>

#include <memory>

#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/job/output_pipe.hpp"
#include "quillmark/job/serve_range.hpp"
#include "quillmark/job/worker_command_line.hpp"
#include "quillmark/job/worker_process.hpp"

int main(int argc, char** argv) {
  quillmark::begin_worker_process(quillmark::crash::WorkerKind::EngineWorker);

  const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  auto command_line = quillmark::parse_range_command_line(args.empty() ? args : args.subspan(1));
  if (!command_line) return quillmark::contract::kUsage;

  const quillmark::ConfinementPlan confinement = quillmark::plan_worker_confinement();
  auto input = std::make_unique<quillmark::FdReader>(quillmark::UniqueFd(STDIN_FILENO));
  quillmark::widen_output_pipe(STDOUT_FILENO);
  auto output = std::make_unique<quillmark::FdWriter>(quillmark::UniqueFd(STDOUT_FILENO));
  const auto outcome = quillmark::serve_range(command_line->library_path, command_line->expected_digest,
                                              command_line->pages, std::move(input), std::move(output), confinement,
                                              command_line->options);
  return outcome.has_value() ? quillmark::contract::kSuccess : quillmark::contract::kJobFailed;
}
