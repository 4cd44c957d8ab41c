#include "worker_pool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "child_process.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/core/pipe.hpp"

namespace quillmark::render {
namespace {

// One pipe; the child's end is handed over at spawn, ours made non-blocking.
using Pipe = PipeEnds;

std::expected<Pipe, std::string> make_pipe() {
  auto made = make_cloexec_pipe();
  if (!made.has_value()) return std::unexpected("pipe: " + describe(made.error()));
  return std::move(*made);
}

using Clock = std::chrono::steady_clock;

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
std::expected<Running, WorkerResult> spawn_worker(const WorkerCommand& command, const WorkerInput& input,
                                                  std::uint32_t page) {
  WorkerResult failed{.page = page};
  std::optional<Pipe> in_pipe;
  UniqueFd in_file;
  if (input.file.has_value()) {
    in_file = UniqueFd(::open(input.file->c_str(), O_RDONLY | O_CLOEXEC));
    if (!in_file.valid()) {
      failed.spawn_error = "cannot open " + *input.file + ": " + std::strerror(errno);
      return std::unexpected(std::move(failed));
    }
  } else if (auto made = make_pipe(); made.has_value()) {
    in_pipe = std::move(*made);
  }
  auto out = make_pipe();
  auto err = make_pipe();
  if ((!in_file.valid() && !in_pipe.has_value()) || !out.has_value() || !err.has_value()) {
    failed.spawn_error = "cannot create pipes";
    return std::unexpected(std::move(failed));
  }

  auto child = start_child({command.worker, command.pdfium, command.digest, std::to_string(page)},
                           in_file.valid() ? in_file.get() : in_pipe->read_end.get(), out->write_end.get(),
                           err->write_end.get(), command.limits);
  if (!child.has_value()) {
    failed.spawn_error = child.error();
    return std::unexpected(std::move(failed));
  }
  Running running{.child = std::make_unique<Child>(std::move(*child)),
                  .deadline = Clock::now() + command.time_limit,
                  .in = in_pipe.has_value() ? std::move(in_pipe->write_end) : UniqueFd(),
                  .out = std::move(out->read_end),
                  .err = std::move(err->read_end),
                  .result = {.page = page}};
  for (const UniqueFd* fd : {&running.in, &running.out, &running.err}) {
    if (fd->valid()) ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);
  }
  if (running.in.valid() && input.bytes.empty()) running.in.reset();
  return running;
}

// Reads what is there straight into `sink`, keeping at most `limit` bytes;
// closes `fd` at end of file or on an error. Returns false when more than
// `limit` bytes came.
bool drain(UniqueFd& fd, std::string& sink, std::size_t limit) {
  // Grown only when full: once the header is in, the room for the whole
  // answer is reserved (reserve_answer), and the last read, of end of file,
  // must not grow it again. The first piece is small; it holds the header.
  constexpr std::size_t kFirstPiece = 64 * 1024;
  if (sink.capacity() == sink.size()) sink.reserve(std::min(limit + 1, std::max(2 * sink.size(), kFirstPiece)));
  const std::size_t before = sink.size();
  if (before >= limit) {  // already cut off: the rest is read and dropped
    char scratch[65536];
    const ssize_t got = ::read(fd.get(), scratch, sizeof scratch);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) fd.reset();
    return got <= 0;
  }
  // One byte past the limit tells that there was more.
  const std::size_t room = std::min(sink.capacity(), limit + 1) - before;
  ssize_t got = -1;
  sink.resize_and_overwrite(before + room, [&](char* data, std::size_t) {
    got = ::read(fd.get(), data + before, room);
    return before + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
  });
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) fd.reset();
  if (sink.size() > limit) {
    sink.resize(limit);
    return false;
  }
  return true;
}

// Once the header line is in, room for the whole answer it announces.
void reserve_answer(std::string& out) {
  if (out.capacity() >= kLongestAnswer) return;
  const std::size_t newline = std::string_view(out).substr(0, contract::kHeaderLimit + 1).find('\n');
  if (newline == std::string_view::npos) return;
  if (const auto png = declared_png_bytes(std::string_view(out).substr(0, newline)); png.has_value()) {
    out.reserve(std::min(kLongestAnswer, newline + 1 + std::min(*png, kLongestAnswer)) + 1);
  }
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

std::optional<std::size_t> declared_png_bytes(std::string_view header) {
  constexpr std::string_view kKey = "\"png_bytes\":";
  const std::size_t at = header.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = header.substr(at + kKey.size());
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end == digits.data()) return std::nullopt;
  return value;
}

std::expected<void, std::string> run_workers(const WorkerCommand& command, const WorkerInput& input,
                                             unsigned jobs, PagePlan& plan,
                                             const std::function<void(WorkerResult)>& on_done) {
  // Wakes poll the moment a worker ends, so the next one starts at once.
  auto exits = ChildExits::watch();
  if (!exits.has_value()) return std::unexpected(exits.error());
  const std::span<const std::uint8_t> pdf = input.bytes;
  std::list<Running> running;
  for (;;) {
    while (running.size() < jobs) {
      const auto page = plan.next(running.size());
      if (!page.has_value()) break;
      auto started = spawn_worker(command, input, *page);
      if (!started.has_value()) {
        plan.finished(*page, PageOutcome::FailedOther);
        on_done(std::move(started.error()));
        continue;
      }
      running.push_back(std::move(*started));
    }
    if (running.empty()) return {};

    // A worker past its time is killed: its pipes then close and it is reaped
    // as any other. Until then poll wakes for the nearest deadline, and when
    // a child ends.
    const auto now = Clock::now();
    auto wake = Clock::time_point::max();
    for (Running& r : running) {
      if (!r.result.timed_out && now >= r.deadline) {
        r.child->kill();
        r.result.timed_out = true;
      }
      if (!r.result.timed_out) wake = std::min(wake, r.deadline);
    }
    const int timeout_ms =
        wake == Clock::time_point::max()
            ? -1
            : static_cast<int>(std::clamp<std::int64_t>(
                  std::chrono::ceil<std::chrono::milliseconds>(wake - now).count(), 0, 60'000));

    std::vector<pollfd> fds{{exits->fd(), POLLIN, 0}};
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
    exits->clear();
    // Serve every descriptor that is ready; a descriptor that is not ready
    // just comes back empty-handed (all are non-blocking).
    std::size_t index = 1;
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
          reserve_answer(r.result.out);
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
      const auto end = r.child->try_wait();
      if (!end.has_value()) {
        ++it;
        continue;
      }
      r.result.exit_code = end->exit_code;
      r.result.signal = end->signal;
      if (!end->exit_code.has_value() && !end->signal.has_value()) r.result.spawn_error = "cannot wait for the worker";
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
