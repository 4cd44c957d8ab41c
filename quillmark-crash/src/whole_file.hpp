// Files that appear whole: written under a temporary name in their folder,
// then linked to their real name, which link() refuses to replace. A reader
// never sees part of one, and nothing that was there is ever overwritten.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmark::crash {

// A written temporary file, removed when it goes.
class TempFile {
 public:
  // `bytes` in a new file of `dir`, created with mode 0666 less the umask.
  // Nothing when it cannot be created or written.
  [[nodiscard]] static std::optional<TempFile> write(const std::string& dir, std::string_view bytes);

  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  enum class Placed : unsigned char { Done, Taken, Failed };
  // Gives the file `path` as its name too, unless that name exists (Taken).
  [[nodiscard]] Placed link_to(const std::string& path) const;
  // Moves the file to `path`, replacing what is there; it is then no longer
  // this object's to remove.
  [[nodiscard]] bool replace(const std::string& path);

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;  // empty once moved from or moved into place
};

}  // namespace quillmark::crash
