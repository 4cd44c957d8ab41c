#include "quillmark/testing/older_kernel.hpp"

#include <linux/close_range.h>
#include <seccomp.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstring>

namespace quillmark::testing {

std::string act_as_older_kernel(const OlderKernel& kernel) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "no_new_privs: " + std::string(std::strerror(errno));
  scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return "seccomp_init failed";
  int rc = 0;
  if (kernel.close_range_missing) {
    rc = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(close_range), 0);
  } else if (kernel.close_range_cloexec_missing) {
    rc = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(close_range), 1,
                            SCMP_A2(SCMP_CMP_MASKED_EQ, CLOSE_RANGE_CLOEXEC, CLOSE_RANGE_CLOEXEC));
  }
  if (rc == 0 && kernel.pidfd_open_missing) {
    rc = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(pidfd_open), 0);
  }
  if (rc == 0) rc = ::seccomp_load(filter);
  ::seccomp_release(filter);
  return rc == 0 ? std::string() : "seccomp: " + std::string(std::strerror(-rc));
}

}  // namespace quillmark::testing
