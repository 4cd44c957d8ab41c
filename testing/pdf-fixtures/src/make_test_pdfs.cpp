// make-test-pdfs <dir>             writes every test document as <dir>/<name>.pdf
// make-test-pdfs --sample <file>   writes the bundled sample document
// make-test-pdfs --binding <dir>   writes the documents the Python package's tests add to those:
//                                  encrypted.pdf (five-pages under the password "secret") and
//                                  hundred-pages.pdf (100 pages of 1224 x 1584 pt, page k showing k)
// make-test-pdfs --pages N <file>  writes a document of N letter pages, page k showing k

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quillmark/core/io.hpp"
#include "quillmark/pdf_fixtures/documents.hpp"
#include "quillmark/pdf_fixtures/qpdf.hpp"

namespace {

bool write_file(const std::string& path, std::string_view bytes) {
  return quillmark::write_whole_file(path, quillmark::byte_view(bytes)).has_value();
}

// Pages large enough that a run over all of them lasts long enough to be
// interrupted in the middle.
std::string hundred_pages() {
  std::vector<quillmark::pdf_fixtures::SimplePage> pages;
  for (int k = 1; k <= 100; ++k) {
    pages.push_back({.media_box = "[0 0 1224 1584]",
                     .content = "BT /F2 200 Tf 0 g 100 1200 Td (" + std::to_string(k) + ") Tj ET\n0 0 1 rg 100 100 " +
                                std::to_string(10 * k) + " 400 re f\n"});
  }
  return quillmark::pdf_fixtures::simple_document(pages);
}

// Small pages, for runs over many of them.
std::string numbered_pages(int count) {
  std::vector<quillmark::pdf_fixtures::SimplePage> pages;
  for (int k = 1; k <= count; ++k) {
    pages.push_back({.media_box = "[0 0 612 792]",
                     .content = "BT /F2 96 Tf 0 g 72 600 Td (" + std::to_string(k) + ") Tj ET\n1 0 0 rg 72 72 " +
                                std::to_string(4 * k) + " 100 re f\n"});
  }
  return quillmark::pdf_fixtures::simple_document(pages);
}

int write_binding_fixtures(const std::string& dir) {
  const auto encrypted = quillmark::pdf_fixtures::encrypted(quillmark::pdf_fixtures::five_pages(), "secret");
  if (!encrypted.has_value()) {
    std::fprintf(stderr, "make-test-pdfs: qpdf failed: %s\n", encrypted.error().c_str());
    return 1;
  }
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"encrypted", *encrypted},
                                    std::pair<std::string, std::string>{"hundred-pages", hundred_pages()}}) {
    const std::string path = dir + "/" + name + ".pdf";
    if (!write_file(path, bytes)) {
      std::fprintf(stderr, "make-test-pdfs: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (argc == 3 && first == "--sample") {
    if (write_file(argv[2], quillmark::pdf_fixtures::sample_document())) return 0;
    std::fprintf(stderr, "make-test-pdfs: cannot write %s\n", argv[2]);
    return 1;
  }
  if (argc == 3 && first == "--binding") return write_binding_fixtures(argv[2]);
  if (argc == 4 && first == "--pages") {
    const int count = std::atoi(argv[2]);
    if (count < 1 || count > 1000) {
      std::fprintf(stderr, "make-test-pdfs: --pages takes 1 to 1000\n");
      return 2;
    }
    if (write_file(argv[3], numbered_pages(count))) return 0;
    std::fprintf(stderr, "make-test-pdfs: cannot write %s\n", argv[3]);
    return 1;
  }
  if (argc != 2 || first.starts_with("-")) {
    std::fprintf(stderr, "usage: make-test-pdfs <dir> | make-test-pdfs --sample <file> | make-test-pdfs --binding <dir> | "
                 "make-test-pdfs --pages N <file>\n");
    return 2;
  }
  for (const auto& fixture : quillmark::pdf_fixtures::all_fixtures()) {
    const std::string path = std::string(first) + "/" + fixture.name + ".pdf";
    if (!write_file(path, fixture.bytes)) {
      std::fprintf(stderr, "make-test-pdfs: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
