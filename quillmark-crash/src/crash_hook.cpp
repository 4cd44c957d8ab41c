#include "quillmark/crash/crash_hook.hpp"

namespace quillmark::crash {

// The report is still to come; the hook in place (the default one) keeps
// writing the failure to standard error.
void install(WorkerKind /*kind*/, bool /*replace_previous*/) {}

}  // namespace quillmark::crash
