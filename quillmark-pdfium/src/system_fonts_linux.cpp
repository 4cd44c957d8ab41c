// The system's fonts as fontconfig lists them from its caches. Only the
// system's configuration is read: with home directories disabled, neither
// HOME nor XDG paths add a folder, a configuration file or a cache. Where the
// worker may keep the list, the list saved by an earlier process is taken
// while it is fresh (kept_font_list.hpp), and a list made here is saved.
//
// fontconfig is opened at run time, its own: it brings the system's
// FreeType, whose names PDFium (which carries its own FreeType and exports
// its names) would otherwise bind to in place of its own, and draw otherwise.
#include <dlfcn.h>
#include <fontconfig/fontconfig.h>
#include <link.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "quillmark/pdfium/kept_font_list.hpp"
#include "quillmark/pdfium/system_fonts.hpp"

namespace quillmark {
namespace {

// The entry points used, each named once.
#define FC_NAMES(X) \
  X(FcConfigEnableHome) \
  X(FcConfigCreate) \
  X(FcConfigDestroy) \
  X(FcConfigParseAndLoad) \
  X(FcConfigBuildFonts) \
  X(FcPatternCreate) \
  X(FcPatternDestroy) \
  X(FcObjectSetBuild) \
  X(FcObjectSetDestroy) \
  X(FcFontList) \
  X(FcFontSetDestroy) \
  X(FcPatternGetString) \
  X(FcPatternGetInteger) \
  X(FcPatternGetCharSet) \
  X(FcPatternGetLangSet) \
  X(FcCharSetHasChar) \
  X(FcLangSetHasLang) \
  X(FcWeightToOpenType) \
  X(FcConfigGetFontDirs) \
  X(FcConfigGetConfigDirs) \
  X(FcConfigGetConfigFiles) \
  X(FcConfigGetCacheDirs) \
  X(FcStrListNext) \
  X(FcStrListDone) \
  X(FcFini)

// The entry points used, from the library opened for the listing alone.
struct Fontconfig {
  void* handle = nullptr;
#define FC_ENTRY(name) decltype(&::name) name = nullptr;
  FC_NAMES(FC_ENTRY)
#undef FC_ENTRY

