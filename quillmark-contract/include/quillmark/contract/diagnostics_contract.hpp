// Where a worker keeps what it writes to disk, beneath its HOME: the install
// identity in the diagnostics folder, crash reports in its crashes folder,
// and the system's font list that one worker makes for the next. The
// worker's crash hook and the parent that names a report both build the
// paths from these.
#pragma once

#include <string_view>

namespace quillmark::contract {

inline constexpr std::string_view kDiagnosticsFolder = ".quillmark/diagnostics";  // relative to HOME
inline constexpr std::string_view kCrashesFolder = "crashes";                      // inside it

// The system's fonts as the last worker that asked fontconfig listed them,
// with what that listing depended on (Linux).
inline constexpr std::string_view kSystemFontListFile = ".quillmark/system-fonts";  // relative to HOME

// A crash report's file name: "crash-" ... ".json", nothing else.
inline constexpr std::string_view kCrashReportPrefix = "crash-";
inline constexpr std::string_view kCrashReportSuffix = ".json";

}  // namespace quillmark::contract
