// The file a crash report is written into before it has a name: made while
// the process may still create files, written at the crash through its
// descriptor, and named once whole. A name already taken is never replaced.
#pragma once

#include <optional>
#include <string>

#include "quillmark/core/io.hpp"

namespace quillmark::crash {

class ReportFile {
 public:
  // A fresh file for one report in `crash_dir`; nothing when none can be made.
  [[nodiscard]] static std::optional<ReportFile> create(const std::string& crash_dir);

  [[nodiscard]] int fd() const noexcept { return file_.get(); }

  enum class Named : unsigned char { Done, Taken, Failed };
  // Gives the written file `name` in the crash folder unless that name
  // exists (Taken). Async-signal-safe.
  [[nodiscard]] Named name_as(const char* name) const noexcept;

  // The file's own name in the crash folder, which the confined process must
  // be let remove; empty where the file has none (Linux).
  [[nodiscard]] const std::string& scratch_path() const noexcept { return scratch_path_; }

  // Removes the file's own name, if it has one. Async-signal-safe.
  void discard() const noexcept;

 private:
  ReportFile(UniqueFd dir, UniqueFd file, std::string scratch_name, std::string scratch_path)
      : dir_(std::move(dir)), file_(std::move(file)), scratch_name_(std::move(scratch_name)),
        scratch_path_(std::move(scratch_path)) {}
  UniqueFd dir_;
  UniqueFd file_;
  std::string scratch_name_;
  std::string scratch_path_;
};

}  // namespace quillmark::crash
