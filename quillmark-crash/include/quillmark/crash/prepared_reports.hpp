// What a crash report needs that a confined process could no longer get,
// made while every right still holds. A report is then written through a
// descriptor opened now, with no allocation, lock or stdio.
#pragma once

#include <optional>
#include <string>

#include "quillmark/crash/crash_hook.hpp"

namespace quillmark::crash {

struct PreparedReports {
  std::string crash_dir;          // $HOME/.quillmark/diagnostics/crashes
  // A file in the crash folder that the confined process must be let remove
  // (macOS names the report's file before it is whole); empty on Linux.
  std::string scratch_file;
};

// Makes the crash folder, reads or creates the install identity, reads the
// system text, and opens the crash folder and a fresh file in it for one
// report. Nothing when no report could be written (no usable HOME, a folder
// or the identity cannot be made); the failure hook then writes none either.
// Done once: later calls give the first answer again.
[[nodiscard]] std::optional<PreparedReports> prepare_reports();

// Lists the loaded images again, with their address ranges and build
// identifiers, for the frames of a report made at a signal. prepare_reports
// lists them; a worker lists them again once PDFium is loaded.
void describe_loaded_images();

// From now on SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP and SIGSYS
// leave a report (kind "signal", the signal's name as its exception type)
// once prepare_reports has run, and one line on standard error:
//   quillmark-page-worker: killed by SIGSEGV; crash report crash-20250102T030405Z-page-worker.json
// ("...; no crash report" when none could be written). Then the signal's
// default action ends the process. A fault inside the handler ends the
// process by that signal at once. Installs an alternate signal stack, so
// that a stack overflow is reported too.
void install_signal_reports(WorkerKind kind);

// The next SIGABRT is an abort the worker chose (it ran out of memory and
// said so): it leaves no report and no line. Async-signal-safe.
void leave_next_abort_unreported() noexcept;

}  // namespace quillmark::crash
