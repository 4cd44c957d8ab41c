#include "quillmark/crash/install_id.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <limits>

#include "paths.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/core/utf8.hpp"
#include "quillmark/crash/frames.hpp"
#include "whole_file.hpp"

namespace quillmark::crash {
namespace {

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// `text` is valid UTF-8.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Sequence sequence = utf8_sequence_at(text, at);
    if (!white_space(sequence.code_point)) {
      begin = std::min(begin, at);
      end = at + sequence.length;
    }
    at += sequence.length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

enum class Stored : unsigned char { Missing, Invalid, Unusable };

// The identity stored at `path`; otherwise whether the file is missing,
// holds something else, or cannot be read as a regular file.
std::expected<std::string, Stored> read_stored(const std::string& path) {
  // Non-blocking, so that a FIFO in its place cannot hold up the crash.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(errno == ENOENT ? Stored::Missing : Stored::Unusable);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(Stored::Unusable);
  FdReader reader(std::move(fd));
  auto bytes = read_capped(reader, std::numeric_limits<std::size_t>::max());
  if (!bytes.has_value()) return std::unexpected(Stored::Unusable);
  auto id = accept_install_id(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!id.has_value()) return std::unexpected(Stored::Invalid);
  return std::move(*id);
}

bool system_entropy(std::span<std::uint8_t, 16> bytes) { return ::getentropy(bytes.data(), bytes.size()) == 0; }

}  // namespace

std::optional<std::string> accept_install_id(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.size() != 36) return std::nullopt;
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? c != '-' : !hex_digit(c)) return std::nullopt;
    id += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return id;
}

std::optional<std::string> load_install_id(const std::string& diagnostics_dir) {
  return load_install_id(diagnostics_dir, system_entropy);
}

std::optional<std::string> load_install_id(const std::string& diagnostics_dir, EntropySource entropy) {
  const std::string path = join_path(diagnostics_dir, "install-id");
  if (auto stored = read_stored(path); stored.has_value()) return std::move(*stored);
  // Workers starting together all find the file missing or garbled: one at
  // a time, under a lock on the folder, each looks again and only the first
  // writes, so that every one of them takes the same identity. The file
  // appears whole (linked or renamed into place) or not at all.
  const UniqueFd folder(::open(diagnostics_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::nullopt;
  while (::flock(folder.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  auto stored = read_stored(path);
  if (stored.has_value()) return std::move(*stored);
  if (stored.error() == Stored::Unusable) return std::nullopt;
  Uuid bytes{};
  if (!entropy(bytes)) return std::nullopt;
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10
  std::string fresh = uuid_text(bytes);
  auto temp = TempFile::write(diagnostics_dir, fresh);
  if (!temp.has_value()) return std::nullopt;
  const bool placed = stored.error() == Stored::Missing ? temp->link_to(path) == TempFile::Placed::Done
                                                        : temp->replace(path);
  if (!placed) return std::nullopt;
  return fresh;
}

}  // namespace quillmark::crash
