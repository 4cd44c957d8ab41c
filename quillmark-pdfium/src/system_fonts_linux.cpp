// The system's fonts as fontconfig lists them from its caches. Only the
// system's configuration is read: with home directories disabled, neither
// HOME nor XDG paths add a folder, a configuration file or a cache.
#include <fontconfig/fontconfig.h>

#include <array>
#include <memory>
#include <utility>

#include "quillmark/pdfium/system_fonts.hpp"

namespace quillmark {
namespace {

struct ConfigDestroyer {
  void operator()(FcConfig* config) const noexcept { FcConfigDestroy(config); }
};
struct PatternDestroyer {
  void operator()(FcPattern* pattern) const noexcept { FcPatternDestroy(pattern); }
};
struct ObjectSetDestroyer {
  void operator()(FcObjectSet* set) const noexcept { FcObjectSetDestroy(set); }
};
struct FontSetDestroyer {
  void operator()(FcFontSet* set) const noexcept { FcFontSetDestroy(set); }
};

constexpr const char* kSystemConfiguration = "/etc/fonts/fonts.conf";

// A language that stands for each character set: a font that covers it
// serves that character set.
constexpr std::array<std::pair<FontCharset, const char*>, 13> kLanguages{{
    {FontCharset::ShiftJis, "ja"},
    {FontCharset::Hangul, "ko"},
    {FontCharset::Gb2312, "zh-cn"},
    {FontCharset::Big5, "zh-tw"},
    {FontCharset::Greek, "el"},
    {FontCharset::Turkish, "tr"},
    {FontCharset::Vietnamese, "vi"},
    {FontCharset::Hebrew, "he"},
    {FontCharset::Arabic, "ar"},
    {FontCharset::Baltic, "lt"},
    {FontCharset::Cyrillic, "ru"},
    {FontCharset::Thai, "th"},
    {FontCharset::EastEurope, "pl"},
}};

std::uint32_t bit(FontCharset charset) { return 1u << static_cast<unsigned>(charset); }

std::uint32_t charsets_of(FcPattern* font) {
  std::uint32_t charsets = 0;
  FcCharSet* coverage = nullptr;
  if (FcPatternGetCharSet(font, FC_CHARSET, 0, &coverage) == FcResultMatch) {
    if (FcCharSetHasChar(coverage, 'A') && FcCharSetHasChar(coverage, 'z')) charsets |= bit(FontCharset::Ansi);
    // The Private Use Area mapping of symbol fonts.
    if (FcCharSetHasChar(coverage, 0xF020)) charsets |= bit(FontCharset::Symbol);
  }
  FcLangSet* languages = nullptr;
  if (FcPatternGetLangSet(font, FC_LANG, 0, &languages) == FcResultMatch) {
    for (const auto& [charset, language] : kLanguages) {
      if (FcLangSetHasLang(languages, reinterpret_cast<const FcChar8*>(language)) == FcLangEqual) {
        charsets |= bit(charset);
      }
    }
  }
  return charsets;
}

std::vector<SystemFont> list() {
  std::vector<SystemFont> fonts;
  FcConfigEnableHome(FcFalse);
  std::unique_ptr<FcConfig, ConfigDestroyer> config(FcConfigCreate());
  if (!config) return fonts;
  if (FcConfigParseAndLoad(config.get(), reinterpret_cast<const FcChar8*>(kSystemConfiguration), FcFalse) == FcFalse) {
    return fonts;
  }
  // Reads the caches; a folder whose cache is missing or stale is read anew.
  if (FcConfigBuildFonts(config.get()) == FcFalse) return fonts;
  std::unique_ptr<FcPattern, PatternDestroyer> any(FcPatternCreate());
  std::unique_ptr<FcObjectSet, ObjectSetDestroyer> fields(FcObjectSetBuild(
      FC_FILE, FC_INDEX, FC_FAMILY, FC_WEIGHT, FC_SLANT, FC_WIDTH, FC_SPACING, FC_CHARSET, FC_LANG, FC_FONTFORMAT, nullptr));
  if (!any || !fields) return fonts;
  std::unique_ptr<FcFontSet, FontSetDestroyer> set(FcFontList(config.get(), any.get(), fields.get()));
  if (!set) return fonts;
  fonts.reserve(static_cast<std::size_t>(set->nfont));
  for (int i = 0; i < set->nfont; ++i) {
    FcPattern* font = set->fonts[i];
    FcChar8* file = nullptr;
    FcChar8* family = nullptr;
    FcChar8* format = nullptr;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch ||
        FcPatternGetString(font, FC_FAMILY, 0, &family) != FcResultMatch) {
      continue;
    }
    // PDFium reads TrueType and OpenType (CFF) programs from the system;
    // bitmap and Type 1 fonts it never took from there.
    if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) != FcResultMatch ||
        (std::string_view(reinterpret_cast<const char*>(format)) != "TrueType" &&
         std::string_view(reinterpret_cast<const char*>(format)) != "CFF")) {
      continue;
    }
    int index = 0, weight = FC_WEIGHT_REGULAR, slant = FC_SLANT_ROMAN, width = FC_WIDTH_NORMAL,
        spacing = FC_PROPORTIONAL;
    (void)FcPatternGetInteger(font, FC_INDEX, 0, &index);
    (void)FcPatternGetInteger(font, FC_WEIGHT, 0, &weight);
    (void)FcPatternGetInteger(font, FC_SLANT, 0, &slant);
    (void)FcPatternGetInteger(font, FC_WIDTH, 0, &width);
    (void)FcPatternGetInteger(font, FC_SPACING, 0, &spacing);
    // Variable fonts' named instances are listed with the index of their
    // face in the high bits; PDFium opens the face itself.
    if (index < 0 || (index >> 16) != 0) continue;
    fonts.push_back(SystemFont{.path = reinterpret_cast<const char*>(file),
                               .index = static_cast<std::uint32_t>(index),
                               .family = reinterpret_cast<const char*>(family),
                               .weight = FcWeightToOpenType(weight),
                               .italic = slant != FC_SLANT_ROMAN,
                               .condensed_or_expanded = width != FC_WIDTH_NORMAL,
                               .fixed_pitch = spacing >= FC_MONO,
                               .charsets = charsets_of(font)});
  }
  return fonts;
}

}  // namespace

const std::vector<SystemFont>& system_fonts() {
  static const std::vector<SystemFont> fonts = list();
  return fonts;
}

}  // namespace quillmark
