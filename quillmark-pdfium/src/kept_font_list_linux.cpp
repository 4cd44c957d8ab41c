// The kept font list's file: one line per environment value, source and
// font, then the BLAKE3 digest of everything before it, so that a file cut
// short or changed by hand is told from a whole one.
//
//   quillmark system fonts 1
//   environment FONTCONFIG_PATH -                (unset; "=value" when set)
//   source <dev> <ino> <mode> <size> <mtime s> <ns> <ctime s> <ns> =<path>
//   source - =<path>                              (absent)
//   font <index> <weight> <italic> <condensed> <fixed pitch> <charsets> =<path> =<family>
//   digest <64 hex digits>
//
// Text fields are "=" and the bytes, each space, control byte and "%" as %XX.
#include "quillmark/pdfium/kept_font_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <utility>

#include "quillmark/core/digest.hpp"
#include "quillmark/core/io.hpp"

namespace quillmark {
namespace {

// Raised whenever the format, or what a listing puts in a font, changes: a
// list of another version is made again.
constexpr std::string_view kFirstLine = "quillmark system fonts 1\n";
constexpr std::string_view kDigestLine = "digest ";
// Far beyond any machine's fonts; a larger file is no list of ours.
constexpr std::size_t kMostBytes = std::size_t{64} << 20;
// A file system may keep times in steps of up to two seconds, and stamps a
// change with a clock a little behind the wall clock: a source changed this
// little before the listing began may have changed while it ran.
constexpr std::chrono::seconds kSettled{3};
// What fontconfig reads from the environment that changes its list when the
// user's own folders are disabled.
constexpr std::array<const char*, 2> kEnvironment = {"FONTCONFIG_PATH", "FONTCONFIG_SYSROOT"};

struct Stamp {
  bool present = false;
  std::uint64_t device = 0, inode = 0, mode = 0;
  std::int64_t size = 0, modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// Links are followed: what fontconfig read is the file they end at.
Stamp stamp_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Stamp{};
  return Stamp{.present = true,
               .device = static_cast<std::uint64_t>(info.st_dev),
               .inode = static_cast<std::uint64_t>(info.st_ino),
               .mode = static_cast<std::uint64_t>(info.st_mode),
               .size = static_cast<std::int64_t>(info.st_size),
               .modified_s = static_cast<std::int64_t>(info.st_mtim.tv_sec),
               .modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_nsec),
               .changed_s = static_cast<std::int64_t>(info.st_ctim.tv_sec),
               .changed_ns = static_cast<std::int64_t>(info.st_ctim.tv_nsec)};
}

void put_text(std::string& out, std::string_view value) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out += " =";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || byte == '%') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
}

template <typename... Numbers>
void put_numbers(std::string& out, Numbers... numbers) {
  ((out += ' ', out += std::to_string(numbers)), ...);
}

std::string environment_lines() {
  std::string out;
  for (const char* name : kEnvironment) {
    out += "environment ";
    out += name;
    if (const char* value = std::getenv(name); value != nullptr) {
      put_text(out, value);
    } else {
      out += " -";
    }
    out += '\n';
  }
  return out;
}

std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// The sources as given, with the folder of every font, each once, stamped.
std::vector<std::pair<std::string, Stamp>> stamped(const std::vector<SystemFont>& fonts,
                                                   std::vector<std::string> sources) {
  for (const SystemFont& font : fonts) sources.emplace_back(parent_of(font.path));
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  std::vector<std::pair<std::string, Stamp>> out;
  out.reserve(sources.size());
  for (std::string& source : sources) {
    if (source.empty()) continue;
    Stamp stamp = stamp_of(source);
    out.emplace_back(std::move(source), stamp);
  }
  return out;
}

std::string text_of(const std::vector<SystemFont>& fonts, const std::vector<std::pair<std::string, Stamp>>& sources) {
  std::string out(kFirstLine);
  out += environment_lines();
  for (const auto& [path, stamp] : sources) {
    out += "source";
    if (stamp.present) {
      put_numbers(out, stamp.device, stamp.inode, stamp.mode, stamp.size, stamp.modified_s, stamp.modified_ns,
                  stamp.changed_s, stamp.changed_ns);
    } else {
      out += " -";
    }
    put_text(out, path);
    out += '\n';
  }
  for (const SystemFont& font : fonts) {
    out += "font";
    put_numbers(out, font.index, font.weight, int{font.italic}, int{font.condensed_or_expanded},
                int{font.fixed_pitch}, font.charsets);
    put_text(out, font.path);
    put_text(out, font.family);
    out += '\n';
  }
  const std::string digest = digest_text(byte_view(out));
  out += kDigestLine;
  out += digest;
  out += '\n';
  return out;
}

// ---- reading ---------------------------------------------------------------

