/*
 * Closes the descriptors above standard error with one system call or, when that fails for
 * whatever reason, number by number.
 */
#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "quillmark/confine/inherited_descriptors.hpp"

namespace quillmark {
namespace {

// Kernels before 5.9 have no close_range: the descriptors /proc lists, or
// without /proc every number the descriptor limit allows.
void close_one_by_one() noexcept {
  if (DIR* listing = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(listing);
    int highest = -1;
    while (const dirent* entry = ::readdir(listing)) {
      // atoi turns "." and ".." into 0, which the next test drops.
      const int fd = std::atoi(entry->d_name);
      if (fd > STDERR_FILENO && fd != own) highest = std::max(highest, fd);
    }
    ::closedir(listing);
    // Closing waits until the walk has ended, so it cannot disturb the listing; unused numbers
    // merely fail with EBADF.
    for (int fd = STDERR_FILENO + 1; fd <= highest; ++fd) (void)::close(fd);
    return;
  }
  rlimit limit{};
  rlim_t last = 1 << 20;
  // The hard limit, since the soft one may have been lowered below descriptors already open;
  // without a finite value, 1048576 stands.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY) last = limit.rlim_max;
  for (rlim_t fd = STDERR_FILENO + 1; fd < last; ++fd) (void)::close(static_cast<int>(fd));
}

}  // namespace

void close_inherited_descriptors() noexcept {
  if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) == 0) return;
  close_one_by_one();
}

}  // namespace quillmark
