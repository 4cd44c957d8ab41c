// Learning that a child has ended without a SIGCHLD handler, which belongs to
// the host: each child is watched through a descriptor poll can wait on
// (a pidfd on Linux, a kqueue with EVFILT_PROC on macOS).
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillmark::client {

class ExitWatch {
 public:
  [[nodiscard]] static std::expected<ExitWatch, std::string> create();
  ExitWatch(ExitWatch&&) noexcept;
  ExitWatch& operator=(ExitWatch&&) noexcept;
  ~ExitWatch();

  // Starts watching a child that was not reaped yet.
  [[nodiscard]] std::expected<void, std::string> add(pid_t pid);
  // Forgets it, once it is reaped.
  void remove(pid_t pid) noexcept;
  // The wait status of a child that ended and that someone else reaped (a
  // host that ignores SIGCHLD, or reaps every child), where the kernel keeps
  // it for the handle (Linux 6.15 on); nothing otherwise.
  [[nodiscard]] std::optional<int> status_reaped_elsewhere(pid_t pid) const noexcept;
  // Appends what poll must wait on for reading.
  void append_poll_fds(std::vector<pollfd>& fds) const;
  // After poll, given the entries append_poll_fds added: the children that
  // have ended since. Each is named once.
  [[nodiscard]] std::vector<pid_t> ended(std::span<const pollfd> polled);
  // Whether ended() has children to name that poll will not wake for.
  [[nodiscard]] bool ended_unseen() const noexcept;
  // How long poll may wait before ended() must look again (-1: no limit),
  // for children no descriptor stands for.
  [[nodiscard]] int longest_wait_ms() const noexcept;

  struct Impl;

 private:
  explicit ExitWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmark::client
