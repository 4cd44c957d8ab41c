// What a worker started by the client may take of
// the machine. Set in the child between fork and exec.
#pragma once

#include <cstdint>
#include <optional>

namespace quillmark::client {

struct ChildLimits {
  std::optional<std::uint64_t> cpu_seconds;   // CPU time; SIGXCPU when used up
  std::optional<std::uint64_t> memory_bytes;  // address space; allocations past it fail
  // Largest regular file it may write (its crash report, the install id);
  // pipes are not counted. SIGXFSZ past it.
  std::optional<std::uint64_t> file_bytes;
};

// Applies `limits` to the calling process. Only async-signal-safe calls: it
// runs in a forked child. Where the kernel does not enforce them (macOS) it
// does nothing, and the parent's own time limit is what holds.
void apply_child_limits(const ChildLimits& limits) noexcept;

}  // namespace quillmark::client
