// The readers of an image's build identifier, as the crash hook uses them on
// the bytes at a load address: a Mach-O header's LC_UUID, the mapped size of
// an ELF image and its GNU build-id note. The input is the readable span;
// the sanitizers catch a read past it. An identifier found must be bytes of
// the input (an ELF one zero-padded to 16).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "quillmark/crash/frames.hpp"

namespace {

bool found_in(std::span<const std::uint8_t> input, std::span<const std::uint8_t> bytes) {
  return std::search(input.begin(), input.end(), bytes.begin(), bytes.end()) != input.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  if (const auto uuid = quillmark::crash::image_uuid(input); uuid.has_value()) {
    FUZZ_CHECK(found_in(input, *uuid));
  }

  (void)quillmark::crash::elf_mapped_size(input);

  if (const auto id = quillmark::crash::elf_build_id(input); id.has_value()) {
    // A note shorter than 16 bytes is padded with zeros; some prefix of at
    // least one byte is the note's own.
    std::size_t length = id->size();
    while (length > 1 && (*id)[length - 1] == 0) --length;
    FUZZ_CHECK(found_in(input, std::span<const std::uint8_t>(id->data(), length)));
  }
  return 0;
}
