#include "child_loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "child_start.hpp"
#include "exit_watch.hpp"
#include "job_queue.hpp"
#include "system_failure.hpp"
#include "quillmark/core/buffer_memory.hpp"
#include "quillmark/core/pipe.hpp"

namespace quillmark::client {
namespace {

using Clock = std::chrono::steady_clock;

struct Running {
  pid_t pid = -1;
  std::uint64_t sequence = 0;
  ChildJob job;
  std::function<void(ChildOutcome)> on_end;
  Clock::time_point deadline;
  UniqueFd in;   // our end of its standard input, until all of it is written
  UniqueFd out;  // our ends of its standard output and error, until end of file
  UniqueFd err;
  std::size_t written = 0;
  bool killed = false;
  bool framed = false;  // took a frame since the loop last looked
  std::size_t body_length = 0;  // of the body being read apart, while it is
  std::size_t body_mapped = 0;  // how much of its room is mapped
  bool held = false;            // too far ahead of its pace group: not read for now
  ChildOutcome outcome;
};

void set_nonblocking(const UniqueFd& fd) {
  if (fd.valid()) (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

// Reads what is there straight into `sink`, up to one byte past `limit`
// (which tells that there was more), and drops the rest; closes `fd` at end
// of file or on an error. False when nothing more is there for now (or
// ever); the caller cuts `sink` when it went past `limit`.
bool read_available(UniqueFd& fd, std::string& sink, std::size_t limit) {
  // Grown only when full: a body's room is made to its size (start_body),
  // and the last read, of end of file, must not grow it again. The first
  // piece holds a header.
  constexpr std::size_t kFirstPiece = 64 * 1024;
  if (sink.capacity() == sink.size()) sink.reserve(std::min(limit + 1, std::max(2 * sink.size(), kFirstPiece)));
  const std::size_t before = sink.size();
  if (before > limit) {  // already past it: the rest is read and dropped
    char scratch[65536];
    const ssize_t got = ::read(fd.get(), scratch, sizeof scratch);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) fd.reset();
    return got > 0;
  }
  const std::size_t room = std::max(std::min(sink.capacity(), limit + 1), before + 1) - before;
  ssize_t got = -1;
  sink.resize_and_overwrite(before + room, [&](char* data, std::size_t) {
    got = ::read(fd.get(), data + before, room);
    return before + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
  });
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) fd.reset();
  return got > 0;
}

// How far the body may go: a frame's ends where its head says; a lone
// answer's takes the rest of the output, to one byte past the limit, so
// that bytes past the PNG are seen.
std::size_t body_limit(const Running& r) {
  if (r.job.read_frames) return r.body_length - 1;
  return r.job.output_limit - std::min(r.outcome.out.size(), r.job.output_limit);
}

// Once what is not taken begins with a head whose body is still to come,
// the part of the body already read moves to a buffer made to its size, and
// the rest of it is read there.
void start_body(Running& r) {
  std::string& out = r.outcome.out;
  if (!r.job.split || r.body_length > 0 || out.empty()) return;
  const auto split = r.job.split(out);
  if (!split.has_value() || split->body == 0 || out.size() >= split->head + split->body) return;
  std::string& body = r.outcome.body;
  const std::size_t room = std::min(split->body, r.job.output_limit) + (r.job.read_frames ? 0 : 1);
  if (r.job.body_buffer) body = r.job.body_buffer(room);
  body.reserve(room);
  advise_huge_pages(body.data(), body.capacity());
  body.assign(std::string_view(out).substr(split->head));
  out.resize(split->head);
  r.body_length = split->body;
  r.body_mapped = body.size();
  if (r.job.body_came && !body.empty()) r.job.body_came(body, r.body_length);
}

// The room is mapped a few MiB ahead of the bytes, not all at once: a length
// a worker declared is not yet bytes it sent.
void map_body_ahead(Running& r) {
  constexpr std::size_t kAhead = std::size_t{4} << 20;
  std::string& body = r.outcome.body;
  if (r.body_mapped >= body.size() + kAhead / 2) return;
  const std::size_t end = std::min(body.capacity(), body.size() + kAhead);
  if (end > r.body_mapped) map_now(body.data() + r.body_mapped, end - r.body_mapped);
  r.body_mapped = std::max(r.body_mapped, end);
}

bool read_body(Running& r) {
  std::string& body = r.outcome.body;
  map_body_ahead(r);
  const std::size_t before = body.size();
  const bool got = read_available(r.out, body, body_limit(r));
  const std::size_t end = std::min(body.size(), r.body_length);
  if (r.job.body_came && end > before) r.job.body_came(std::string_view(body).substr(before, end - before), r.body_length);
  return got;
}

void kill_child(Running& r);

// Frames are handed over as soon as they are whole; each restarts the clock.
void take_frames(Running& r) {
  if (!r.job.read_frames || r.outcome.bad_frame || r.outcome.out.empty()) return;
  std::string& body = r.outcome.body;
  if (r.body_length > 0 && body.size() < r.body_length) return;
  const auto taken = r.job.read_frames(r.outcome.out, body);
  // A body given is taken with its head, or the output is refused.
  if (!taken.has_value() || (r.body_length > 0 && (!body.empty() || *taken != r.outcome.out.size()))) {
    r.outcome.bad_frame = true;
    kill_child(r);
    return;
  }
  r.body_length = 0;
  if (*taken == 0) return;
  r.framed = true;
  r.outcome.out.erase(0, *taken);
  r.deadline = Clock::now() + r.job.time_limit;
}

// False when nothing more is there for now.
bool read_output(Running& r) {
  std::string& out = r.outcome.out;
  const bool got = r.body_length > 0 ? read_body(r) : read_available(r.out, out, r.job.output_limit);
  take_frames(r);
  start_body(r);
  if (out.size() + r.outcome.body.size() > r.job.output_limit) {
    // Past the longest possible output it is wrong anyway: stop taking it,
    // and the child's next write fails.
    r.outcome.body.resize(std::min(r.outcome.body.size(), r.job.output_limit - std::min(out.size(), r.job.output_limit)));
    out.resize(std::min(out.size(), r.job.output_limit));
    r.outcome.too_much_output = true;
    r.out.reset();
  }
  return got;
}

bool read_error(Running& r) {
  const bool got = read_available(r.err, r.outcome.err, kErrorLimit);
  if (r.outcome.err.size() > kErrorLimit) r.outcome.err.resize(kErrorLimit);  // the rest is dropped
  return got;
}

std::string_view input_head(const ChildJob& job) {
  return job.input_head != nullptr ? job.input_head->view() : std::string_view();
}

std::size_t input_size(const ChildJob& job) {
  return input_head(job).size() + (job.input != nullptr ? job.input->size() : 0);
}

// The head, then the input, as one stream.
void write_input(Running& r) {
  const std::string_view head = input_head(r.job);
  const void* from = nullptr;
  std::size_t left = 0;
  if (r.written < head.size()) {
    from = head.data() + r.written;
    left = head.size() - r.written;
  } else {
    from = r.job.input->data() + (r.written - head.size());
    left = r.job.input->size() - (r.written - head.size());
  }
  const ssize_t put = ::write(r.in.get(), from, left);
  if (put > 0) r.written += static_cast<std::size_t>(put);
  // EPIPE: the child stopped reading (it refused the job early); its exit
  // status will say so.
  if (put < 0 && errno != EAGAIN && errno != EINTR) r.in.reset();
  if (r.written == input_size(r.job)) r.in.reset();  // end of file for the child
}

bool stopped(const ChildJob& job) { return job.stop != nullptr && job.stop->load(); }

void kill_child(Running& r) {
  if (r.killed) return;
  ::kill(r.pid, SIGKILL);
  r.killed = true;
}

}  // namespace

struct ChildLoop::State {
  unsigned most_alive = 1;
  ExitWatch watch;
  UniqueFd wake_read, wake_write;  // one byte wakes the loop's poll

