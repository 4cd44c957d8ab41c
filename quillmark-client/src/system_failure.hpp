// One form for every system call that fails under the client:
// "cannot create a pipe (pipe2): Too many open files", that is what was being
// done, the call, and the system's reason.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "quillmark/core/io_error.hpp"

namespace quillmark::client {

[[nodiscard]] inline std::string system_failure(std::string_view action, std::string_view call, int error) {
  return "cannot " + std::string(action) + " (" + std::string(call) + "): " + std::strerror(error);
}

// The same for a failure the core's I/O reports; one that is not the system's
// keeps its own words.
[[nodiscard]] inline std::string system_failure(std::string_view action, std::string_view call, const IoError& error) {
  if (error.kind == IoError::Kind::Os) return system_failure(action, call, error.os_code);
  return "cannot " + std::string(action) + " (" + std::string(call) + "): " + describe(error);
}

}  // namespace quillmark::client
