#include "child_limits.hpp"

namespace quillmark::client {

// macOS accepts RLIMIT_AS and RLIMIT_DATA but does not hold a process to
// them, so no memory limit is set here; the parent's time limit stands in
// for the CPU limit.
void apply_child_limits(const ChildLimits&) noexcept {}

}  // namespace quillmark::client
