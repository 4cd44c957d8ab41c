#include <sys/sysctl.h>

#include <cstddef>

#include "arm64_features.hpp"

namespace quillmark::png::detail {
namespace {

bool has(const char* name) noexcept {
  int value = 0;
  std::size_t size = sizeof value;
  return sysctlbyname(name, &value, &size, nullptr, 0) == 0 && value != 0;
}

}  // namespace

Arm64Features arm64_features() noexcept {
  // Every Apple silicon CPU has both; the query keeps the choice honest.
  return {.crc32 = has("hw.optional.armv8_crc32"), .pmull = has("hw.optional.arm.FEAT_PMULL")};
}

}  // namespace quillmark::png::detail
