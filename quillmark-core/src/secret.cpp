#include "quillmark/core/secret.hpp"

#include <algorithm>

namespace quillmark {

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    clear();
    text_ = std::move(other.text_);
    other.clear();
  }
  return *this;
}

void Secret::clear() noexcept {
  // Through a volatile pointer, and the whole capacity: a store the compiler
  // may not drop, over bytes a shorter text may have left behind.
  volatile char* bytes = text_.data();
  for (std::size_t i = 0; i < text_.capacity(); ++i) bytes[i] = 0;
  text_.clear();
}

}  // namespace quillmark
