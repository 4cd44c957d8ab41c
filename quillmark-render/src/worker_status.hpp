// What the parent says about a worker that did not give an answer: its exit
// status or the signal that ended it, with the usual cause.
#pragma once

#include <string>

#include "worker_pool.hpp"

namespace quillmark::render {

struct StatusContext {
  unsigned timeout_seconds = 120;
  std::string crash_dir;  // where a worker's crash reports go
};

// "SIGSEGV" for 11 and so on; "signal N" for a number without a name here.
[[nodiscard]] std::string signal_name(int signal);

// One line: what ended the worker and what that usually means.
[[nodiscard]] std::string describe_status(const WorkerResult& result, const StatusContext& context);

}  // namespace quillmark::render
