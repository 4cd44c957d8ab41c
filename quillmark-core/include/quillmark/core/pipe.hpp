// A pipe whose two ends are closed on exec, so that a spawned child inherits
// only the ends handed to it on purpose.
#pragma once

#include <expected>

#include "quillmark/core/io.hpp"

namespace quillmark {

struct PipeEnds {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Fails with the operating system's error.
[[nodiscard]] std::expected<PipeEnds, IoError> make_cloexec_pipe();

}  // namespace quillmark
