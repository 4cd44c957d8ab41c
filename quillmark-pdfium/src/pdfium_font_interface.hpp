// The table through which PDFium asks for the system's fonts, per platform:
// on Linux answered from the list made once per process, on macOS PDFium's
// own, which asks the system's font service.
#pragma once

#include <cstdint>

#include "quillmark/pdfium/pdfium_binding.hpp"

namespace quillmark {

// The table for a PDFium just initialised; null when it has no system fonts.
[[nodiscard]] FpdfSystemFontInfo* system_font_interface(const PdfiumApi& api);
// Called once PDFium has ended and released the table.
void release_system_font_interface(const PdfiumApi& api, FpdfSystemFontInfo* table);

// How often the table answered a request with a font it had given PDFium
// before since it was made; where that cannot be known, every request.
[[nodiscard]] std::uint64_t fonts_given_again() noexcept;

}  // namespace quillmark
