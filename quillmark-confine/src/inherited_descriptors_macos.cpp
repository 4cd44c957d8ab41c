#include <sys/resource.h>
#include <unistd.h>

#include "quillmark/confine/inherited_descriptors.hpp"

namespace quillmark {

// macOS has no close_range: every number below the descriptor table's size.
void close_inherited_descriptors() noexcept {
  const int last = ::getdtablesize();
  for (int fd = STDERR_FILENO + 1; fd < last; ++fd) (void)::close(fd);
}

}  // namespace quillmark
