// Starting the parent's children (workers, qpdf) with limits set before they
// run, and learning at once when one ends.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "child_limits.hpp"
#include "quillmark/core/io.hpp"

namespace quillmark::render {

// How a child ended. A wait that failed leaves both empty.
struct ChildEnd {
  std::optional<int> exit_code;  // set when it exited
  std::optional<int> signal;     // set when a signal ended it
};

// A started child: killed and reaped if it is dropped before it was waited for.
class Child {
 public:
  explicit Child(pid_t pid) noexcept : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // A pid of 0 or -1 would signal a whole process group or every process of
  // the user; only a started child that was not reaped yet is killed.
  void kill() noexcept;
  // How it ended, once it has; nothing while it runs.
  [[nodiscard]] std::optional<ChildEnd> try_wait() noexcept;

 private:
  pid_t pid_;
};

// Starts `argv[0]` (a path, not looked up) with `in`, `out` and `err` as its
// standard input, output and error and `limits` applied. The error says why
// it could not start, exec included.
[[nodiscard]] std::expected<Child, std::string> start_child(const std::vector<std::string>& argv, int in, int out,
                                                            int err, const ChildLimits& limits);

// A descriptor that becomes readable when a child may have ended (a SIGCHLD
// caught while this object lives), for poll to wake on.
class ChildExits {
 public:
  [[nodiscard]] static std::expected<ChildExits, std::string> watch();
  ChildExits(ChildExits&& other) noexcept;
  ChildExits& operator=(ChildExits&&) = delete;
  ChildExits(const ChildExits&) = delete;
  ChildExits& operator=(const ChildExits&) = delete;
  ~ChildExits();

  [[nodiscard]] int fd() const noexcept { return read_end_.get(); }
  // Empties the descriptor; call before looking at the children.
  void clear() noexcept;

 private:
  ChildExits(UniqueFd read_end, UniqueFd write_end) noexcept;
  UniqueFd read_end_;
  UniqueFd write_end_;
  bool owner_ = true;
};

// The named program's path in $PATH, if it is there.
[[nodiscard]] std::optional<std::string> find_in_path(const std::string& name);

}  // namespace quillmark::render
