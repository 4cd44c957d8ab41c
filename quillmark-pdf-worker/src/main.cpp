// quillmark-pdf-worker <pdfium library> <its BLAKE3 digest> [page | first-last] [option...]
// Reads one PDF on standard input and answers on standard output with one
// JSON line of facts about it: its page count and, for the pages asked about,
// the geometry the page worker would render at or why it would refuse the
// page. Exit statuses are the page worker's.
#include <unistd.h>

#include <memory>

#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/job/describe.hpp"
#include "quillmark/job/worker_command_line.hpp"
#include "quillmark/job/worker_process.hpp"

int main(int argc, char** argv) {
  quillmark::begin_worker_process(quillmark::crash::WorkerKind::PdfWorker);

  const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  auto command_line = quillmark::parse_facts_command_line(args.empty() ? args : args.subspan(1));
  if (!command_line) return quillmark::contract::kUsage;

  const quillmark::ConfinementPlan confinement = quillmark::plan_worker_confinement();
  auto input = std::make_unique<quillmark::FdReader>(quillmark::UniqueFd(STDIN_FILENO));
  auto output = std::make_unique<quillmark::FdWriter>(quillmark::UniqueFd(STDOUT_FILENO));
  const auto outcome = quillmark::describe(command_line->library_path, command_line->expected_digest,
                                           command_line->pages, std::move(input), std::move(output), confinement,
                                              command_line->options);
  return outcome.has_value() ? quillmark::contract::kSuccess : quillmark::contract::kJobFailed;
}
