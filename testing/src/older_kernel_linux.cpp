/*
 * Makes the calling process behave as if it ran on a kernel without certain calls, or without
 * /proc. Both functions return an empty string on success and otherwise the step that failed with
 * its reason. A loaded seccomp filter cannot be taken off and passes to child processes, so call
 * these in a process that can be given up.
 */
#include "quillmark/testing/older_kernel.hpp"

#include <linux/close_range.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace quillmark::testing {

std::string act_as_older_kernel(const OlderKernel& kernel) {
  // Without this flag an unprivileged process may not load a filter.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "no_new_privs: " + std::string(std::strerror(errno));
  scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return "seccomp_init failed";
  int rc = 0;
  if (kernel.close_range_missing) {
    rc = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(close_range), 0);
  } else if (kernel.close_range_cloexec_missing) {
    // Matches only when the third argument has the CLOEXEC bit: such a call fails with EINVAL,
    // while one with flags 0 goes through.
    rc = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(close_range), 1,
                            SCMP_A2(SCMP_CMP_MASKED_EQ, CLOSE_RANGE_CLOEXEC, CLOSE_RANGE_CLOEXEC));
  }
  if (rc == 0 && kernel.pidfd_open_missing) {
    rc = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(pidfd_open), 0);
  }
  if (rc == 0) rc = ::seccomp_load(filter);
  ::seccomp_release(filter);
  // libseccomp returns negative errno values, hence the minus sign.
  return rc == 0 ? std::string() : "seccomp: " + std::string(std::strerror(-rc));
}

std::string hide_proc() {
  const auto failed = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
  if (::geteuid() != 0) {
    // Read before unshare, because the ids are unmapped in the new user namespace until the maps
    // below are written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed("unshare");
    // The kernel refuses an unprivileged gid_map until setgroups is denied. All three files must
    // be written before /proc is covered.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  } else if (::unshare(CLONE_NEWNS) != 0) {
    return failed("unshare");
  }
  // Otherwise the mount over /proc could spread to the namespace this process came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("making mounts private");
  if (::mount("none", "/proc", "tmpfs", MS_RDONLY, nullptr) != 0) return failed("mounting over /proc");
  return {};
}

}  // namespace quillmark::testing
