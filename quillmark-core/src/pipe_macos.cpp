#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "quillmark/core/pipe.hpp"

namespace quillmark {

// macOS has no pipe2: the flag is set right after. A fork on another thread
// in between would inherit the ends; our programs spawn from one thread.
std::expected<PipeEnds, IoError> make_cloexec_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected(IoError::from_errno(errno));
  PipeEnds ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (const UniqueFd* end : {&ends.read_end, &ends.write_end}) {
    if (::fcntl(end->get(), F_SETFD, FD_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  }
  return ends;
}

}  // namespace quillmark
