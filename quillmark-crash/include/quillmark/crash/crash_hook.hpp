// The crash hook: on an internal failure it leaves a JSON crash report under
// $HOME/.quillmark/diagnostics/crashes/.
#pragma once

#include <cstdint>

namespace quillmark::crash {

// Names the worker process in crash reports.
enum class WorkerKind : std::uint8_t { EngineWorker = 0, PdfWorker = 1, PageWorker = 2 };

// Sets the crash hook as the process's failure hook. With `replace_previous`
// false the hook in place stays chained and runs first.
void install(WorkerKind kind, bool replace_previous);

}  // namespace quillmark::crash
