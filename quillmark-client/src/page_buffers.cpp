#include "page_buffers.hpp"

#include <utility>

namespace quillmark::client {

std::string PageBuffers::take(std::size_t size) {
  {
    std::lock_guard lock(mutex_);
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->capacity() >= size && (best == kept_.end() || it->capacity() < best->capacity())) best = it;
    }
    if (best != kept_.end()) {
      std::string buffer = std::move(*best);
      kept_.erase(best);
      kept_bytes_ -= buffer.capacity();
      return buffer;
    }
  }
  std::string buffer;
  buffer.reserve(size);
  return buffer;
}

void PageBuffers::give(std::string buffer) {
  buffer.clear();
  const std::size_t room = buffer.capacity();
  std::lock_guard lock(mutex_);
  if (kept_.size() >= most_kept_ || kept_bytes_ + room > most_bytes_) return;  // freed as it leaves
  kept_bytes_ += room;
  kept_.push_back(std::move(buffer));
}

}  // namespace quillmark::client
