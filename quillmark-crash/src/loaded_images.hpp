// The images loaded in this process, listed while the loader may still be
// asked, so that a signal handler can place a code address without it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillmark::crash {

struct LoadedImage {
  std::uintptr_t begin = 0;         // the lowest address of its loaded segments
  std::uintptr_t end = 0;           // one past the highest
  std::uintptr_t code_begin = 0;    // its executable segments: lowest address
  std::uintptr_t code_end = 0;      // and one past the highest
  std::uintptr_t load_address = 0;  // where its header is mapped; offsets count from here
  std::string name;                 // file name, valid UTF-8, as a frame names it
  std::string uuid;                 // uppercase UUID text, empty when it has none
};

// Every image the loader lists now. Not for a signal handler.
[[nodiscard]] std::vector<LoadedImage> list_loaded_images();

// The image holding `address`, or null. Async-signal-safe.
[[nodiscard]] const LoadedImage* image_holding(std::span<const LoadedImage> images, std::uintptr_t address) noexcept;

// Whether the instruction just before `return_address` is a call, which it
// is for every return address; `return_address` lies in code_begin + 8 to
// code_end of its image, so the bytes read are mapped. Async-signal-safe.
[[nodiscard]] bool follows_call(std::uintptr_t return_address) noexcept;

// The calling thread's stack, [low, high); nothing when it cannot be told.
struct StackBounds {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
};
[[nodiscard]] std::optional<StackBounds> current_thread_stack();

// What a signal interrupted: the instruction, the frame pointer and the stack
// pointer, from the handler's context argument. Async-signal-safe.
struct InterruptedState {
  std::uintptr_t pc = 0;
  std::uintptr_t fp = 0;
  std::uintptr_t sp = 0;
};
[[nodiscard]] InterruptedState interrupted_state(const void* signal_context) noexcept;

}  // namespace quillmark::crash