  std::mutex mutex;  // guards what follows
  std::deque<Waiting> submitted;
  std::uint64_t next_sequence = 0;
  std::uint64_t cancel_before = 0;  // jobs numbered below this are cancelled
  bool stopping = false;

  std::thread thread;

  explicit State(ExitWatch w) : watch(std::move(w)) {}
  void wake() const noexcept {
    const char byte = 0;
    (void)!::write(wake_write.get(), &byte, 1);  // a full pipe already wakes it
  }
  // The loop's own thread only, from here on.
  JobQueue waiting;
  std::list<Running> running;
  std::vector<pollfd> fds;

  void run();
  std::uint64_t take_submitted(bool& stop);
  void cancel_jobs(std::uint64_t cancel_below);
  void start_waiting();
  void keep_pace();
  int keep_deadlines();
  std::size_t fill_poll_set();
  void end_all(int poll_error);
  void serve_ready();
  void give_way(Running& r);
  void reap_ended(std::size_t watch_at);
  std::expected<Running, std::string> start_one(Waiting& next);
  void end_running(Running& r);
};

std::expected<Running, std::string> ChildLoop::State::start_one(Waiting& next) {
  ChildJob& job = next.job;
  std::optional<PipeEnds> pipes[3];
  for (auto& pipe : pipes) {
    auto made = make_cloexec_pipe();
    if (!made.has_value()) return std::unexpected(system_failure("create the worker's pipes", "pipe", made.error()));
    pipe = std::move(*made);
  }
  auto& [in_pipe, out, err] = pipes;
  const auto pid = start_child(job.argv, job.environment,
                               {.in = in_pipe->read_end.get(), .out = out->write_end.get(), .err = err->write_end.get()},
                               job.limits);
  if (!pid.has_value()) return std::unexpected(pid.error());
  if (auto watched = watch.add(*pid); !watched.has_value()) {
    ::kill(*pid, SIGKILL);
    while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(watched.error());
  }
  const auto deadline = Clock::now() + job.time_limit;
  Running r{.pid = *pid,
            .sequence = next.sequence,
            .job = std::move(next.job),
            .on_end = std::move(next.on_end),
            .deadline = deadline,
            .in = std::move(in_pipe->write_end),
            .out = std::move(out->read_end),
            .err = std::move(err->read_end)};
  for (const UniqueFd* fd : {&r.in, &r.out, &r.err}) set_nonblocking(*fd);
  if (r.in.valid() && input_size(r.job) == 0) r.in.reset();
  return r;
}

// The child has ended: what it left in the pipes is taken (a grandchild
// still holding them open is not waited for), and it is reaped.
void ChildLoop::State::end_running(Running& r) {
  // Bounded: a grandchild may hold a pipe and write on; a pipe's own
  // content is a few reads.
  for (int reads = 0; reads < 256 && r.out.valid() && read_output(r); ++reads) {
  }
  for (int reads = 0; reads < 256 && r.err.valid() && read_error(r); ++reads) {
  }
  int status = 0;
  pid_t waited = -1;
  while ((waited = ::waitpid(r.pid, &status, 0)) < 0 && errno == EINTR) {
  }
  const int wait_error = errno;
  // ECHILD: the host reaps children itself (SIGCHLD ignored, or a handler
  // of its own); the kernel may still keep the status for the child's handle.
  if (waited != r.pid && wait_error == ECHILD) {
    if (const auto kept = watch.status_reaped_elsewhere(r.pid); kept.has_value()) {
      status = *kept;
      waited = r.pid;
    }
  }
  watch.remove(r.pid);
  if (waited == r.pid && WIFEXITED(status)) r.outcome.exit_code = WEXITSTATUS(status);
  if (waited == r.pid && WIFSIGNALED(status)) r.outcome.signal = WTERMSIG(status);
  if (waited != r.pid) r.outcome.start_error = system_failure("wait for the worker", "waitpid", wait_error);
}

// Moves what other threads handed over into `waiting`; the jobs numbered
// below the result are cancelled (all of them once the loop stops).
std::uint64_t ChildLoop::State::take_submitted(bool& stop) {
  std::lock_guard lock(mutex);
  for (Waiting& w : submitted) waiting.push(std::move(w));
  submitted.clear();
  stop = stopping;
  return stopping ? UINT64_MAX : cancel_before;
}

// Cancelled jobs that wait end now; running ones once they are reaped.
void ChildLoop::State::cancel_jobs(std::uint64_t cancel_below) {
  waiting.take_out([cancel_below](const Waiting& w) { return w.sequence < cancel_below || stopped(w.job); },
                   [](Waiting& w) { w.on_end(ChildOutcome{.cancelled = true}); });
  for (Running& r : running) {
    if ((r.sequence < cancel_below || stopped(r.job)) && !r.outcome.cancelled && !r.outcome.timed_out) {
      kill_child(r);
      r.outcome.cancelled = true;
    }
  }
}

void ChildLoop::State::start_waiting() {
  while (running.size() < most_alive && !waiting.empty()) {
    Waiting next = waiting.pop();
    auto started = start_one(next);
    if (!started.has_value()) {
      // start_one moves the job only once the child runs.
      next.on_end(ChildOutcome{.start_error = started.error()});
      continue;
    }
    running.push_back(std::move(*started));
  }
}

// Holds the jobs too far ahead of their pace group's least, and lets go
// those it came near again.
void ChildLoop::State::keep_pace() {
  for (Running& r : running) {
    r.held = false;
    if (!r.job.pace.has_value() || r.killed || !r.out.valid()) continue;
    const Pace& pace = *r.job.pace;
    const std::uint64_t position = pace.position();
    for (const Running& other : running) {
      if (&other == &r || !other.job.pace.has_value() || other.job.pace->group != pace.group || other.killed ||
          !other.out.valid()) {
        continue;
      }
      if (other.job.pace->position() + pace.lead < position) {
        r.held = true;
        break;
      }
    }
  }
}

// Kills a child past its time (it is then reaped as any other), and says how
// long poll may wait: until the next deadline, or as the exit watch needs.
int ChildLoop::State::keep_deadlines() {
  const auto now = Clock::now();
  auto wake_at = Clock::time_point::max();
  for (Running& r : running) {
    if (r.held) r.deadline = now + r.job.time_limit;  // held: not its own doing
    if (!r.killed && now >= r.deadline) {
      kill_child(r);
      r.outcome.timed_out = true;
    }
    if (!r.killed) wake_at = std::min(wake_at, r.deadline);
  }
  int timeout_ms = -1;
  if (watch.ended_unseen()) {
    timeout_ms = 0;
  } else if (wake_at != Clock::time_point::max()) {
    timeout_ms = static_cast<int>(std::clamp<std::int64_t>(
        std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count(), 0, 60'000));
  }
  if (const int longest = watch.longest_wait_ms(); longest >= 0 && (timeout_ms < 0 || timeout_ms > longest)) {
    timeout_ms = longest;
  }
  return timeout_ms;
}

// The wake pipe, each child's open streams, then the exit watch's own; the
// index where the watch's begin.
std::size_t ChildLoop::State::fill_poll_set() {
  fds.clear();
  fds.push_back({wake_read.get(), POLLIN, 0});
  for (const Running& r : running) {
    for (const UniqueFd* fd : {&r.in, &r.out, &r.err}) {
      if (fd->valid() && !(fd == &r.out && r.held)) {
        fds.push_back({fd->get(), static_cast<short>(fd == &r.in ? POLLOUT : POLLIN), 0});
      }
    }
  }
  const std::size_t watch_at = fds.size();
  watch.append_poll_fds(fds);
  return watch_at;
}

// Nothing can be waited for any more: every job ends, now.
void ChildLoop::State::end_all(int poll_error) {
  for (Running& r : running) kill_child(r);
  for (Running& r : running) {
    end_running(r);
    r.outcome.start_error = system_failure("wait for the workers", "poll", poll_error);
    r.on_end(std::move(r.outcome));
  }
  running.clear();
}

// Serves every descriptor that is ready, in the order they were listed.
void ChildLoop::State::serve_ready() {
  if ((fds[0].revents & POLLIN) != 0) {
    char buffer[256];
    while (::read(wake_read.get(), buffer, sizeof buffer) > 0) {
    }
  }
  std::size_t index = 1;
  for (Running& r : running) {
    for (UniqueFd* fd : {&r.in, &r.out, &r.err}) {
      if (!fd->valid() || (fd == &r.out && r.held)) continue;
      const short ready = fds[index++].revents;
      if (ready == 0) continue;
      if (fd == &r.in) {
        write_input(r);
      } else if (fd == &r.out) {
        (void)read_output(r);
      } else {
        (void)read_error(r);
      }
    }
    give_way(r);
  }
}

// A share at a page's end gives its worker to another call that waits; the
// range starts a new engine for the rest later. Alone, it keeps its worker.
void ChildLoop::State::give_way(Running& r) {
  if (!r.framed) return;
  r.framed = false;
  if (!r.job.yields || r.killed || !waiting.another_call_waits(r.job.call)) return;
  kill_child(r);
  r.outcome.yielded = true;
}

void ChildLoop::State::reap_ended(std::size_t watch_at) {
  for (const pid_t pid : watch.ended(std::span(fds).subspan(watch_at))) {
    const auto it = std::find_if(running.begin(), running.end(), [pid](const Running& r) { return r.pid == pid; });
    if (it == running.end()) continue;
    end_running(*it);
    auto on_end = std::move(it->on_end);
    ChildOutcome outcome = std::move(it->outcome);
    running.erase(it);
    on_end(std::move(outcome));
  }
}

void ChildLoop::State::run() {
  for (;;) {
    bool stop = false;
    cancel_jobs(take_submitted(stop));
    start_waiting();
    if (stop && running.empty()) return;
    keep_pace();
    const int timeout_ms = keep_deadlines();
    const std::size_t watch_at = fill_poll_set();
    // nfds_t is narrower than size_t on macOS; a few entries per child.
    if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout_ms) < 0 && errno != EINTR) {
      end_all(errno);
      continue;
    }
    serve_ready();
    reap_ended(watch_at);
  }
}

ChildLoop::ChildLoop(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<ChildLoop>, std::string> ChildLoop::start(unsigned most_alive) {
  auto watch = ExitWatch::create();
  if (!watch.has_value()) return std::unexpected(watch.error());
  auto wake = make_cloexec_pipe();
  if (!wake.has_value()) return std::unexpected(system_failure("create the loop's pipe", "pipe", wake.error()));
  auto state = std::make_unique<State>(std::move(*watch));
  state->most_alive = std::max(1u, most_alive);
  state->wake_read = std::move(wake->read_end);
  state->wake_write = std::move(wake->write_end);
  set_nonblocking(state->wake_read);
  set_nonblocking(state->wake_write);
  // The loop's thread takes no signal of the host's: they go to its own threads.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  State* raw = state.get();
  std::string failed;
  try {
    state->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& error) {
    failed = system_failure("start the loop's thread", "pthread_create", error.code().value());
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (!failed.empty()) return std::unexpected(failed);
  return std::unique_ptr<ChildLoop>(new ChildLoop(std::move(state)));
}

ChildLoop::~ChildLoop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake();
  state_->thread.join();
}

void ChildLoop::submit(ChildJob job, std::function<void(ChildOutcome)> on_end) {
  {
    std::lock_guard lock(state_->mutex);
    state_->submitted.push_back(Waiting{state_->next_sequence++, false, std::move(job), std::move(on_end)});
  }
  state_->wake();
}

void ChildLoop::submit_first(ChildJob job, std::function<void(ChildOutcome)> on_end) {
  {
    std::lock_guard lock(state_->mutex);
    state_->submitted.push_back(Waiting{state_->next_sequence++, true, std::move(job), std::move(on_end)});
  }
  state_->wake();
}

void ChildLoop::wake() { state_->wake(); }

void ChildLoop::cancel_all() {
  {
    std::lock_guard lock(state_->mutex);
    state_->cancel_before = state_->next_sequence;
  }
  state_->wake();
}

}  // namespace quillmark::client
