// Joining path pieces the way the reporter names its files.
#pragma once

#include <string>
#include <string_view>

namespace quillmark::crash {

// A "/" goes in between unless `base` already ends with one; an empty base
// gives `name` alone.
[[nodiscard]] inline std::string join_path(std::string_view base, std::string_view name) {
  std::string path(base);
  if (!path.empty() && !path.ends_with('/')) path += '/';
  path += name;
  return path;
}

}  // namespace quillmark::crash