// One line's fields, split at single spaces.
class Fields {
 public:
  explicit Fields(std::string_view line) : rest_(line) {}

  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    const std::size_t space = rest_.find(' ');
    const std::string_view field = rest_.substr(0, space);
    if (space == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(space + 1);
    }
    return field;
  }
  [[nodiscard]] bool at_end() const { return done_; }

  template <typename Number>
  bool number(Number& value) {
    const auto field = next();
    if (!field || field->empty()) return false;
    const auto [end, error] = std::from_chars(field->data(), field->data() + field->size(), value);
    return error == std::errc() && end == field->data() + field->size();
  }

  bool flag(bool& value) {
    int number_value = 0;
    if (!number(number_value) || (number_value != 0 && number_value != 1)) return false;
    value = number_value == 1;
    return true;
  }

  bool text(std::string& value) {
    const auto field = next();
    if (!field || !field->starts_with('=')) return false;
    std::string_view rest = field->substr(1);
    value.clear();
    value.reserve(rest.size());
    for (std::size_t escape = rest.find('%'); escape != std::string_view::npos; escape = rest.find('%')) {
      value.append(rest.substr(0, escape));
      unsigned byte = 0;
      const char* digits = rest.data() + escape + 1;
      if (rest.size() - escape < 3 || std::from_chars(digits, digits + 2, byte, 16).ptr != digits + 2) return false;
      value += static_cast<char>(byte);
      rest.remove_prefix(escape + 3);
    }
    value.append(rest);
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

bool read_source(Fields& fields, std::string& path, Stamp& stamp) {
  const auto first = fields.next();
  if (!first) return false;
  if (*first == "-") {
    stamp = Stamp{};
  } else {
    Fields device(*first);
    stamp.present = true;
    if (!device.number(stamp.device) || !fields.number(stamp.inode) || !fields.number(stamp.mode) ||
        !fields.number(stamp.size) || !fields.number(stamp.modified_s) || !fields.number(stamp.modified_ns) ||
        !fields.number(stamp.changed_s) || !fields.number(stamp.changed_ns)) {
      return false;
    }
  }
  return fields.text(path) && fields.at_end() && path.starts_with('/');
}

bool read_font(Fields& fields, SystemFont& font) {
  return fields.number(font.index) && fields.number(font.weight) && fields.flag(font.italic) &&
         fields.flag(font.condensed_or_expanded) && fields.flag(font.fixed_pitch) && fields.number(font.charsets) &&
         fields.text(font.path) && fields.text(font.family) && fields.at_end() && font.path.starts_with('/') &&
         !font.family.empty();
}

}  // namespace

std::optional<std::vector<SystemFont>> fresh_font_list(std::string_view text) {
  // Whole: the first line, the digest line last, and the digest holds.
  if (!text.starts_with(kFirstLine) || !text.ends_with('\n')) return std::nullopt;
  const std::size_t last = text.rfind('\n', text.size() - 2);
  if (last == std::string_view::npos) return std::nullopt;
  const std::string_view body = text.substr(0, last + 1);
  const std::string_view digest_line = text.substr(last + 1, text.size() - last - 2);
  if (!digest_line.starts_with(kDigestLine) || digest_line.substr(kDigestLine.size()) != digest_text(byte_view(body))) {
    return std::nullopt;
  }
  // Made under the same environment.
  std::string_view lines = body.substr(kFirstLine.size());
  const std::string environment = environment_lines();
  if (!lines.starts_with(environment)) return std::nullopt;
  lines.remove_prefix(environment.size());

  std::set<std::string, std::less<>> folders;
  std::vector<SystemFont> fonts;
  fonts.reserve(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')));
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    Fields fields(lines.substr(0, end));
    lines.remove_prefix(end + 1);
    const auto kind = fields.next();
    if (kind == "source") {
      // Sources come first; each must stand as it stood.
      if (!fonts.empty()) return std::nullopt;
      std::string path;
      Stamp stamp;
      if (!read_source(fields, path, stamp) || stamp_of(path) != stamp) return std::nullopt;
      if (stamp.present && S_ISDIR(stamp.mode)) folders.insert(std::move(path));
    } else if (kind == "font") {
      SystemFont font;
      // A font lies in a folder whose stamp was checked.
      if (!read_font(fields, font) || !folders.contains(parent_of(font.path))) return std::nullopt;
      fonts.push_back(std::move(font));
    } else {
      return std::nullopt;
    }
  }
  return fonts;
}

std::optional<std::vector<SystemFont>> read_kept_font_list(const std::string& file) {
  // Not blocking on a pipe left in its place; only a regular file is read.
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > kMostBytes) {
    return std::nullopt;
  }
  // One byte more than its size: a file that grew meanwhile is no list.
  std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled != static_cast<std::size_t>(info.st_size)) return std::nullopt;
  text.resize(filled);
  return fresh_font_list(text);
}

std::string font_list_text(const std::vector<SystemFont>& fonts, std::vector<std::string> sources) {
  return text_of(fonts, stamped(fonts, std::move(sources)));
}

bool keep_font_list(const std::string& file, const std::vector<SystemFont>& fonts, std::vector<std::string> sources,
                    std::chrono::system_clock::time_point listing_began) {
  const auto stamps = stamped(fonts, std::move(sources));
  const auto settled = std::chrono::duration_cast<std::chrono::nanoseconds>(
      (listing_began - kSettled).time_since_epoch()).count();
  constexpr std::int64_t kBillion = 1'000'000'000;
  for (const auto& [path, stamp] : stamps) {
    if (!stamp.present) continue;
    if (stamp.modified_s * kBillion + stamp.modified_ns >= settled ||
        stamp.changed_s * kBillion + stamp.changed_ns >= settled) {
      return false;
    }
  }
  const std::string text = text_of(fonts, stamps);

  const std::string_view folder = parent_of(file);
  if (folder.empty() || folder == "/") return false;
  const std::string folder_path(folder);
  if (::mkdir(folder_path.c_str(), 0777) != 0 && errno != EEXIST) return false;
  std::string temporary = folder_path + "/." + file.substr(folder_path.size() + 1) + "-XXXXXX";
  {
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) return false;
    FdWriter writer(std::move(fd));
    if (!write_all(writer, byte_view(text)).has_value()) {
      (void)::unlink(temporary.c_str());
      return false;
    }
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    (void)::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace quillmark
