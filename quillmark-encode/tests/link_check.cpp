// A shared library over every part of the module, so that the test beside it
// can list what such a library needs at run time.
#include "quillmark/encode/encode.hpp"

extern "C" __attribute__((visibility("default"))) int quillmark_encode_link_check(const unsigned char* png,
                                                                                  unsigned long length) {
  namespace qe = quillmark::encode;
  auto pixels = qe::pixels_from_worker_png({png, length});
  if (!pixels.has_value()) return 1;
  int written = 0;
  for (const auto format : {qe::Format::png, qe::Format::jpeg, qe::Format::webp}) {
    auto bytes = qe::encode(pixels->rows(), {.format = format});
    if (bytes.has_value() && qe::write_file_whole("out", *bytes).has_value()) ++written;
  }
  return written;
}
