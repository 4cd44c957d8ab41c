/*
 * Takes the kernel release and machine name from uname, as a version alone or as the full system
 * line, which falls back to plain "Linux" when uname fails.
 */
#include <sys/utsname.h>

#include "quillmark/core/utf8.hpp"
#include "quillmark/crash/os_version.hpp"

namespace quillmark::crash {

std::optional<std::string> product_version() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::nullopt;
  return kernel_version(names.release);
}

std::string os_text() {
  struct utsname names {};
  if (::uname(&names) != 0) return "Linux";
  return format_os("Linux", kernel_version(names.release), utf8_lossy(names.machine));
}

}  // namespace quillmark::crash
