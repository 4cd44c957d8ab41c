// The platform's interface to the system's fonts, passed through a table of
// ours that notes when PDFium asks for a font or the font list, so that a
// job can start from a PDFium that has not yet looked at them.
#include <atomic>
#include <cstdint>

#include "pdfium_font_interface.hpp"
#include "pdfium_slot.hpp"

namespace quillmark {
namespace {

FpdfSystemFontInfo* system_default = nullptr;
FpdfSystemFontInfo watch{};
std::atomic<bool> consulted{false};
std::atomic<std::uint64_t> requests{0};

void note_consulted() noexcept {
  consulted.store(true, std::memory_order_relaxed);
  requests.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void watch_system_fonts(const PdfiumApi& api) {
  consulted.store(false, std::memory_order_relaxed);
  system_default = system_font_interface(api);
  // A build without the system's fonts never consults them.
  if (system_default == nullptr) return;
  watch.version = 1;
  watch.Release = [](FpdfSystemFontInfo*) {
    if (system_default->Release != nullptr) system_default->Release(system_default);
  };
  watch.EnumFonts = [](FpdfSystemFontInfo*, void* mapper) {
    note_consulted();
    if (system_default->EnumFonts != nullptr) system_default->EnumFonts(system_default, mapper);
  };
  watch.MapFont = [](FpdfSystemFontInfo*, int weight, FPDF_BOOL italic, int charset, int pitch_family,
                     const char* face, FPDF_BOOL* exact) -> void* {
    note_consulted();
    return system_default->MapFont(system_default, weight, italic, charset, pitch_family, face, exact);
  };
  watch.GetFont = [](FpdfSystemFontInfo*, const char* face) -> void* {
    note_consulted();
    return system_default->GetFont(system_default, face);
  };
  watch.GetFontData = [](FpdfSystemFontInfo*, void* font, unsigned int table, unsigned char* buffer,
                         unsigned long size) { return system_default->GetFontData(system_default, font, table, buffer, size); };
  watch.GetFaceName = [](FpdfSystemFontInfo*, void* font, char* buffer, unsigned long size) {
    return system_default->GetFaceName != nullptr ? system_default->GetFaceName(system_default, font, buffer, size)
                                                  : 0UL;
  };
  watch.GetFontCharset = [](FpdfSystemFontInfo*, void* font) {
    return system_default->GetFontCharset != nullptr ? system_default->GetFontCharset(system_default, font) : 0;
  };
  watch.DeleteFont = [](FpdfSystemFontInfo*, void* font) { system_default->DeleteFont(system_default, font); };
  api.FPDF_SetSystemFontInfo(&watch);
}

bool system_fonts_consulted() noexcept { return consulted.load(std::memory_order_relaxed); }

std::uint64_t system_font_requests() noexcept { return requests.load(std::memory_order_relaxed); }

std::uint64_t system_fonts_given_again() noexcept { return fonts_given_again(); }

void restart_pdfium(const PdfiumInstance& pdfium_instance) {
  const PdfiumApi& api = pdfium_instance.api();
  // Ending PDFium releases our table, which releases the platform's; that
  // table itself is then ours to free.
  api.FPDF_DestroyLibrary();
  release_system_font_interface(api, system_default);
  system_default = nullptr;
  api.FPDF_InitLibrary();
  watch_system_fonts(api);
}

}  // namespace quillmark
