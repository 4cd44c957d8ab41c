// Expected image UUIDs, taken from readelf rather than from the code under test.
#pragma once

#include <cctype>
#include <optional>
#include <regex>
#include <string>

#include "quillmark/testing/process.hpp"

namespace quillmark::testing {

// The GNU build-id of the ELF file at `path` as a frame carries it: its first
// 16 bytes, zero-padded, as uppercase UUID text.
inline std::optional<std::string> readelf_uuid(const std::string& path) {
  const auto result = run_process("/usr/bin/readelf", {.args = {"-n", path}});
  std::smatch match;
  if (!std::regex_search(result.out, match, std::regex("Build ID: ([0-9a-f]+)"))) return std::nullopt;
  std::string hex = match[1].str();
  hex.resize(32, '0');
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::size_t at : {20u, 16u, 12u, 8u}) hex.insert(at, "-");
  return hex;
}

inline std::string file_name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace quillmark::testing
