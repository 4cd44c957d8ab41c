#include "quillmark/pdfium/pixel_room.hpp"

#include "quillmark/core/buffer_memory.hpp"

namespace quillmark {

std::uint8_t* PixelRoom::hold(std::size_t bytes) {
  if (bytes > size_) {
    // The old room goes first: both at once would be the peak.
    bytes_.reset();
    size_ = 0;
    bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
    size_ = bytes;
    advise_huge_pages(bytes_.get(), size_);
    map_now(bytes_.get(), size_);
  }
  return bytes_.get();
}

}  // namespace quillmark
