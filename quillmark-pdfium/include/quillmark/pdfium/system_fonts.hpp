// The system's fonts that PDFium may take for a font a document names but
// does not embed: listed once per process, before confinement, so that the
// confined worker can be granted exactly these files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillmark {

// PDFium's character sets (FXFONT_*), as bits of SystemFont::charsets.
enum class FontCharset : std::uint8_t {
  Ansi,
  Symbol,
  ShiftJis,
  Hangul,
  Gb2312,
  Big5,
  Greek,
  Turkish,
  Vietnamese,
  Hebrew,
  Arabic,
  Baltic,
  Cyrillic,
  Thai,
  EastEurope,
};
inline constexpr int kFontCharsetCount = 15;
// PDFium's number for each.
[[nodiscard]] constexpr int pdfium_charset(FontCharset charset) noexcept {
  constexpr int kNumbers[kFontCharsetCount] = {0, 2, 128, 129, 134, 136, 161, 162, 163, 177, 178, 186, 204, 222, 238};
  return kNumbers[static_cast<unsigned>(charset)];
}

struct SystemFont {
  std::string path;
  std::uint32_t index = 0;  // the face within a font collection
  std::string family;
  int weight = 400;  // 100 to 900
  bool italic = false;
  bool condensed_or_expanded = false;  // not of normal width
  bool fixed_pitch = false;
  std::uint32_t charsets = 0;  // bit k: FontCharset k

  [[nodiscard]] bool covers(FontCharset charset) const noexcept {
    return (charsets >> static_cast<unsigned>(charset) & 1u) != 0;
  }
  friend bool operator==(const SystemFont&, const SystemFont&) = default;
};

// The list, made on the first call in the process. On Linux from
// fontconfig's system configuration and caches, never the user's (HOME
// brings nothing in), or from the list an earlier process kept while it is
// fresh; empty where PDFium asks the system itself (macOS).
[[nodiscard]] const std::vector<SystemFont>& system_fonts();

// Where the list may be kept between processes (on Linux; elsewhere nothing
// is kept): read from there while fresh, and saved there whenever it had to
// be made. Before the first system_fonts(); without it, every process asks
// fontconfig. The file is closed again before system_fonts() returns.
void keep_system_font_list(std::string file);

// For a process that draws nothing: the list stays empty and the system is
// never asked (no font configuration read, no font file granted). Before the
// first system_fonts(); where PDFium asks the system itself, nothing changes.
void forgo_system_fonts() noexcept;

}  // namespace quillmark
