/*
 * Walks the calling thread's stack and describes its code addresses by image name, build
 * identifier and offset. frames holds a WalkLock while the unwinder calls on_frame for one stack
 * frame after another; on_frame has frame_at look the address up and hands the result to the
 * FrameCollector, which came through the unwinder as a void pointer and decides when to stop.
 */
#include "quillmark/crash/frames.hpp"

#include <dlfcn.h>
#include <unwind.h>

#include <charconv>
#include <mutex>

#include "loaded_image.hpp"
#include "quillmark/core/hex.hpp"
#include "quillmark/core/image_names.hpp"
#include "quillmark/core/utf8.hpp"

namespace quillmark::crash {
namespace {

// The process-wide stack-walk lock. A walk nested in another on the same
// thread goes ahead instead of deadlocking on itself.
std::mutex& walk_mutex() {
  static std::mutex mutex;
  return mutex;
}
thread_local bool walking = false;

class WalkLock {
 public:
  WalkLock() {
    // Only a thread's outermost walk takes the mutex. A nested one leaves owner_ false, so its
    // destructor neither unlocks nor clears the flag while the outer walk goes on.
    if (!walking) {
      walk_mutex().lock();
      walking = true;
      owner_ = true;
    }
  }
  ~WalkLock() {
    if (owner_) {
      walking = false;
      walk_mutex().unlock();
    }
  }
  WalkLock(const WalkLock&) = delete;
  WalkLock& operator=(const WalkLock&) = delete;

 private:
  bool owner_ = false;
};

std::optional<Frame> frame_at(std::uintptr_t address) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(address), &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] == '\0' || info.dli_fbase == nullptr) {
    return std::nullopt;
  }
  // PDFium is opened through its descriptor; its binding names it after its file.
  const char* named = loaded_image_name(info.dli_fbase);
  return describe_frame(named != nullptr ? named : info.dli_fname, reinterpret_cast<std::uintptr_t>(info.dli_fbase),
                        address, loaded_image_uuid(info.dli_fbase));
}

_Unwind_Reason_Code on_frame(_Unwind_Context* context, void* collector) {
  // Nothing may be thrown through the unwinder; a failure ends the walk.
  try {
    const bool more = static_cast<FrameCollector*>(collector)->add(frame_at(_Unwind_GetIP(context)));
    return more ? _URC_NO_REASON : _URC_END_OF_STACK;
  } catch (...) {
    return _URC_END_OF_STACK;
  }
}

}  // namespace

std::string uuid_text(std::span<const std::uint8_t, 16> bytes) {
  std::string text;
  text.reserve(36);
  // Groups of 4, 2, 2, 2 and 6 bytes.
  std::size_t at = 0;
  for (const std::size_t group : {4, 2, 2, 2, 6}) {
    if (at != 0) text += '-';
    append_hex(text, bytes.subspan(at, group));
    at += group;
  }
  return text;
}

Frame describe_frame(std::string_view image_path, std::uintptr_t load_address, std::uintptr_t address,
                     const std::optional<Uuid>& uuid) {
  Frame frame;
  const auto separator = image_path.find_last_of("/\\");
  frame.image = utf8_lossy(separator == std::string_view::npos ? image_path : image_path.substr(separator + 1));
  if (uuid.has_value()) {
    std::string text = uuid_text(*uuid);
    for (char& c : text) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    frame.uuid = std::move(text);
  }
  // An address below the load address wraps: 0x1000 - 0x2000 gives 0xfffffffffffff000.
  const std::uint64_t offset = std::uint64_t{address} - std::uint64_t{load_address};
  // Sixteen digits hold every 64-bit value in base 16, so to_chars cannot run out of room.
  char digits[16];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), offset, 16).ptr;
  frame.offset = "0x" + std::string(digits, end);
  return frame;
}

bool FrameCollector::add(std::optional<Frame> frame) {
  if (frame.has_value()) frames_.push_back(std::move(*frame));
  // The 64th frame is kept and ends the walk; a skipped one leaves the size, and so the answer,
  // unchanged.
  return frames_.size() < kMaxFrames;
}

std::vector<Frame> frames() {
  FrameCollector collector;
  try {
    // Taken inside the try block because locking can throw; the list then comes back empty.
    const WalkLock lock;
    _Unwind_Backtrace(on_frame, &collector);
  } catch (...) {
    // The frames gathered so far are still worth reporting.
  }
  return std::move(collector).take();
}

}  // namespace quillmark::crash
