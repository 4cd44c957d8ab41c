/*
 * Makes a pipe with both ends close-on-exec from birth, leaving no gap for a concurrent fork.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "quillmark/core/pipe.hpp"

namespace quillmark {

std::expected<PipeEnds, IoError> make_cloexec_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace quillmark
