// Plays an older Linux kernel to this process and to every process it starts
// from then on: a seccomp filter makes the system calls that kernel lacks fail
// as they fail there. Neither this nor hide_proc can be taken back; tests use
// them in a death test's child.
#pragma once

#include <ostream>
#include <string>

namespace quillmark::testing {

struct OlderKernel {
  const char* name;
  bool close_range_missing;          // before 5.9: ENOSYS
  bool close_range_cloexec_missing;  // 5.9 and 5.10: CLOSE_RANGE_CLOEXEC is EINVAL
  bool pidfd_open_missing;           // before 5.3: ENOSYS
};

inline void PrintTo(const OlderKernel& kernel, std::ostream* os) { *os << kernel.name; }

// Empty once the filter is in place; what failed otherwise.
[[nodiscard]] std::string act_as_older_kernel(const OlderKernel& kernel);

// Plays a system without /proc (a bare container or chroot) to this process
// and what it starts: an empty file system mounted over /proc in a mount
// namespace of its own, inside a user namespace where it is not privileged.
// Empty once done; what failed otherwise (no namespaces to be had).
[[nodiscard]] std::string hide_proc();

}  // namespace quillmark::testing
