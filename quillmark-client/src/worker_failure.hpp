// What a worker's ending means, as a Failure: its signal and the usual cause,
// its exit status, the crash report it names. One place for the words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "child_loop.hpp"
#include "quillmark/client/client.hpp"

namespace quillmark::client {

// "SIGSEGV" for 11 and so on; "signal N" for a number without a name here.
[[nodiscard]] std::string signal_name(int signal);

// Where a worker whose HOME is `home` leaves its crash reports; empty for a
// HOME that is not an absolute path (the worker then leaves none).
[[nodiscard]] std::string crash_folder_for_home(std::string_view home);

// The crash report named by the signal crash line a worker writes last on
// its standard error ("quillmark-page-worker: killed by SIGSEGV; crash report
// crash-<...>.json"), when that line names the signal that ended it and the
// report is a regular file in `crash_folder`. Its path, or nothing.
[[nodiscard]] std::optional<std::string> named_crash_report(std::string_view worker_stderr,
                                                            const std::string& crash_folder,
                                                            std::string_view signal);

struct EndingContext {
  std::uint64_t time_limit_ms = 0;
  std::string crash_folder;
};

// The failure for a worker's ending that is neither a checked answer nor the
// job's own failure (status 1): not started, cancelled, timed out, too much
// output, a signal, status 101 or 2 or one the contract does not have.
[[nodiscard]] Failure failure_for_ending(const ChildOutcome& outcome, const EndingContext& context);

// "13,200,000".
[[nodiscard]] std::string with_thousands(std::uint64_t value);

}  // namespace quillmark::client
