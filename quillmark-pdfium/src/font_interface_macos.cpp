#include "pdfium_font_interface.hpp"
#include "quillmark/pdfium/system_fonts.hpp"

namespace quillmark {

// PDFium asks the system's font service itself; nothing is listed here.
const std::vector<SystemFont>& system_fonts() {
  static const std::vector<SystemFont> none;
  return none;
}

void forgo_system_fonts() noexcept {}

void keep_system_font_list(std::string) {}

// The system's service answers; which font it gave is not known here.
std::uint64_t fonts_given_again() noexcept { return system_font_requests(); }

FpdfSystemFontInfo* system_font_interface(const PdfiumApi& api) { return api.FPDF_GetDefaultSystemFontInfo(); }

void release_system_font_interface(const PdfiumApi& api, FpdfSystemFontInfo* table) {
  api.FPDF_FreeDefaultSystemFontInfo(table);
}

}  // namespace quillmark
