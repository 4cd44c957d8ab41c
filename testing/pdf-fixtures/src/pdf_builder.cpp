/*
 * Builds a PDF file in memory from numbered object bodies. An object's number is its index in
 * bodies_ plus one, so reserve can hand out a number before the body is known, and objects can
 * refer to each other through ref in either direction. finish writes the bodies in number order,
 * noting where each one starts, and then the table of those offsets.
 */
#include "quillmark/pdf_fixtures/pdf_builder.hpp"

#include <cstdio>

#include "quillmark/core/failure.hpp"

namespace quillmark::pdf_fixtures {
namespace {

// Cross-reference entries are exactly 20 bytes, end of line included.
std::string xref_entry(std::size_t offset, const char* tail) {
  // Ten digits, a space and a nine-character tail make the 20 bytes: offset 15 becomes "0000000015
  // 00000 n \n".
  char line[32];
  std::snprintf(line, sizeof line, "%010zu %s", offset, tail);
  return line;
}

}  // namespace

int PdfBuilder::reserve() {
  bodies_.emplace_back();
  return static_cast<int>(bodies_.size());
}

int PdfBuilder::add(std::string body) {
  const int number = reserve();
  set(number, std::move(body));
  return number;
}

void PdfBuilder::set(int number, std::string body) {
  if (number < 1 || static_cast<std::size_t>(number) > bodies_.size()) {
    internal_failure("fixture object number out of range");
  }
  bodies_[static_cast<std::size_t>(number - 1)] = std::move(body);
}

std::string PdfBuilder::finish(int root) const {
  // The comment of high bytes marks the file as binary for transfer tools.
  std::string file = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < bodies_.size(); ++i) {
    if (!bodies_[i].has_value()) internal_failure("fixture object reserved but never given a body");
    offsets.push_back(file.size());
    file += std::to_string(i + 1) + " 0 obj\n" + *bodies_[i] + "\nendobj\n";
  }
  const std::size_t xref = file.size();
  file += "xref\n0 " + std::to_string(bodies_.size() + 1) + "\n";
  // Object 0 heads the list of free entries, so the table and /Size count one more than the
  // bodies.
  file += xref_entry(0, "65535 f \n");
  for (const std::size_t offset : offsets) file += xref_entry(offset, "00000 n \n");
  file += "trailer\n<< /Size " + std::to_string(bodies_.size() + 1) + " /Root " + ref(root) + " >>\n";
  file += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return file;
}

std::string ref(int number) { return std::to_string(number) + " 0 R"; }

std::string stream(std::string_view data, std::string_view entries) {
  std::string body = "<< ";
  if (!entries.empty()) body += std::string(entries) + " ";
  // The newline before endstream is not part of the data, so /Length leaves it out.
  body += "/Length " + std::to_string(data.size()) + " >>\nstream\n";
  body += data;
  body += "\nendstream";
  return body;
}

}  // namespace quillmark::pdf_fixtures
