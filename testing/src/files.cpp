/*
 * Helpers for tests that need files or a clean environment. A TempDir owns a fresh directory from
 * its construction until it is destroyed or remove_now is called, and failures to create or write
 * are thrown as exceptions.
 */
#include "quillmark/testing/files.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "quillmark/core/io.hpp"

namespace quillmark::testing {

TempDir::TempDir(std::string_view stem) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/";
  pattern.append(stem).append("-XXXXXX");
  // mkdtemp writes the final name into the string's own buffer, so pattern holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() { remove_now(); }

void TempDir::remove_now() const noexcept {
  // The error_code overload reports failure without throwing, as a destructor needs. Removing a
  // directory that is already gone is no error, so remove_now may run before the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::filesystem::path& name, std::string_view bytes) const {
  write_file(path_ / name, bytes);
  return path_ / name;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (!write_whole_file(path, byte_view(bytes)).has_value()) throw std::runtime_error("cannot write " + path.string());
}

// For "lib.so" this reads "lib.so.blake3" and drops trailing newlines and spaces. A missing file
// gives an empty digest.
std::string pinned_digest(const std::filesystem::path& library) {
  std::string text = read_file(library.string() + ".blake3");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

void clear_fake_pdfium_environment() {
  constexpr std::string_view kPrefix = "FAKE_PDFIUM_";
  // Names first: unsetting while walking environ would skip entries.
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with(kPrefix)) names.emplace_back(text.substr(0, text.find('=')));
  }
  for (const std::string& name : names) ::unsetenv(name.c_str());
}

}  // namespace quillmark::testing
