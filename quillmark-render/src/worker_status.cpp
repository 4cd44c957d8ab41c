/*
 * Turns a WorkerResult into the one-line cause shown for a worker that gave no answer.
 * describe_status tries spawn error, timeout, signal and exit status in that order, and the first
 * that applies decides the text. It takes signal names from signal_name and relies on the form of
 * that function's fallback, so the two must change together.
 */
#include "worker_status.hpp"

#include <csignal>

#include "quillmark/contract/page_worker_contract.hpp"

namespace quillmark::render {

std::string signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGSYS: return "SIGSYS";
    case SIGKILL: return "SIGKILL";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    default: return "signal " + std::to_string(signal);
  }
}

std::string describe_status(const WorkerResult& result, const StatusContext& context) {
  if (!result.spawn_error.empty()) return result.spawn_error;
  const std::string timeout = "--timeout " + std::to_string(context.timeout_seconds) + " s";
  // Must come before the signal branch: a SIGKILL recorded for the timeout would otherwise be
  // reported as a kill from outside.
  if (result.timed_out) return "the worker ran past the time limit (" + timeout + ") and was killed (SIGKILL)";
  if (result.signal.has_value()) {
    const int signal = *result.signal;
    std::string cause;
    switch (signal) {
      case SIGSEGV:
      case SIGBUS:
      case SIGFPE: cause = "a crash in PDFium"; break;
      case SIGILL:
      case SIGTRAP: cause = "a crash in PDFium, which also stops this way when out of memory"; break;
      case SIGABRT: cause = "out of memory or a failed check"; break;
      case SIGSYS: cause = "a confinement violation: a system call the worker may not make"; break;
      // Shares the --timeout text because the worker's CPU limit is set from the same option.
      case SIGXCPU: cause = "it used up the CPU time limit (" + timeout + ")"; break;
      case SIGKILL: cause = "killed from outside, for instance by the system when memory ran out"; break;
      default: break;
    }
    const std::string name = signal_name(signal);
    std::string text = "worker killed by " + name;
    // The fallback name already holds the number: 11 gives "SIGSEGV (signal 11)", but an unnamed
    // 40 stays "signal 40".
    if (!name.starts_with("signal ")) text += " (signal " + std::to_string(signal) + ")";
    return cause.empty() ? text : text + ": " + cause;
  }
  // With neither a signal nor an exit code recorded, the status reads -1.
  const int status = result.exit_code.value_or(-1);
  // Stays empty for a status outside the contract, which is then reported as a bare number.
  std::string meaning;
  if (status == contract::kJobFailed) {
    meaning = " (the job failed)";
  } else if (status == contract::kUsage) {
    meaning = " (the worker refused its command line)";
  } else if (status == contract::kInternalFailure) {
    meaning = " (internal failure of the worker; its crash report is in " +
              (context.crash_dir.empty() ? std::string("~/.quillmark/diagnostics/crashes") : context.crash_dir) + ")";
  }
  return "worker exited with status " + std::to_string(status) + meaning;
}

}  // namespace quillmark::render
