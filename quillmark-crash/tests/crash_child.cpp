// Test-only child: installs the crash hook as the worker does, moves into the
// directory it is given and fails there.
//   quillmark_crash_child <fail|replace|throw|reenter> <working directory>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

#include "quillmark/core/failure.hpp"
#include "quillmark/crash/crash_hook.hpp"

int main(int argc, char** argv) {
  if (argc != 3 || ::chdir(argv[2]) != 0) return 2;
  const std::string_view mode = argv[1];
  quillmark::set_program_name("crash-child");
  quillmark::route_terminate_to_failure_hook();
  quillmark::crash::install(quillmark::crash::WorkerKind::PageWorker, /*replace_previous=*/mode == "replace");
  if (mode == "throw") throw std::runtime_error("escaped on purpose");
  if (mode == "reenter") {
    // A hook that fails in turn must not run again.
    quillmark::set_failure_hook([](const quillmark::FailureRecord&) { quillmark::internal_failure("again"); });
  }
  quillmark::internal_failure("broken on purpose");
}
