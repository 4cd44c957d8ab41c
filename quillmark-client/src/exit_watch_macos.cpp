// macOS: one kqueue for every child, with an EVFILT_PROC NOTE_EXIT event for
// each; the kqueue itself becomes readable when one of them ends.
#include <sys/event.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "exit_watch.hpp"
#include "quillmark/core/io.hpp"
#include "system_failure.hpp"

namespace quillmark::client {

struct ExitWatch::Impl {
  UniqueFd queue;
  std::set<pid_t> watched;
  std::vector<pid_t> gone;  // ended before they could be watched
};

ExitWatch::ExitWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ExitWatch::ExitWatch(ExitWatch&&) noexcept = default;
ExitWatch& ExitWatch::operator=(ExitWatch&&) noexcept = default;
ExitWatch::~ExitWatch() = default;

std::expected<ExitWatch, std::string> ExitWatch::create() {
  auto impl = std::make_unique<Impl>();
  impl->queue = UniqueFd(::kqueue());  // not inherited across fork
  if (!impl->queue.valid()) return std::unexpected(system_failure("watch the workers", "kqueue", errno));
  return ExitWatch(std::move(impl));
}

std::expected<void, std::string> ExitWatch::add(pid_t pid) {
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(impl_->queue.get(), &change, 1, nullptr, 0, nullptr) != 0) {
    // A child that has ended already cannot be watched: it is done.
    if (errno == ESRCH) {
      impl_->gone.push_back(pid);
      return {};
    }
    return std::unexpected(system_failure("watch the worker", "kevent", errno));
  }
  impl_->watched.insert(pid);
  return {};
}

void ExitWatch::remove(pid_t pid) noexcept {
  if (impl_->watched.erase(pid) == 0) return;
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_DELETE, 0, 0, nullptr);
  (void)::kevent(impl_->queue.get(), &change, 1, nullptr, 0, nullptr);
}

// macOS keeps no status for a child someone else reaped.
std::optional<int> ExitWatch::status_reaped_elsewhere(pid_t) const noexcept { return std::nullopt; }

void ExitWatch::append_poll_fds(std::vector<pollfd>& fds) const {
  // A child that ended before it was watched needs a wake-up of its own.
  fds.push_back({impl_->queue.get(), POLLIN, 0});
}

std::vector<pid_t> ExitWatch::ended(std::span<const pollfd>) {
  std::vector<pid_t> pids = std::move(impl_->gone);
  impl_->gone.clear();
  struct kevent events[64];
  const timespec now{0, 0};
  for (;;) {
    const int got = ::kevent(impl_->queue.get(), nullptr, 0, events, 64, &now);
    if (got <= 0) break;
    for (int i = 0; i < got; ++i) {
      const auto pid = static_cast<pid_t>(events[i].ident);
      if (impl_->watched.erase(pid) > 0) pids.push_back(pid);
    }
    if (got < 64) break;
  }
  return pids;
}

bool ExitWatch::ended_unseen() const noexcept { return !impl_->gone.empty(); }

int ExitWatch::longest_wait_ms() const noexcept { return -1; }

}  // namespace quillmark::client
