#include <sys/resource.h>

#include <algorithm>

#include "child_limits.hpp"

namespace quillmark::client {
namespace {

void lower(int resource, std::uint64_t soft, std::uint64_t hard) noexcept {
  rlimit current{};
  if (::getrlimit(resource, &current) != 0) return;
  // Never above what this process may use itself: raising a hard limit fails.
  const auto cap = [&](std::uint64_t value) {
    return current.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(value)
                                             : std::min(static_cast<rlim_t>(value), current.rlim_max);
  };
  const rlimit wanted{.rlim_cur = cap(soft), .rlim_max = cap(hard)};
  (void)::setrlimit(resource, &wanted);
}

}  // namespace

void apply_child_limits(const ChildLimits& limits) noexcept {
  // The soft CPU limit sends SIGXCPU, which the worker does not catch; the
  // hard one a second later is SIGKILL, should it be caught after all.
  if (limits.cpu_seconds.has_value()) lower(RLIMIT_CPU, *limits.cpu_seconds, *limits.cpu_seconds + 1);
  if (limits.memory_bytes.has_value()) lower(RLIMIT_AS, *limits.memory_bytes, *limits.memory_bytes);
  if (limits.file_bytes.has_value()) lower(RLIMIT_FSIZE, *limits.file_bytes, *limits.file_bytes);
}

}  // namespace quillmark::client
