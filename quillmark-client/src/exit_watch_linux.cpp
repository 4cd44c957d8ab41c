// Linux: one pidfd per child; it becomes readable when the child ends.
// Kernels before 5.3 have no pidfd_open: such children are looked at with
// waitid(WNOWAIT), which leaves them for the loop to reap, at least every
// few milliseconds.
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>

#include "exit_watch.hpp"
#include "quillmark/core/io.hpp"
#include "system_failure.hpp"

namespace quillmark::client {

namespace {

// The kernel's struct pidfd_info as of Linux 6.15 (its first 64 bytes),
// which this system's headers may predate.
struct PidfdInfo {
  std::uint64_t mask;
  std::uint64_t cgroupid;
  std::uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  std::int32_t exit_code;  // a wait status
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr std::uint64_t kPidfdInfoExit = std::uint64_t{1} << 3;

}  // namespace

struct ExitWatch::Impl {
  std::map<pid_t, UniqueFd> pidfds;
  std::map<pid_t, UniqueFd> ended_pidfds;  // named by ended(), not yet reaped
  std::set<pid_t> looked_at;

  [[nodiscard]] int pidfd_of(pid_t pid) const noexcept {
    if (const auto it = pidfds.find(pid); it != pidfds.end()) return it->second.get();
    if (const auto it = ended_pidfds.find(pid); it != ended_pidfds.end()) return it->second.get();
    return -1;
  }
};

ExitWatch::ExitWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ExitWatch::ExitWatch(ExitWatch&&) noexcept = default;
ExitWatch& ExitWatch::operator=(ExitWatch&&) noexcept = default;
ExitWatch::~ExitWatch() = default;

std::expected<ExitWatch, std::string> ExitWatch::create() { return ExitWatch(std::make_unique<Impl>()); }

std::expected<void, std::string> ExitWatch::add(pid_t pid) {
  // pidfd_open's descriptors are close-on-exec.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0 && errno == ENOSYS) {
    impl_->looked_at.insert(pid);
    return {};
  }
  if (fd < 0) return std::unexpected(system_failure("watch the worker", "pidfd_open", errno));
  impl_->pidfds[pid] = UniqueFd(static_cast<int>(fd));
  return {};
}

void ExitWatch::remove(pid_t pid) noexcept {
  impl_->pidfds.erase(pid);
  impl_->ended_pidfds.erase(pid);
  impl_->looked_at.erase(pid);
}

std::optional<int> ExitWatch::status_reaped_elsewhere(pid_t pid) const noexcept {
  const int fd = impl_->pidfd_of(pid);
  if (fd < 0) return std::nullopt;
  // A child reaped as it exits (SIGCHLD ignored) has its status kept a
  // moment after its handle turns readable.
  for (int attempt = 0; attempt < 50; ++attempt) {
    PidfdInfo info{};
    info.mask = kPidfdInfoExit;
    if (::ioctl(fd, kPidfdGetInfo, &info) != 0 && errno != ESRCH) return std::nullopt;  // before 6.13
    if ((info.mask & kPidfdInfoExit) != 0) return info.exit_code;
    ::usleep(200);
  }
  return std::nullopt;
}

void ExitWatch::append_poll_fds(std::vector<pollfd>& fds) const {
  for (const auto& [pid, fd] : impl_->pidfds) fds.push_back({fd.get(), POLLIN, 0});
}

std::vector<pid_t> ExitWatch::ended(std::span<const pollfd> polled) {
  std::vector<pid_t> pids;
  std::size_t i = 0;
  // The entries are in the map's order, as append_poll_fds wrote them.
  for (auto it = impl_->pidfds.begin(); it != impl_->pidfds.end() && i < polled.size(); ++i) {
    if (polled[i].fd != it->second.get()) break;
    if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      pids.push_back(it->first);
      auto node = impl_->pidfds.extract(it++);
      impl_->ended_pidfds.insert(std::move(node));
    } else {
      ++it;
    }
  }
  for (auto it = impl_->looked_at.begin(); it != impl_->looked_at.end();) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(*it), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == *it) {
      pids.push_back(*it);
      it = impl_->looked_at.erase(it);
    } else {
      ++it;
    }
  }
  return pids;
}

bool ExitWatch::ended_unseen() const noexcept { return false; }

int ExitWatch::longest_wait_ms() const noexcept { return impl_->looked_at.empty() ? -1 : 5; }

}  // namespace quillmark::client
