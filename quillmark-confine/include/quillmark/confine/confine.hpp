// The worker's confinement of its own process, applied once, after PDFium is
// bound and before it reads a byte of the untrusted document. Each system's
// policy lives whole in its own file (confine_linux.cpp, confine_macos.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <vector>

namespace quillmark {

// What the confined process keeps beyond what every job needs.
struct ConfinementPlan {
  // The crash folder, already made; empty when there is none. The confined
  // process may only add files there: its report is written through a
  // descriptor opened before, and linked into place under a new name.
  std::string crash_dir;
  // The one file of the crash folder the confined process may remove (the
  // macOS report's scratch name); empty when there is none.
  std::string crash_scratch_file;
  // Files the confined process may read and nothing else (the system's
  // fonts): each as the file it resolves to, through any links; a folder
  // that holds nothing but listed files (and links) as one rule. Linux; the
  // macOS policy reads the system's fonts through its font service.
  std::vector<std::string> readable_files;
};

struct ConfinementFailure {
  enum class Step : std::uint8_t { NoNewPrivileges, NotDumpable, Landlock, SystemCallFilter, Sandbox };
  Step step;
  int error_number;  // errno, or what the system's call gave back
  friend bool operator==(const ConfinementFailure&, const ConfinementFailure&) = default;
};

// Confines the calling process for the rest of its life. Nothing can undo it,
// so only a process made for one job calls this.
[[nodiscard]] std::expected<void, ConfinementFailure> confine_process(const ConfinementPlan& plan);

[[nodiscard]] std::string describe(const ConfinementFailure& failure);
void PrintTo(const ConfinementFailure& failure, std::ostream* os);

}  // namespace quillmark
