// Where an installed prefix keeps what the library needs, found from where
// the library itself lies, so that the prefix is chosen at install time:
//   P/lib/libquillmark-client.*           (or the program that links it statically, in P/bin)
//   P/libexec/quillmark/quillmark-page-worker, -pdf-worker, -engine-worker
//   P/lib/quillmark/<PDFium>
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmark::client {

struct InstalledLayout {
  std::string page_worker;
  std::string pdf_worker;
  std::string engine_worker;
  std::string pdfium;
};

// The layout around the file that holds this code; nothing when that file
// cannot be found.
[[nodiscard]] std::optional<InstalledLayout> installed_layout();

// The running program's path (platform files); nothing when unknown.
[[nodiscard]] std::optional<std::string> running_executable_path();

// PDFium's file name in P/lib/quillmark/ (platform files).
[[nodiscard]] std::string_view installed_pdfium_name();

}  // namespace quillmark::client
