// What a crash report needs that a confined process could no longer get,
// made while every right still holds. A report is then written through a
// descriptor opened now, with no allocation, lock or stdio.
#pragma once

#include <optional>
#include <string>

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


}  // namespace quillmark::crash
