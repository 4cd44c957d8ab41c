#include <unistd.h>

#include "loaded_image.hpp"

namespace quillmark::crash {

std::optional<Uuid> loaded_image_uuid(const void* load_address) {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  const auto* base = static_cast<const std::uint8_t*>(load_address);
  // The loader maps at least the first page, which holds the ELF header and
  // the program headers; they tell how far the mapping surely goes.
  const auto mapped = elf_mapped_size(std::span(base, static_cast<std::size_t>(page)));
  if (!mapped.has_value()) return std::nullopt;
  return elf_build_id(std::span(base, *mapped));
}

}  // namespace quillmark::crash
