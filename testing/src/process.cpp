/*
 * Runs a program as a child process, feeds its standard input, and collects its output, error text
 * and exit status under a deadline. run_process sets up three pipes, forks, serves them from one
 * poll loop and then reaps the child. With preload_input the whole input is in the pipe before the
 * child starts, and what it left unread is returned. run_built_program puts an emulator in front
 * when one is configured.
 */
#include "quillmark/testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "quillmark/core/pipe.hpp"

extern char** environ;

namespace quillmark::testing {
namespace {

// Raw ends, closed by hand below like the rest of this helper's descriptors.
void open_pipe(int (&fds)[2]) {
  auto ends = make_cloexec_pipe();
  if (!ends.has_value()) throw std::runtime_error("pipe failed");
  fds[0] = ends->read_end.release();
  fds[1] = ends->write_end.release();
}

// Setting -1 makes a second call harmless and marks the end as closed for the poll loop.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Inherited entries are dropped when their name is in unset_env or set_env. With A=1 inherited and
// A=2 in set_env, the child gets A=2 alone. The set_env entries are appended last and unfiltered,
// so they win over unset_env.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& unset : options.unset_env) drop = drop || unset == name;
    for (const auto& set : options.set_env) drop = drop || set.substr(0, set.find('=')) == name;
    if (!drop) env.push_back(entry);
  }
  for (const auto& set : options.set_env) env.push_back(set);
  return env;
}

}  // namespace

ProcessResult run_process(const std::string& program, const ProcessOptions& options) {
  int in[2], out[2], err[2];
  open_pipe(in);
  open_pipe(out);
  open_pipe(err);
  if (options.preload_input) {
    // Nothing reads the pipe yet, so input beyond its capacity would block the write forever. The
    // limit stays below the usual 65536 bytes on Linux.
    if (options.input.size() > 60000) throw std::runtime_error("preloaded input too large");
    if (::write(in[1], options.input.data(), options.input.size()) != static_cast<ssize_t>(options.input.size())) {
      throw std::runtime_error("preload failed");
    }
  }

  // The pointer arrays refer into these strings, so the storage must not change once they are
  // built. Both arrays are ready before fork, which leaves the child only simple system calls to
  // make.
  std::vector<std::string> argv_storage{program};
  argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_storage = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(program.c_str(), argv.data(), envp.data());
    // Reached only if execve fails. _exit keeps the child from running the parent's exit handlers
    // or flushing its copied stdio buffers.
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // In preload mode the parent keeps the read end to collect the leftover input at the end.
  if (!options.preload_input) ::close(in[0]);

  ProcessResult result;
  int in_fd = in[1];
  int out_fd = out[0];
  int err_fd = err[0];
  std::size_t written = 0;
  if (options.preload_input) {
    close_fd(in_fd);
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    // With nothing to send, closing at once lets the child see end of input.
    if (options.input.empty()) close_fd(in_fd);
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options.deadline;
  const auto ms_left = [&] {
    // Rounding up keeps a remainder of 0.3 ms from becoming a zero timeout and a busy loop. The
    // cap of 1000 keeps the value within int; a longer wait just takes more rounds.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
  };
  bool timed_out = false;
  char buffer[65536];
  while ((out_fd >= 0 || err_fd >= 0) && !timed_out) {
    if (Clock::now() >= deadline) {
      timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    // Closed ends are left out, so n runs from 1 to 3 and the order varies; the loop below tells
    // them apart by descriptor.
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (::poll(fds, n, ms_left()) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        const ssize_t w = ::write(in_fd, options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) close_fd(in_fd);  // the child stopped reading
        // Writes may be partial, so the end is closed only once written covers the whole input;
        // the child then sees end of input.
        if (written == options.input.size()) close_fd(in_fd);
        continue;
      }
      const ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
      // Zero means that no writer is left. When both output ends have closed, the outer loop
      // finishes.
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        if (fds[i].fd == out_fd) close_fd(out_fd); else close_fd(err_fd);
        continue;
      }
      std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
      sink.append(buffer, static_cast<std::size_t>(r));
      // Closes the output early to show how the child copes with a lost reader. A read can bring
      // up to 65536 bytes, so result.out may exceed the limit.
      if (fds[i].fd == out_fd && options.close_output_after && result.out.size() >= *options.close_output_after) {
        close_fd(out_fd);
      }
    }
  }
  close_fd(in_fd);
  close_fd(out_fd);
  close_fd(err_fd);
  int status = 0;
  for (;;) {
    // A child can close its outputs and keep running, so it is polled every 5 ms and killed at the
    // deadline. Once it has been killed, a blocking wait is enough.
    const pid_t waited = ::waitpid(pid, &status, timed_out ? 0 : WNOHANG);
    if (waited == pid) break;
    if (waited < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (waited == 0 && Clock::now() >= deadline) {
      timed_out = true;
      ::kill(pid, SIGKILL);
    } else if (waited == 0) {
      ::poll(nullptr, 0, 5);
    }
  }
  if (timed_out) {
    if (options.preload_input) ::close(in[0]);
    throw std::runtime_error(program + " did not end within " + std::to_string(options.deadline.count()) +
                             " ms and was killed");
  }
  // One of the two fields is set, depending on whether the child exited or was ended by a signal.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);

  // The non-blocking flag belongs to the open pipe end, which the child's standard input shares,
  // so it is set only after the child has ended. Reading then stops at an empty pipe instead of
  // waiting.
  if (options.preload_input) {
    ::fcntl(in[0], F_SETFL, O_NONBLOCK);
    for (ssize_t r; (r = ::read(in[0], buffer, sizeof buffer)) > 0;) result.input_left.append(buffer, static_cast<std::size_t>(r));
    ::close(in[0]);
  }
  return result;
}

// The first word of the setting is the emulator and the others are its arguments. With "emu -x",
// program p and argument a, the command is emu -x p a. A blank setting runs the program directly.
// execve does not search PATH, so the emulator must be given as a path.
ProcessResult run_built_program(const std::string& program, const ProcessOptions& options) {
  std::istringstream words(QUILLMARK_TEST_EMULATOR);
  std::string emulator;
  if (!(words >> emulator)) return run_process(program, options);
  ProcessOptions emulated = options;
  std::vector<std::string> prefix;
  for (std::string word; words >> word;) prefix.push_back(word);
  prefix.push_back(program);
  emulated.args.insert(emulated.args.begin(), prefix.begin(), prefix.end());
  return run_process(emulator, emulated);
}

std::optional<std::string> emulated_machine() {
  if (std::string_view(QUILLMARK_TEST_EMULATOR).empty()) return std::nullopt;
  return QUILLMARK_TEST_MACHINE;
}

// Throws instead of guessing a directory when the variable is not set.
std::string build_dir() {
  const char* dir = std::getenv("QUILLMARK_BUILD_DIR");
  if (dir == nullptr) throw std::runtime_error("QUILLMARK_BUILD_DIR is not set; run the tests through ctest");
  return dir;
}

}  // namespace quillmark::testing
