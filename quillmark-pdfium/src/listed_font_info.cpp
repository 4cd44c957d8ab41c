// PDFium's interface to the system's fonts, answered from the list made once
// per process (system_fonts): PDFium learns the families from it instead of
// reading every file in the font folders, and opens a file only for a font a
// page takes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pdfium_font_interface.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/pdfium/system_fonts.hpp"

namespace quillmark {

namespace {

constexpr int kDefaultCharset = 1;
constexpr std::uint32_t kCollectionTag = 0x74746366;  // 'ttcf'

const PdfiumApi* bound_api = nullptr;
// The fonts given to this PDFium so far, and how often one was given again.
std::set<const SystemFont*> given;
std::uint64_t given_again = 0;

void* give(const SystemFont* font) {
  if (font != nullptr && !given.insert(font).second) ++given_again;
  return const_cast<SystemFont*>(font);
}

const SystemFont* font_of(void* handle) { return static_cast<const SystemFont*>(handle); }

// Names compared as PDFium's own list compares them: without spaces and
// hyphens, in any case ("DejaVuSerif" names "DejaVu Serif").
std::string folded(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == ' ' || c == '-') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// `family` against a name already folded, without making a string: this
// runs for every listed font at each request.
bool names(std::string_view family, std::string_view folded_name) {
  std::size_t k = 0;
  for (const char c : family) {
    if (c == ' ' || c == '-') continue;
    if (k == folded_name.size() || static_cast<char>(std::tolower(static_cast<unsigned char>(c))) != folded_name[k]) {
      return false;
    }
    ++k;
  }
  return k == folded_name.size();
}

bool covers(const SystemFont& font, int charset) {
  if (charset == kDefaultCharset) return true;
  for (int k = 0; k < kFontCharsetCount; ++k) {
    const auto named = static_cast<FontCharset>(k);
    if (pdfium_charset(named) == charset) return font.covers(named);
  }
  return false;
}

bool east_asian(int charset) { return charset == 128 || charset == 129 || charset == 134 || charset == 136; }

// Lower is closer: the normal width first, then the slant, the weight and
// the pitch.
int distance(const SystemFont& font, int weight, bool italic, bool fixed_pitch) {
  return (font.condensed_or_expanded ? 100000 : 0) + (font.italic != italic ? 10000 : 0) +
         std::abs(font.weight - weight) + (font.fixed_pitch != fixed_pitch ? 1 : 0);
}

// The face of the asked family closest to the style; without one, for an
// East Asian character set, the closest face that covers it; else none, and
// PDFium draws with its own fonts as it does when nothing matches.
const SystemFont* map_font(int weight, bool italic, int charset, int pitch_family, const char* face) {
  const bool fixed_pitch = (pitch_family & 1) != 0;
  const SystemFont* best = nullptr;
  int best_distance = 0;
  const auto consider = [&](const SystemFont& font) {
    const int d = distance(font, weight, italic, fixed_pitch);
    if (best == nullptr || d < best_distance) {
      best = &font;
      best_distance = d;
    }
  };
  const std::string asked = folded(face != nullptr ? face : "");
  for (const SystemFont& font : system_fonts()) {
    if (names(font.family, asked) && covers(font, charset)) consider(font);
  }
  if (best == nullptr && east_asian(charset)) {
    for (const SystemFont& font : system_fonts()) {
      if (covers(font, charset)) consider(font);
    }
  }
  return best;
}

// The font's bytes from `offset` for `length`, into `buffer`.
bool read_at(const std::string& path, std::uint64_t offset, unsigned char* buffer, std::uint64_t length) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return false;
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd.get(), buffer + done, static_cast<std::size_t>(length - done),
                                static_cast<off_t>(offset + done));
    if (got <= 0) return false;
    done += static_cast<std::uint64_t>(got);
  }
  return true;
}

