// Runs a program as a child process, feeding its standard input and
// collecting its standard output, standard error and exit status.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quillmark::testing {

struct ProcessOptions {
  std::vector<std::string> args;        // without the program name
  std::string input;                    // written to the child's standard input
  // When set, `input` (at most a pipe's capacity) is placed in the pipe before
  // the child starts, and what the child left unread is reported back.
  bool preload_input = false;
  std::vector<std::string> set_env;     // "NAME=value", added or replaced
  std::vector<std::string> unset_env;   // names removed from the environment
  // Closes our end of the child's standard output after this many bytes.
  std::optional<std::size_t> close_output_after;
  // After this, the child is killed and run_process throws, so that a hung
  // child fails its test instead of holding up the run.
  std::chrono::milliseconds deadline{30'000};
};

struct ProcessResult {
  std::optional<int> exit_code;   // set when the child exited
  std::optional<int> signal;      // set when a signal ended it
  std::string out;
  std::string err;
  std::string input_left;         // with preload_input: the bytes still unread
};

[[nodiscard]] ProcessResult run_process(const std::string& program, const ProcessOptions& options);

// Runs a program built by this project. Cross-built tests run under an
// emulator, and so must the programs they start; the system's own programs
// go through run_process.
[[nodiscard]] ProcessResult run_built_program(const std::string& program, const ProcessOptions& options);

// Under an emulator, the machine that the system reports to the tests (the
// emulated one, which the host's uname(1) does not know); nothing otherwise.
[[nodiscard]] std::optional<std::string> emulated_machine();

// The build tree, as the test runner passes it in QUILLMARK_BUILD_DIR.
[[nodiscard]] std::string build_dir();

}  // namespace quillmark::testing
