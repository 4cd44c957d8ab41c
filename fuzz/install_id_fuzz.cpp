// The install-identity file: any bytes as the file's content. What the reader
// accepts is compared with the rule written again here, and the file itself
// goes through load_install_id in a scratch folder: kept when it holds an
// identity, replaced by a fresh one when not.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz_check.hpp"
#include "quillmark/crash/install_id.hpp"

namespace {

// Code points of well-formed UTF-8, or nothing.
std::optional<std::vector<char32_t>> decode(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = b < 0x80 ? 1 : b < 0xC2 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 0;
    if (length == 0 || text.size() - i < length) return std::nullopt;
    char32_t c = length == 1 ? b : b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (t & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back(c);
    i += length;
  }
  return out;
}

// Unicode's White_Space property.
bool white_space(char32_t c) {
  static constexpr char32_t kSpaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                                         0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                         0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                                         0x3000};
  for (const char32_t space : kSpaces) {
    if (c == space) return true;
  }
  return false;
}

std::optional<std::string> reference_accept(std::string_view text) {
  const auto code_points = decode(text);
  if (!code_points.has_value()) return std::nullopt;
  std::size_t begin = 0;
  std::size_t end = code_points->size();
  while (begin < end && white_space((*code_points)[begin])) ++begin;
  while (end > begin && white_space((*code_points)[end - 1])) --end;
  if (end - begin != 36) return std::nullopt;
  std::string id;
  for (std::size_t i = 0; i < 36; ++i) {
    const char32_t c = (*code_points)[begin + i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      id += '-';
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      id += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'F') {
      id += static_cast<char>(c - 'A' + 'a');
    } else {
      return std::nullopt;
    }
  }
  return id;
}

bool fixed_entropy(std::span<std::uint8_t, 16> bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x11 * i);
  return true;
}
// What fixed_entropy becomes as a version-4 identity.
constexpr std::string_view kFresh = "00112233-4455-4677-8899-aabbccddeeff";

// One scratch folder for the whole run, removed at exit; in memory where
// there is a tmpfs, since a round on disk costs milliseconds.
class Scratch {
 public:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::error_code error;
    const char* parent = std::filesystem::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0
                             ? "/dev/shm"
                             : (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    std::string pattern = std::string(parent) + "/quillmark-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  [[nodiscard]] const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_whole(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  const std::string_view content(reinterpret_cast<const char*>(data), size);

  const auto accepted = quillmark::crash::accept_install_id(content);
  FUZZ_CHECK(accepted == reference_accept(content));

  // The round through the file writes a fresh identity for most inputs, so
  // only one in eight of those (picked by their bytes) takes it.
  std::uint32_t hash = 2166136261u;
  for (const char c : content) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  if (!accepted.has_value() && hash % 8 != 0) return 0;

  const std::string path = scratch.dir() + "/install-id";
  write_whole(path, content);
  const auto loaded = quillmark::crash::load_install_id(scratch.dir(), fixed_entropy);
  FUZZ_CHECK(loaded.has_value());
  if (accepted.has_value()) {
    FUZZ_CHECK(*loaded == *accepted);
    FUZZ_CHECK(read_whole(path) == content);  // an identity on file is never rewritten
  } else {
    FUZZ_CHECK(*loaded == kFresh);
    FUZZ_CHECK(read_whole(path) == kFresh);
  }
  // Nothing is left behind but the file itself.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(scratch.dir())) ++entries;
  FUZZ_CHECK(entries == 1);
  return 0;
}
