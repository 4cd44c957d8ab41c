/*
 * Walks dyld's images by index and reads each one's Mach-O load commands to find the addresses its
 * segments cover and which of them are executable. It also reports the calling thread's stack
 * range, tests for an arm64 call before an address and takes the registers out of a signal's
 * context. Listing calls dyld and allocates, so it belongs before the crash; the call test and the
 * register read touch only the memory they are given.
 */
#include <mach-o/dyld.h>
#include <mach-o/loader.h>
#include <mach/vm_prot.h>
#include <pthread.h>
#include <sys/ucontext.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "loaded_image.hpp"
#include "loaded_images.hpp"

namespace quillmark::crash {

std::vector<LoadedImage> list_loaded_images() {
  std::vector<LoadedImage> images;
  const std::uint32_t count = ::_dyld_image_count();
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto* header = reinterpret_cast<const mach_header_64*>(::_dyld_get_image_header(i));
    const char* path = ::_dyld_get_image_name(i);
    // dyld gives null for an index past the end, which can happen when an image is unloaded after
    // the count was taken.
    if (header == nullptr || path == nullptr || header->magic != MH_MAGIC_64) continue;
    // The slide is how far the image was moved from its linked addresses: vmaddr 0x100000000 with
    // slide 0x4000 is mapped at 0x100004000.
    const auto slide = static_cast<std::uintptr_t>(::_dyld_get_image_vmaddr_slide(i));
    std::uintptr_t begin = std::numeric_limits<std::uintptr_t>::max();
    std::uintptr_t end = 0;
    std::uintptr_t code_begin = std::numeric_limits<std::uintptr_t>::max();
    std::uintptr_t code_end = 0;
    // A loaded image maps its header and every load command.
    const auto* command = reinterpret_cast<const std::uint8_t*>(header + 1);
    for (std::uint32_t c = 0; c < header->ncmds; ++c) {
      const auto* load = reinterpret_cast<const load_command*>(command);
      if (load->cmd == LC_SEGMENT_64) {
        const auto* segment = reinterpret_cast<const segment_command_64*>(command);
        // __PAGEZERO reserves low addresses without mapping anything usable; counting it would
        // stretch the main program's range down over them. The compare is bounded because a
        // segment name may fill its field with no terminator.
        if (std::strncmp(segment->segname, SEG_PAGEZERO, sizeof segment->segname) != 0 && segment->vmsize != 0) {
          const std::uintptr_t low = segment->vmaddr + slide;
          const std::uintptr_t high = low + segment->vmsize;
          begin = std::min(begin, low);
          end = std::max(end, high);
          if ((segment->initprot & VM_PROT_EXECUTE) != 0) {
            code_begin = std::min(code_begin, low);
            code_end = std::max(code_end, high);
          }
        }
      }
      // A size of 0 would leave the pointer on the same command for the remaining rounds.
      if (load->cmdsize == 0) break;
      command += load->cmdsize;
    }
    if (begin >= end) continue;
    const auto base = reinterpret_cast<std::uintptr_t>(header);
    const Frame described = describe_frame(path, base, base, loaded_image_uuid(header));
    images.push_back(LoadedImage{.begin = begin,
                                 .end = end,
                                 .code_begin = code_begin < code_end ? code_begin : 0,
                                 .code_end = code_end,
                                 .load_address = base,
                                 .name = described.image,
                                 .uuid = described.uuid.value_or("")});
  }
  return images;
}

std::optional<StackBounds> current_thread_stack() {
  pthread_t self = ::pthread_self();
  // This call returns the high end of the stack, so the low end comes from subtraction:
  // 0x16F000000 less 0x800000 is 0x16E800000. A size above the address would wrap round, hence the
  // check.
  const auto high = reinterpret_cast<std::uintptr_t>(::pthread_get_stackaddr_np(self));
  const std::size_t size = ::pthread_get_stacksize_np(self);
  if (high == 0 || size == 0 || size > high) return std::nullopt;
  return StackBounds{.low = high - size, .high = high};
}

bool follows_call(std::uintptr_t return_address) noexcept {
  const auto* after = reinterpret_cast<const std::uint8_t*>(return_address);
  std::uint32_t instruction = 0;
  for (int i = 0; i < 4; ++i) instruction |= std::uint32_t{after[-4 + i]} << (8 * i);
  // The first mask drops BL's 26-bit offset, the second BLR's register number, so 0xD63F0100 (BLR
  // x8) matches as well.
  return (instruction & 0xFC00'0000) == 0x9400'0000 ||  // BL
         (instruction & 0xFFFF'FC1F) == 0xD63F'0000;    // BLR
}

InterruptedState interrupted_state(const void* signal_context) noexcept {
  const auto* context = static_cast<const ucontext_t*>(signal_context);
  const auto& state = context->uc_mcontext->__ss;
  // The accessors are used because the thread state's fields differ in builds with pointer
  // authentication.
  return InterruptedState{.pc = static_cast<std::uintptr_t>(__darwin_arm_thread_state64_get_pc(state)),
                          .fp = static_cast<std::uintptr_t>(__darwin_arm_thread_state64_get_fp(state)),
                          .sp = static_cast<std::uintptr_t>(__darwin_arm_thread_state64_get_sp(state))};
}

}  // namespace quillmark::crash