  Fontconfig() {
    handle = ::dlopen("libfontconfig.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    bool complete = true;
    const auto bind = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
      complete = complete && slot != nullptr;
    };
#define FC_BIND(name) bind(name, #name);
    FC_NAMES(FC_BIND)
#undef FC_BIND
    if (!complete) {
      (void)::dlclose(handle);
      handle = nullptr;
    }
  }
  // fontconfig keeps caches of its own beyond the configuration; they go
  // before the library does, or nothing would point at them any more.
  ~Fontconfig() {
    if (handle == nullptr) return;
    FcFini();
    (void)::dlclose(handle);
  }
  Fontconfig(const Fontconfig&) = delete;
  Fontconfig& operator=(const Fontconfig&) = delete;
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

std::uint32_t charsets_of(const Fontconfig& fc, FcPattern* font) {
  std::uint32_t charsets = 0;
  FcCharSet* coverage = nullptr;
  if (fc.FcPatternGetCharSet(font, FC_CHARSET, 0, &coverage) == FcResultMatch) {
    if (fc.FcCharSetHasChar(coverage, 'A') && fc.FcCharSetHasChar(coverage, 'z')) charsets |= bit(FontCharset::Ansi);
    // The Private Use Area mapping of symbol fonts.
    if (fc.FcCharSetHasChar(coverage, 0xF020)) charsets |= bit(FontCharset::Symbol);
  }
  FcLangSet* languages = nullptr;
  if (fc.FcPatternGetLangSet(font, FC_LANG, 0, &languages) == FcResultMatch) {
    for (const auto& [charset, language] : kLanguages) {
      if (fc.FcLangSetHasLang(languages, reinterpret_cast<const FcChar8*>(language)) == FcLangEqual) {
        charsets |= bit(charset);
      }
    }
  }
  return charsets;
}

// What one listing gave, and what it read: the sources of kept_font_list.hpp.
struct Listing {
  std::vector<SystemFont> fonts;
  std::vector<std::string> sources;
  bool complete = false;  // fontconfig was there and read its configuration
};

// Every path of a list fontconfig hands out, which it then frees.
void add_paths(const Fontconfig& fc, FcStrList* paths, std::vector<std::string>& to) {
  if (paths == nullptr) return;
  while (FcChar8* path = fc.FcStrListNext(paths)) to.emplace_back(reinterpret_cast<const char*>(path));
  fc.FcStrListDone(paths);
}

std::string parent_folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// The folders of fonts, configuration and caches, the configuration's files
// and the library: a configuration file added beside the others changes its
// folder, a new fontconfig the library's file.
std::vector<std::string> sources_of(const Fontconfig& fc, FcConfig* config) {
  std::vector<std::string> sources;
  add_paths(fc, fc.FcConfigGetFontDirs(config), sources);
  add_paths(fc, fc.FcConfigGetConfigDirs(config), sources);
  add_paths(fc, fc.FcConfigGetCacheDirs(config), sources);
  std::vector<std::string> files;
  add_paths(fc, fc.FcConfigGetConfigFiles(config), files);
  for (std::string& file : files) {
    sources.push_back(parent_folder(file));
    sources.push_back(std::move(file));
  }
  const link_map* library = nullptr;
  if (::dlinfo(fc.handle, RTLD_DI_LINKMAP, &library) == 0 && library != nullptr && library->l_name != nullptr &&
      library->l_name[0] == '/') {
    sources.emplace_back(library->l_name);
  }
  return sources;
}

Listing list() {
  Listing listing;
  std::vector<SystemFont>& fonts = listing.fonts;
  const Fontconfig fc;
  if (fc.handle == nullptr) return listing;
  // Released before the library, in reverse order of making.
  const auto config_deleter = [&](FcConfig* config) { fc.FcConfigDestroy(config); };
  const auto pattern_deleter = [&](FcPattern* pattern) { fc.FcPatternDestroy(pattern); };
  const auto fields_deleter = [&](FcObjectSet* set) { fc.FcObjectSetDestroy(set); };
  const auto set_deleter = [&](FcFontSet* set) { fc.FcFontSetDestroy(set); };
  fc.FcConfigEnableHome(FcFalse);
  std::unique_ptr<FcConfig, decltype(config_deleter)> config(fc.FcConfigCreate(), config_deleter);
  if (!config) return listing;
  if (fc.FcConfigParseAndLoad(config.get(), reinterpret_cast<const FcChar8*>(kSystemConfiguration), FcFalse) == FcFalse) {
    return listing;
  }
  // Reads the caches; a folder whose cache is missing or stale is read anew.
  if (fc.FcConfigBuildFonts(config.get()) == FcFalse) return listing;
  std::unique_ptr<FcPattern, decltype(pattern_deleter)> any(fc.FcPatternCreate(), pattern_deleter);
  std::unique_ptr<FcObjectSet, decltype(fields_deleter)> fields(fc.FcObjectSetBuild(
      FC_FILE, FC_INDEX, FC_FAMILY, FC_WEIGHT, FC_SLANT, FC_WIDTH, FC_SPACING, FC_CHARSET, FC_LANG, FC_FONTFORMAT, nullptr), fields_deleter);
  if (!any || !fields) return listing;
  std::unique_ptr<FcFontSet, decltype(set_deleter)> set(fc.FcFontList(config.get(), any.get(), fields.get()),
                                                       set_deleter);
  if (!set) return listing;
  listing.sources = sources_of(fc, config.get());
  listing.complete = true;
  fonts.reserve(static_cast<std::size_t>(set->nfont));
  for (int i = 0; i < set->nfont; ++i) {
    FcPattern* font = set->fonts[i];
    FcChar8* file = nullptr;
    FcChar8* family = nullptr;
    FcChar8* format = nullptr;
    if (fc.FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch ||
        fc.FcPatternGetString(font, FC_FAMILY, 0, &family) != FcResultMatch) {
      continue;
    }
    // PDFium reads TrueType and OpenType (CFF) programs from the system;
    // bitmap and Type 1 fonts it never took from there.
    if (fc.FcPatternGetString(font, FC_FONTFORMAT, 0, &format) != FcResultMatch ||
        (std::string_view(reinterpret_cast<const char*>(format)) != "TrueType" &&
         std::string_view(reinterpret_cast<const char*>(format)) != "CFF")) {
      continue;
    }
    int index = 0, weight = FC_WEIGHT_REGULAR, slant = FC_SLANT_ROMAN, width = FC_WIDTH_NORMAL,
        spacing = FC_PROPORTIONAL;
    (void)fc.FcPatternGetInteger(font, FC_INDEX, 0, &index);
    (void)fc.FcPatternGetInteger(font, FC_WEIGHT, 0, &weight);
    (void)fc.FcPatternGetInteger(font, FC_SLANT, 0, &slant);
    (void)fc.FcPatternGetInteger(font, FC_WIDTH, 0, &width);
    (void)fc.FcPatternGetInteger(font, FC_SPACING, 0, &spacing);
    // Variable fonts' named instances are listed with the index of their
    // face in the high bits; PDFium opens the face itself.
    if (index < 0 || (index >> 16) != 0) continue;
    fonts.push_back(SystemFont{.path = reinterpret_cast<const char*>(file),
                               .index = static_cast<std::uint32_t>(index),
                               .family = reinterpret_cast<const char*>(family),
                               .weight = fc.FcWeightToOpenType(weight),
                               .italic = slant != FC_SLANT_ROMAN,
                               .condensed_or_expanded = width != FC_WIDTH_NORMAL,
                               .fixed_pitch = spacing >= FC_MONO,
                               .charsets = charsets_of(fc, font)});
  }
  return listing;
}

}  // namespace

namespace {

std::atomic<bool> g_forgone{false};

std::string& kept_file() {
  static std::string file;
  return file;
}

std::vector<SystemFont> make_list() {
  if (g_forgone.load()) return {};
  const std::string& kept = kept_file();
  if (!kept.empty()) {
    if (auto saved = read_kept_font_list(kept); saved.has_value()) return std::move(*saved);
  }
  const auto began = std::chrono::system_clock::now();
  Listing listing = list();
  // A list the next process can take; failing to save it costs that
  // process the listing, nothing more.
  if (!kept.empty() && listing.complete) (void)keep_font_list(kept, listing.fonts, std::move(listing.sources), began);
  return std::move(listing.fonts);
}

}  // namespace

void forgo_system_fonts() noexcept { g_forgone.store(true); }

void keep_system_font_list(std::string file) { kept_file() = std::move(file); }

const std::vector<SystemFont>& system_fonts() {
  static const std::vector<SystemFont> fonts = make_list();
  return fonts;
}

}  // namespace quillmark