std::uint32_t big_endian(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

struct Span {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

std::uint64_t file_size(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return 0;
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  return end > 0 ? static_cast<std::uint64_t>(end) : 0;
}

// Where the bytes PDFium asks for lie: table 0 is the font from its own
// table directory to the end of the file (for a face of a collection, the
// collection less what precedes that face, from which PDFium finds the face
// again); 'ttcf' is the whole collection, for a face of one; any other tag
// is that table of the face.
Span locate(const SystemFont& font, std::uint32_t table) {
  const std::uint64_t size = file_size(font.path);
  unsigned char head[12];
  if (size < sizeof head || !read_at(font.path, 0, head, sizeof head)) return {};
  const bool collection = big_endian(head) == kCollectionTag;
  std::uint64_t directory = 0;
  if (collection) {
    const std::uint32_t faces = big_endian(head + 8);
    if (font.index >= faces) return {};
    unsigned char entry[4];
    if (!read_at(font.path, 12 + 4ull * font.index, entry, 4)) return {};
    directory = big_endian(entry);
    if (directory >= size) return {};
  } else if (font.index != 0) {
    return {};
  }
  if (table == 0) return Span{directory, size - directory};
  if (table == kCollectionTag) return collection ? Span{0, size} : Span{};
  unsigned char counts[6];
  if (!read_at(font.path, directory, counts, sizeof counts)) return {};
  const std::uint32_t tables = std::uint32_t{counts[4]} << 8 | counts[5];
  for (std::uint32_t k = 0; k < tables; ++k) {
    unsigned char record[16];
    if (!read_at(font.path, directory + 12 + 16ull * k, record, sizeof record)) return {};
    if (big_endian(record) != table) continue;
    const std::uint64_t offset = big_endian(record + 8);
    const std::uint64_t length = big_endian(record + 12);
    if (offset > size || length > size - offset) return {};
    return Span{offset, length};
  }
  return {};
}

FpdfSystemFontInfo listed_info{
    .version = 1,
    .Release = [](FpdfSystemFontInfo*) {},
    .EnumFonts =
        [](FpdfSystemFontInfo*, void* mapper) {
          // Each family once per character set it covers, in the order of
          // the list.
          std::unordered_map<std::string_view, std::uint32_t> told;
          told.reserve(system_fonts().size());
          for (const SystemFont& font : system_fonts()) {
            std::uint32_t& charsets = told[font.family];
            const std::uint32_t untold = font.charsets & ~charsets;
            charsets |= font.charsets;
            for (int k = 0; k < kFontCharsetCount; ++k) {
              if ((untold >> k & 1u) == 0) continue;
              bound_api->FPDF_AddInstalledFont(mapper, font.family.c_str(),
                                               pdfium_charset(static_cast<FontCharset>(k)));
            }
          }
        },
    .MapFont = [](FpdfSystemFontInfo*, int weight, FPDF_BOOL italic, int charset, int pitch_family, const char* face,
                  FPDF_BOOL*) -> void* {
      return give(map_font(weight, italic != 0, charset, pitch_family, face));
    },
    .GetFont = [](FpdfSystemFontInfo*, const char* face) -> void* {
      return give(map_font(400, false, kDefaultCharset, 0, face));
    },
    .GetFontData = [](FpdfSystemFontInfo*, void* handle, unsigned int table, unsigned char* buffer,
                      unsigned long size) -> unsigned long {
      const Span span = locate(*font_of(handle), table);
      if (span.length == 0 || span.length > 0xFFFFFFFFull) return 0;
      if (buffer != nullptr && size >= span.length) {
        if (!read_at(font_of(handle)->path, span.offset, buffer, span.length)) return 0;
      }
      return static_cast<unsigned long>(span.length);
    },
    .GetFaceName = [](FpdfSystemFontInfo*, void* handle, char* buffer, unsigned long size) -> unsigned long {
      const std::string& family = font_of(handle)->family;
      if (buffer != nullptr && size > family.size()) std::memcpy(buffer, family.c_str(), family.size() + 1);
      return static_cast<unsigned long>(family.size() + 1);
    },
    .GetFontCharset = [](FpdfSystemFontInfo*, void* handle) -> int {
      for (int k = 0; k < kFontCharsetCount; ++k) {
        const auto charset = static_cast<FontCharset>(k);
        if (font_of(handle)->covers(charset)) return pdfium_charset(charset);
      }
      return 0;
    },
    .DeleteFont = [](FpdfSystemFontInfo*, void*) {},
};

}  // namespace

FpdfSystemFontInfo* system_font_interface(const PdfiumApi& api) {
  bound_api = &api;
  given.clear();
  return &listed_info;
}

void release_system_font_interface(const PdfiumApi&, FpdfSystemFontInfo*) {}

std::uint64_t fonts_given_again() noexcept { return given_again; }

}  // namespace quillmark
