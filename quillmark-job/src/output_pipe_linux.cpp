#include <fcntl.h>
#include <sys/stat.h>

#include "quillmark/job/output_pipe.hpp"

namespace quillmark {

void widen_output_pipe(int fd) noexcept {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
  // Unprivileged processes may go up to /proc/sys/fs/pipe-max-size (1 MiB by
  // default); past that the kernel refuses, and the pipe keeps its size.
  (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
}

}  // namespace quillmark
