// The operating-system text of a crash report, e.g. "macOS 14.4.1 aarch64".
// Only product_version and os_text touch the system; the parsers are pure.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmark::crash {

// The system's version made of digits and dots (macOS: the product version,
// Linux: the kernel release up to its first other character), or nothing
// when it cannot be read.
[[nodiscard]] std::optional<std::string> product_version();

// The report's `os` text: system name, version and machine.
[[nodiscard]] std::string os_text();

// The version in the buffer that sysctlbyname("kern.osproductversion") filled,
// `reported_length` being the length it gave back.
[[nodiscard]] std::optional<std::string> darwin_product_version(std::span<const char> buffer,
                                                                std::size_t reported_length);

// A kernel release cut before its first character that is not a digit or
// "."; nothing when that leaves no character.
[[nodiscard]] std::optional<std::string> kernel_version(std::string_view release);

// "<system> <version> <machine>", or "<system> <machine>" without a version.
[[nodiscard]] std::string format_os(std::string_view system, const std::optional<std::string>& version,
                                    std::string_view machine);

}  // namespace quillmark::crash
