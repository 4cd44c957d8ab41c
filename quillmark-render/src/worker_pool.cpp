#include "worker_pool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "quillmark/core/io.hpp"
#include "quillmark/core/pipe.hpp"

extern char** environ;

namespace quillmark::render {
namespace {

// A started worker: killed and reaped if it is dropped before it was waited for.
class Child {
 public:
  explicit Child(pid_t pid) noexcept : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A pid of 0 or -1 would signal a whole process group or every process of
  // the user; only a started worker that was not reaped yet is killed.
  void kill() noexcept {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  // Whether the worker has ended; if so, records how. A wait that fails
  // records no status, which reads as a failed page.
  bool try_wait(WorkerResult& result) {
    int status = 0;
    const pid_t waited = ::waitpid(pid_, &status, WNOHANG);
    if (waited == 0 || (waited < 0 && errno == EINTR)) return false;
    pid_ = -1;
    if (waited < 0) {
      result.spawn_error = std::string("cannot wait for the worker: ") + std::strerror(errno);
    } else if (WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.signal = WTERMSIG(status);
    }
    return true;
  }

 private:
  pid_t pid_;
};

using Clock = std::chrono::steady_clock;
// How often a worker whose pipes are closed is asked whether it has ended.
constexpr std::chrono::milliseconds kExitTick{20};

struct Running {
  std::unique_ptr<Child> child;
  Clock::time_point deadline;
  UniqueFd in;   // our end of its standard input, until all of the PDF is written
  UniqueFd out;  // our ends of its standard output and error, until end of file
  UniqueFd err;
  std::size_t written = 0;
  WorkerResult result;
};

// Starts the worker for `page`; the result carries the reason when it fails.
std::expected<Running, WorkerResult> spawn_worker(const WorkerCommand& command, std::uint32_t page) {
  WorkerResult failed{.page = page};
  // The child's ends are handed over at spawn, ours made non-blocking.
  auto in = make_cloexec_pipe();
  auto out = make_cloexec_pipe();
  auto err = make_cloexec_pipe();
  if (!in.has_value() || !out.has_value() || !err.has_value()) {
    failed.spawn_error = "cannot create pipes";
    return std::unexpected(std::move(failed));
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, in->read_end.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out->write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write_end.get(), STDERR_FILENO);
  // We ignore SIGPIPE; the worker must not inherit that, it sets its own.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::string page_text = std::to_string(page);
  std::string worker = command.worker, pdfium = command.pdfium, digest = command.digest;
  char* argv[] = {worker.data(), pdfium.data(), digest.data(), page_text.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, worker.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    failed.spawn_error = std::string("cannot start ") + command.worker + ": " + std::strerror(spawned);
    return std::unexpected(std::move(failed));
  }

  Running running{.child = std::make_unique<Child>(pid),
                  .deadline = Clock::now() + command.time_limit,
                  .in = std::move(in->write_end),
                  .out = std::move(out->read_end),
                  .err = std::move(err->read_end),
                  .result = {.page = page}};
  for (const UniqueFd* fd : {&running.in, &running.out, &running.err}) ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);
  return running;
}

// Reads what is there, keeping at most `limit` bytes; closes `fd` at end of
// file or on an error. Returns false when more than `limit` bytes came.
bool drain(UniqueFd& fd, std::string& sink, std::size_t limit) {
  char buffer[65536];
  const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
  if (got > 0) {
    const auto n = static_cast<std::size_t>(got);
    const std::size_t room = limit - sink.size();
    sink.append(buffer, std::min(n, room));
    return n <= room;
  }
  if (got == 0 || (errno != EAGAIN && errno != EINTR)) fd.reset();
  return true;
}

void feed(Running& running, std::span<const std::uint8_t> pdf) {
  const ssize_t put = ::write(running.in.get(), pdf.data() + running.written, pdf.size() - running.written);
  if (put > 0) running.written += static_cast<std::size_t>(put);
  // EPIPE: the worker stopped reading (it refused the job early); it will
  // say so with its exit status.
  if (put < 0 && errno != EAGAIN && errno != EINTR) running.in.reset();
  if (running.written == pdf.size()) running.in.reset();  // end of file for the worker
}

}  // namespace

std::expected<void, std::string> run_workers(const WorkerCommand& command, std::span<const std::uint8_t> pdf,
                                             unsigned jobs, PagePlan& plan,
                                             const std::function<void(WorkerResult)>& on_done) {
  std::list<Running> running;
  for (;;) {
    while (running.size() < jobs) {
      const auto page = plan.next(running.size());
      if (!page.has_value()) break;
      auto started = spawn_worker(command, *page);
      if (!started.has_value()) {
        plan.finished(*page, PageOutcome::FailedOther);
        on_done(std::move(started.error()));
        continue;
      }
      if (pdf.empty()) started->in.reset();
      running.push_back(std::move(*started));
    }
    if (running.empty()) return {};

    // A worker past its time is killed: its pipes then close and it is reaped
    // as any other. Until then poll wakes for the nearest deadline, and often
    // while a worker has closed its pipes but not yet ended.
    const auto now = Clock::now();
    auto wake = Clock::time_point::max();
    for (Running& r : running) {
      if (!r.result.timed_out && now >= r.deadline) {
        r.child->kill();
        r.result.timed_out = true;
      }
      if (!r.result.timed_out) wake = std::min(wake, r.deadline);
      if (!r.out.valid() && !r.err.valid()) wake = std::min(wake, now + kExitTick);
    }
    const int timeout_ms =
        wake == Clock::time_point::max()
            ? -1
            : static_cast<int>(std::clamp<std::int64_t>(
                  std::chrono::ceil<std::chrono::milliseconds>(wake - now).count(), 0, 60'000));

    std::vector<pollfd> fds;
    for (const Running& r : running) {
      for (const UniqueFd* fd : {&r.in, &r.out, &r.err}) {
        if (fd->valid()) fds.push_back({fd->get(), static_cast<short>(fd == &r.in ? POLLOUT : POLLIN), 0});
      }
    }
    // nfds_t is narrower than size_t on macOS; the count is a few per running worker.
    if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("poll: ") + std::strerror(errno));
    }
    // Serve every descriptor that is ready; a descriptor that is not ready
    // just comes back empty-handed (all are non-blocking).
    std::size_t index = 0;
    for (auto it = running.begin(); it != running.end();) {
      Running& r = *it;
      for (UniqueFd* fd : {&r.in, &r.out, &r.err}) {
        if (!fd->valid()) continue;
        const short ready = fds[index++].revents;
        if (ready == 0) continue;
        if (fd == &r.in) {
          feed(r, pdf);
        } else if (fd == &r.out) {
          // Past the longest possible answer the output is wrong anyway: stop
          // taking it, and the worker's next write fails.
          if (!drain(r.out, r.result.out, kLongestAnswer)) {
            r.result.too_much_output = true;
            r.out.reset();
          }
        } else {
          (void)drain(r.err, r.result.err, kErrorLimit);  // the rest is dropped
        }
      }
      if (r.out.valid() || r.err.valid()) {
        ++it;
        continue;
      }
      // Both output pipes are at end of file: the worker is done with them.
      r.in.reset();
      if (!r.child->try_wait(r.result)) {
        ++it;
        continue;
      }
      const PageOutcome outcome = r.result.exit_code == 0   ? PageOutcome::Rendered
                                  : r.result.exit_code == 1 ? PageOutcome::FailedStatus1
                                                            : PageOutcome::FailedOther;
      plan.finished(r.result.page, outcome);
      on_done(std::move(r.result));
      it = running.erase(it);
    }
  }
}

}  // namespace quillmark::render
