// Linux: vfork, because the limits must be set in the child before exec and
// posix_spawn cannot set them; the child does what posix_spawn's flags would.
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "child_start.hpp"
#include "system_failure.hpp"
#include "quillmark/core/pipe.hpp"

namespace quillmark::client {
namespace {

// What the child was doing when it gave up.
enum class ChildStep : int { SignalMask, Streams, CloseOnExec, Exec };

std::string_view step_call(ChildStep step) {
  switch (step) {
    case ChildStep::SignalMask: return "sigprocmask";
    case ChildStep::Streams: return "dup2";
    case ChildStep::CloseOnExec: return "close_range";
    case ChildStep::Exec: break;
  }
  return "execve";
}

// Kernels before 5.11 have no CLOSE_RANGE_CLOEXEC (before 5.9 no close_range):
// every descriptor /proc lists is marked instead, read with the bare system
// call, as the child may not allocate. Without /proc, every number below
// the descriptor limit.
bool mark_close_on_exec_one_by_one() noexcept {
  const int listing = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing >= 0) {
    alignas(8) char entries[4096];
    for (;;) {
      const long got = ::syscall(SYS_getdents64, listing, entries, sizeof entries);
      if (got < 0) {
        (void)::close(listing);
        return false;
      }
      if (got == 0) break;
      for (long at = 0; at < got;) {
        // linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
        unsigned short length = 0;
        std::memcpy(&length, entries + at + 16, sizeof length);
        int fd = 0;
        bool number = entries[at + 19] != '\0';
        for (const char* c = entries + at + 19; *c != '\0'; ++c) {
          if (*c < '0' || *c > '9') number = false;
          fd = fd * 10 + (*c - '0');
        }
        if (number && fd > STDERR_FILENO && fd != listing && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
          (void)::close(listing);
          return false;
        }
        at += length;
      }
    }
    (void)::close(listing);
    return true;
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t last = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur;
  for (rlim_t fd = STDERR_FILENO + 1; fd < last; ++fd) (void)::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return true;
}

// In the child, which borrows the parent's memory until exec: only system
// calls on its own stack, nothing written that the parent will read but the
// report pipe, and never a return.
[[noreturn]] void exec_in_child(char* const* argv, char* const* envp, ChildStreams streams,
                                const ChildLimits& limits, int report) {
  // The step that failed and its errno, in one write the pipe keeps whole.
  const auto fail = [report] [[noreturn]] (ChildStep step) {
    const int words[2] = {static_cast<int>(step), errno};
    (void)!::write(report, words, sizeof words);
    ::_exit(127);
  };
  // Every disposition back to its default, the ignored ones included (the
  // host may ignore SIGPIPE or SIGCHLD); blocked while the handlers go, then
  // nothing blocked. SIGKILL and SIGSTOP, and the C library's own signals,
  // refuse the call, which changes nothing.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(ChildStep::SignalMask);
  const int wanted[] = {streams.in, streams.out, streams.err};
  for (int target = 0; target < 3; ++target) {
    // dup2 onto itself would keep close-on-exec set.
    const bool ok = wanted[target] == target ? ::fcntl(target, F_SETFD, 0) == 0
                                             : ::dup2(wanted[target], target) == target;
    if (!ok) fail(ChildStep::Streams);
  }
  // Every other descriptor closes at exec; the report pipe is one of them,
  // so it stays open for a failed exec.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0 && !mark_close_on_exec_one_by_one()) {
    fail(ChildStep::CloseOnExec);
  }
  apply_child_limits(limits);
  ::execve(argv[0], argv, envp);
  fail(ChildStep::Exec);
}

}  // namespace

std::expected<pid_t, std::string> start_child(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& environment, ChildStreams streams,
                                              const ChildLimits& limits) {
  const ExecStrings args(argv);
  const ExecStrings envp(environment);

  // The child writes its errno here when it cannot exec; exec closes it.
  auto report = make_cloexec_pipe();
  if (!report.has_value()) return std::unexpected(system_failure("start " + argv[0], "pipe", report.error()));
  // No handler of the host may run in the child while it shares our memory:
  // every signal is blocked across vfork, and the child unblocks them only
  // once every disposition is back to its default.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  // vfork: the child borrows our memory until exec, so neither side pays for
  // copying page tables or for copy-on-write faults after.
  const pid_t pid = ::vfork();
  if (pid == 0) exec_in_child(args.data(), envp.data(), streams, limits, report->write_end.get());
  const int vfork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return std::unexpected(system_failure("start " + argv[0], "vfork", vfork_error));
  report->write_end.reset();
  int words[2] = {};
  ssize_t got = 0;
  while ((got = ::read(report->read_end.get(), words, sizeof words)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    // It has exited already: vfork returns once the child has exec'd or ended.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(system_failure("start " + argv[0], step_call(static_cast<ChildStep>(words[0])), words[1]));
  }
  return pid;
}

}  // namespace quillmark::client
