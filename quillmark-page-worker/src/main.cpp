// quillmark-page-worker <pdfium library> <its BLAKE3 digest> <page>
// Reads one PDF on standard input and answers on standard output with one
// JSON header line and the PNG of the page. The exit status is its only
// report: 0 success, 1 job failed, 2 unusable command line, 101 internal
// failure.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <new>

#include "command_line.hpp"
#include "output_pipe.hpp"
#include "quillmark/core/failure.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/crash/crash_hook.hpp"
#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/job/serve.hpp"

namespace {

// Running out of memory is not an internal failure: no report, just one line.
void out_of_memory() {
  static constexpr char kMessage[] = "quillmark-page-worker: memory allocation failed\n";
  (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away must fail the write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::set_new_handler(out_of_memory);
  quillmark::set_program_name("quillmark-page-worker");
  quillmark::route_terminate_to_failure_hook();
  quillmark::crash::install(quillmark::crash::WorkerKind::PageWorker, /*replace_previous=*/false);

  const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  auto command_line = quillmark::parse_command_line(args.empty() ? args : args.subspan(1));
  if (!command_line) return quillmark::contract::kUsage;

  // The confined job can only be granted folders that exist: the crash
  // folder is made now, as the hook would make it at a crash.
  const quillmark::ConfinementPlan confinement{.diagnostics_dir =
                                                   quillmark::crash::make_crash_directory().value_or("")};

  auto input = std::make_unique<quillmark::FdReader>(quillmark::UniqueFd(STDIN_FILENO));
  quillmark::widen_output_pipe(STDOUT_FILENO);
  auto output = std::make_unique<quillmark::FdWriter>(quillmark::UniqueFd(STDOUT_FILENO));
  const auto outcome = quillmark::serve(command_line->library_path, command_line->expected_digest,
                                        command_line->page, std::move(input), std::move(output), confinement);
  return outcome.has_value() ? quillmark::contract::kSuccess : quillmark::contract::kJobFailed;
}
