/*
 * Keeps the file name of up to eight loaded images, found by base address, in static storage, so a
 * returned pointer stays good. Naming claims a slot, copies the text and publishes the base last;
 * lookup scans the claimed slots without a lock.
 */
#include "quillmark/core/image_names.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>

namespace quillmark {
namespace {

struct NamedImage {
  std::atomic<const void*> base{nullptr};  // set last: the name is whole once it is
  std::array<char, 256> name{};
};

// A process binds one PDFium; test processes bind a few.
std::array<NamedImage, 8> named;
std::atomic<std::size_t> claimed{0};

}  // namespace

void name_loaded_image(const void* base, std::string_view path) noexcept {
  if (base == nullptr || loaded_image_name(base) != nullptr) return;
  const std::size_t slash = path.find_last_of('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t slot = claimed.fetch_add(1, std::memory_order_relaxed);
  if (slot >= named.size()) return;
  NamedImage& image = named[slot];
  const std::size_t length = std::min(file.size(), image.name.size() - 1);
  std::copy_n(file.begin(), length, image.name.begin());
  image.name[length] = '\0';
  // Pairs with the acquire in loaded_image_name: a reader that sees this base also sees the
  // finished name.
  image.base.store(base, std::memory_order_release);
}

const char* loaded_image_name(const void* base) noexcept {
  // The counter keeps rising once the table is full, hence the clamp.
  const std::size_t count = std::min(claimed.load(std::memory_order_relaxed), named.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (named[i].base.load(std::memory_order_acquire) == base) return named[i].name.data();
  }
  return nullptr;
}

}  // namespace quillmark
