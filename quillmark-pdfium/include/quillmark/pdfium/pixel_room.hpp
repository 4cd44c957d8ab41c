// Memory for pages' pixels that a worker keeps from one page to the next.
// A bitmap PDFium allocates itself comes from fresh memory nearly every
// time, faulted in 4 KiB by 4 KiB as the page is whitened; this room is
// mapped once, in huge pages where it can be, and drawn over again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quillmark {

class PixelRoom {
 public:
  // At least `bytes` of memory, what it held before not kept. Valid until
  // the next call or until the room goes: a bitmap made over it must go first.
  [[nodiscard]] std::uint8_t* hold(std::size_t bytes);

  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace quillmark
