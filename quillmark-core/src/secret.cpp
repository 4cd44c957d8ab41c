#include "quillmark/core/secret.hpp"

#include <algorithm>

namespace quillmark {

void wipe_bytes(std::span<std::uint8_t> bytes) noexcept {
  volatile std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    clear();
    text_ = std::move(other.text_);
    other.clear();
  }
  return *this;
}

void Secret::clear() noexcept {
  // The whole capacity: bytes a shorter text may have left behind.
  wipe_bytes({reinterpret_cast<std::uint8_t*>(text_.data()), text_.capacity()});
  text_.clear();
}

}  // namespace quillmark
