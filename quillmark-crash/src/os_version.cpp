/*
 * Cuts raw system version text down to digits and dots and joins it with the system and machine
 * names into one line. The Darwin text must consist wholly of those characters, while a kernel
 * release is cut at the first other one.
 */
#include "quillmark/crash/os_version.hpp"

#include <algorithm>

#include "quillmark/core/utf8.hpp"

namespace quillmark::crash {
namespace {

bool digit_or_dot(char c) { return (c >= '0' && c <= '9') || c == '.'; }

}  // namespace

std::optional<std::string> darwin_product_version(std::span<const char> buffer, std::size_t reported_length) {
  if (reported_length > buffer.size()) return std::nullopt;
  const std::string_view reported(buffer.data(), reported_length);
  // Without a NUL, find returns npos and substr keeps the whole text.
  const std::string_view text = reported.substr(0, reported.find('\0'));
  // An empty text passes: the version is then just empty.
  if (!is_valid_utf8(text) || !std::all_of(text.begin(), text.end(), digit_or_dot)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> kernel_version(std::string_view release) {
  // A release of "6.8.0-45-generic" gives "6.8.0"; one that starts with another character gives
  // nothing.
  const auto end = std::find_if_not(release.begin(), release.end(), digit_or_dot);
  if (end == release.begin()) return std::nullopt;
  return std::string(release.begin(), end);
}

std::string format_os(std::string_view system, const std::optional<std::string>& version,
                      std::string_view machine) {
  std::string text(system);
  if (version.has_value()) {
    text += ' ';
    text += *version;
  }
  text += ' ';
  text += machine;
  return text;
}

}  // namespace quillmark::crash
