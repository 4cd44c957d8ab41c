#include <sys/sysctl.h>

#include <array>

#include "quillmark/crash/os_version.hpp"

namespace quillmark::crash {

std::optional<std::string> product_version() {
  std::array<char, 32> buffer{};
  std::size_t length = buffer.size();
  if (::sysctlbyname("kern.osproductversion", buffer.data(), &length, nullptr, 0) != 0) return std::nullopt;
  return darwin_product_version(buffer, length);
}

// The worker is built for Apple silicon only.
std::string os_text() { return format_os("macOS", product_version(), "aarch64"); }

}  // namespace quillmark::crash
