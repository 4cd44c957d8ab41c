// Buffers of pages let go, kept for the next pages' PNGs. A fresh buffer is
// faulted in page by page as the worker's bytes land in it, on the loop's
// thread, and that cost more than reading them; a kept one is memory the
// process already has in hand. Bounded in number and in bytes.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace quillmark::client {

class PageBuffers {
 public:
  PageBuffers(std::size_t most_kept, std::size_t most_bytes) : most_kept_(most_kept), most_bytes_(most_bytes) {}

  // An empty buffer with room for `size` bytes: the smallest kept one that
  // has it (of equal ones, the last given), or a new one.
  [[nodiscard]] std::string take(std::size_t size);

  // Keeps `buffer`'s room for a later page, within the bounds.
  void give(std::string buffer);

 private:
  const std::size_t most_kept_;
  const std::size_t most_bytes_;
  std::mutex mutex_;  // guards what follows
  std::vector<std::string> kept_;
  std::size_t kept_bytes_ = 0;
};

}  // namespace quillmark::client
