// Starting a worker inside someone else's process: it gets standard input,
// output and error and nothing else of ours, the environment we name, every
// signal at its default and none blocked, and its limits, all before it runs.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "child_limits.hpp"

namespace quillmark::client {

struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Copies of `strings` with the null-ended array of pointers to them that
// exec and posix_spawn take. Not copyable: the pointers point into it.
class ExecStrings {
 public:
  explicit ExecStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
    for (std::string& text : strings_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  ExecStrings(const ExecStrings&) = delete;
  ExecStrings& operator=(const ExecStrings&) = delete;
  [[nodiscard]] char* const* data() const noexcept { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// Starts `argv[0]` (a path, never looked up) with `environment` ("NAME=value")
// as its whole environment. The error names the system's reason, exec's
// included. The caller owns the child: it must reap it.
[[nodiscard]] std::expected<pid_t, std::string> start_child(const std::vector<std::string>& argv,
                                                            const std::vector<std::string>& environment,
                                                            ChildStreams streams, const ChildLimits& limits);

}  // namespace quillmark::client
