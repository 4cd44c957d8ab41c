// A password held only as long as it is needed, and overwritten when it goes:
// a crash report never carries memory, but a core dump or a later allocation
// could.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillmark {

// Overwrites `bytes` with stores the compiler may not drop.
void wipe_bytes(std::span<std::uint8_t> bytes) noexcept;

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text) : text_(text) {}
  // `text` and then `suffix`, in one buffer made once: growing it would
  // leave the first bytes behind in the buffer it grew from.
  Secret(std::string_view text, std::string_view suffix) {
    text_.reserve(text.size() + suffix.size());
    text_.append(text).append(suffix);
  }
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.clear(); }
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { clear(); }

  // NUL-terminated, for PDFium; empty when there is none.
  [[nodiscard]] const char* c_str() const noexcept { return text_.c_str(); }
  [[nodiscard]] std::string_view view() const noexcept { return text_; }
  [[nodiscard]] bool empty() const noexcept { return text_.empty(); }

  // Overwrites every byte the text held, then empties it.
  void clear() noexcept;

 private:
  std::string text_;
};

}  // namespace quillmark
