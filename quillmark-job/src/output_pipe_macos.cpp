#include "quillmark/job/output_pipe.hpp"

namespace quillmark {

// macOS sizes its pipes itself, growing them as writes come; there is nothing
// to ask for.
void widen_output_pipe(int) noexcept {}

}  // namespace quillmark
