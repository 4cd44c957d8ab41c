// The binding's process-wide slot, shared by the binders.
#pragma once

#include <memory>

#include "quillmark/pdfium/pdfium_binding.hpp"

namespace quillmark {

// Sets the typed pointers of the entry points the job calls from `api`'s
// addresses.
void assign_called(PdfiumApi& api);

// On the first call in the process, initialises PDFium through `api` and
// makes it the process-wide binding; returns that binding, whichever call set it.
const PdfiumApi& install_binding(std::unique_ptr<PdfiumApi> api);

// Hands PDFium the system's fonts through a table that notes their use
// (system_fonts_consulted), from a PDFium just initialised.
void watch_system_fonts(const PdfiumApi& api);

}  // namespace quillmark
