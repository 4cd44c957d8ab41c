// quillmark-page-worker <pdfium library> <its BLAKE3 digest> <page>
// Reads one PDF on standard input and answers on standard output with one
// JSON header line and the PNG of the page. The exit status is its only
// report: 0 success, 1 job failed, 2 unusable command line, 101 internal
// failure.
#include <unistd.h>

#include <memory>

#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/job/output_pipe.hpp"
#include "quillmark/job/serve.hpp"
#include "quillmark/job/worker_command_line.hpp"
#include "quillmark/job/worker_process.hpp"

int main(int argc, char** argv) {
  quillmark::begin_worker_process(quillmark::crash::WorkerKind::PageWorker);

  const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  auto command_line = quillmark::parse_command_line(args.empty() ? args : args.subspan(1));
  if (!command_line) return quillmark::contract::kUsage;

  const quillmark::ConfinementPlan confinement = quillmark::plan_worker_confinement();
  auto input = std::make_unique<quillmark::FdReader>(quillmark::UniqueFd(STDIN_FILENO));
  quillmark::widen_output_pipe(STDOUT_FILENO);
  auto output = std::make_unique<quillmark::FdWriter>(quillmark::UniqueFd(STDOUT_FILENO));
  const auto outcome = quillmark::serve(command_line->library_path, command_line->expected_digest,
                                        command_line->page, std::move(input), std::move(output), confinement);
  return outcome.has_value() ? quillmark::contract::kSuccess : quillmark::contract::kJobFailed;
}
