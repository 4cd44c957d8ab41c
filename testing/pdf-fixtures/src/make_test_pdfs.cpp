// make-test-pdfs <dir>             writes every test document as <dir>/<name>.pdf
// make-test-pdfs --sample <file>   writes the bundled sample document

#include <cstdio>
#include <string>
#include <string_view>

#include "quillmark/core/io.hpp"
#include "quillmark/pdf_fixtures/documents.hpp"

namespace {

bool write_file(const std::string& path, std::string_view bytes) {
  return quillmark::write_whole_file(path, quillmark::byte_view(bytes)).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (argc == 3 && first == "--sample") {
    if (write_file(argv[2], quillmark::pdf_fixtures::sample_document())) return 0;
    std::fprintf(stderr, "make-test-pdfs: cannot write %s\n", argv[2]);
    return 1;
  }
  if (argc != 2 || first.starts_with("-")) {
    std::fprintf(stderr, "usage: make-test-pdfs <dir> | make-test-pdfs --sample <file>\n");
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
