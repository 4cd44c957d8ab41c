// Writes PDF files from readable object bodies: the builder numbers the
// objects and computes the byte offset of each one for the cross-reference
// table, so fixtures stay legible and still open without repair.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark::pdf_fixtures {

class PdfBuilder {
 public:
  // The next object number, for objects that refer to each other; give its
  // body later with `set`.
  [[nodiscard]] int reserve();
  // Adds an object whose body is `body` (the text between "N 0 obj" and
  // "endobj") and returns its number.
  int add(std::string body);
  void set(int number, std::string body);

  // The whole file: header, the objects in number order, the cross-reference
  // table and a trailer naming `root` as the catalog. Every reserved object
  // must have a body by now.
  [[nodiscard]] std::string finish(int root) const;

 private:
  std::vector<std::optional<std::string>> bodies_;  // index = object number - 1
};

// "N 0 R".
[[nodiscard]] std::string ref(int number);

// A stream object body: the dictionary `entries` plus the exact /Length of
// `data`, then the data.
[[nodiscard]] std::string stream(std::string_view data, std::string_view entries = "");

}  // namespace quillmark::pdf_fixtures
