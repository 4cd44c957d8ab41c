// What every worker executable does before it looks at its command line, and
// what its confinement keeps. Each worker's main stays a few lines.
#pragma once

#include "quillmark/confine/confine.hpp"
#include "quillmark/crash/crash_hook.hpp"

namespace quillmark {

// "quillmark-page-worker", "quillmark-pdf-worker" or "quillmark-engine-worker".
[[nodiscard]] const char* worker_program_name(crash::WorkerKind kind) noexcept;

// Makes the process a worker of `kind`. First it closes every descriptor it
// inherited above standard error. Then a reader that goes away fails the
// write instead of killing the process, running out of memory prints one line
// and aborts (no report), an internal failure goes through the crash hook, and
// a crash signal (SIGSEGV, SIGABRT, ...) leaves a report before it ends the
// process.
void begin_worker_process(crash::WorkerKind kind);

// What the confined job keeps: the crash folder, and what a report needs that
// the confined job could no longer get (prepare_reports: the install
// identity, read or created now, and a file for the report). Made now, since
// the confined job can only be granted folders that exist.
[[nodiscard]] ConfinementPlan plan_worker_confinement();

}  // namespace quillmark
