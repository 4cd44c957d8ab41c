#include "page_buffers.hpp"

#include <iterator>
#include <utility>

namespace quillmark::client {

std::string PageBuffers::take(std::size_t size) {
  {
    std::lock_guard lock(mutex_);
    // Of equal rooms, the one given last: it may still be in the cache.
    auto best = kept_.rend();
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      if (it->capacity() >= size && (best == kept_.rend() || it->capacity() < best->capacity())) best = it;
    }
    if (best != kept_.rend()) {
      std::string buffer = std::move(*best);
      kept_.erase(std::next(best).base());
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
