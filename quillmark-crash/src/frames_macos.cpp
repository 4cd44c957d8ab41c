#include <mach-o/loader.h>

#include "loaded_image.hpp"

namespace quillmark::crash {

std::optional<Uuid> loaded_image_uuid(const void* load_address) {
  const auto* header = static_cast<const mach_header_64*>(load_address);
  if (header->magic != MH_MAGIC_64) return std::nullopt;
  // A loaded image always maps its header and all its load commands.
  return image_uuid(std::span(static_cast<const std::uint8_t*>(load_address),
                              sizeof(mach_header_64) + header->sizeofcmds));
}

}  // namespace quillmark::crash
