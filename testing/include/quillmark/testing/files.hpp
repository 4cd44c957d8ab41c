// Scratch space for tests: a directory that is removed with everything in it
// when it goes, and whole-file reads and writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillmark::testing {

class TempDir {
 public:
  // A new, empty directory under $TMPDIR (or /tmp) whose name starts with `stem`.
  explicit TempDir(std::string_view stem = "quillmark-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
  // Writes `bytes` to `name` inside the directory and returns its path.
  std::filesystem::path write(const std::filesystem::path& name, std::string_view bytes) const;
  // Removes the directory at once: a death test's child ends with _Exit,
  // which runs no destructor.
  void remove_now() const noexcept;

 private:
  std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

void write_file(const std::filesystem::path& path, std::string_view bytes);

// The digest text setup wrote beside `library` ("<library>.blake3"), without
// trailing white space; empty when there is none.
[[nodiscard]] std::string pinned_digest(const std::filesystem::path& library);

// Unsets every FAKE_PDFIUM_* variable, so that no test's fault leaks into the next.
void clear_fake_pdfium_environment();

}  // namespace quillmark::testing
