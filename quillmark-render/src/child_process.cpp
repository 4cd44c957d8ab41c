#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "quillmark/core/pipe.hpp"

extern char** environ;

namespace quillmark::render {
namespace {

// The write end for the SIGCHLD handler; -1 when no ChildExits lives.
volatile sig_atomic_t exit_pipe = -1;
struct sigaction previous_action {};

void on_child_signal(int) {
  const int saved = errno;
  const char byte = 0;
  (void)!::write(exit_pipe, &byte, 1);  // a full pipe already says enough
  errno = saved;
}

// In the child: only async-signal-safe calls until exec, nothing written
// to memory it shares with the parent.
[[noreturn]] void become(const std::vector<char*>& argv, int in, int out, int err, const ChildLimits& limits,
                         int report) {
  const int wanted[] = {in, out, err};
  for (int target = 0; target < 3; ++target) {
    // dup2 onto itself would keep close-on-exec set.
    const bool ok = wanted[target] == target ? ::fcntl(target, F_SETFD, 0) == 0
                                             : ::dup2(wanted[target], target) == target;
    if (!ok) {
      const int error = errno;
      (void)!::write(report, &error, sizeof error);
      ::_exit(127);
    }
  }
  // Ignored signals stay ignored through exec; the parent ignores SIGPIPE.
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  apply_child_limits(limits);
  ::execve(argv[0], argv.data(), environ);
  const int error = errno;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void Child::kill() noexcept {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

std::optional<ChildEnd> Child::try_wait() noexcept {
  int status = 0;
  const pid_t waited = ::waitpid(pid_, &status, WNOHANG);
  if (waited == 0 || (waited < 0 && errno == EINTR)) return std::nullopt;
  pid_ = -1;
  ChildEnd end;
  if (waited > 0 && WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  if (waited > 0 && WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

std::expected<Child, std::string> start_child(const std::vector<std::string>& argv, int in, int out, int err,
                                              const ChildLimits& limits) {
  std::vector<std::string> storage = argv;
  std::vector<char*> pointers;
  for (std::string& arg : storage) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  // The child writes its errno here when it cannot exec; exec closes it.
  auto report = make_cloexec_pipe();
  if (!report.has_value()) return std::unexpected("pipe: " + describe(report.error()));
  UniqueFd report_in = std::move(report->read_end);
  UniqueFd report_out = std::move(report->write_end);
  // vfork: the child borrows our memory until exec, so neither side pays for
  // copying page tables or for copy-on-write faults after (fork cost the
  // parent a fault for each page it then wrote). Until exec the child only
  // makes system calls on its own stack, and never returns.
  const pid_t pid = ::vfork();
  if (pid < 0) return std::unexpected(std::string("vfork: ") + std::strerror(errno));
  if (pid == 0) become(pointers, in, out, err, limits, report_out.get());
  Child child(pid);
  report_out.reset();
  int error = 0;
  ssize_t got = 0;
  while ((got = ::read(report_in.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (got > 0) return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(error));
  return child;
}

std::expected<ChildExits, std::string> ChildExits::watch() {
  auto made = make_cloexec_pipe();
  if (!made.has_value()) return std::unexpected("pipe: " + describe(made.error()));
  // Neither end may block: the signal handler only tries, and the loop drains.
  (void)::fcntl(made->read_end.get(), F_SETFL, O_NONBLOCK);
  (void)::fcntl(made->write_end.get(), F_SETFL, O_NONBLOCK);
  ChildExits exits{std::move(made->read_end), std::move(made->write_end)};
  exit_pipe = exits.write_end_.get();
  struct sigaction action {};
  action.sa_handler = on_child_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  if (::sigaction(SIGCHLD, &action, &previous_action) != 0) {
    exit_pipe = -1;
    exits.owner_ = false;
    return std::unexpected(std::string("sigaction: ") + std::strerror(errno));
  }
  return exits;
}

ChildExits::ChildExits(UniqueFd read_end, UniqueFd write_end) noexcept
    : read_end_(std::move(read_end)), write_end_(std::move(write_end)) {}

ChildExits::ChildExits(ChildExits&& other) noexcept
    : read_end_(std::move(other.read_end_)), write_end_(std::move(other.write_end_)), owner_(other.owner_) {
  other.owner_ = false;
}

ChildExits::~ChildExits() {
  if (!owner_) return;
  ::sigaction(SIGCHLD, &previous_action, nullptr);
  exit_pipe = -1;
}

void ChildExits::clear() noexcept {
  char buffer[256];
  while (::read(read_end_.get(), buffer, sizeof buffer) > 0) {
  }
}

std::optional<std::string> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  for (;;) {
    const std::size_t colon = rest.find(':');
    // An empty entry is the current directory.
    const std::string_view dir = colon == 0 || rest.empty() ? std::string_view(".") : rest.substr(0, colon);
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest = rest.substr(colon + 1);
  }
}

}  // namespace quillmark::render
