/*
 * Lists the ELF images loaded in the process with their address ranges, and supplies the stack
 * bounds, call test and interrupted registers that go with walking a stack. list_loaded_images
 * passes its vector through dl_iterate_phdr to add_image, which folds an image's program headers
 * into ranges and asks dladdr for its name and base. That path allocates and calls the loader, so
 * it has to run before a crash, whereas follows_call and interrupted_state just read the memory
 * they are pointed at.
 */
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <ucontext.h>

#include <algorithm>
#include <limits>

#include "loaded_image.hpp"
#include "quillmark/core/image_names.hpp"
#include "loaded_images.hpp"

namespace quillmark::crash {
namespace {

int add_image(dl_phdr_info* info, std::size_t, void* out) {
  auto& images = *static_cast<std::vector<LoadedImage>*>(out);
  // The minimum starts at the top address and the maximum at 0, so an image without a PT_LOAD
  // segment ends with begin above end and is dropped. Segments at 0x1000 (size 0x800) and 0x3000
  // (size 0x500) give 0x1000 to 0x3500, gap included.
  std::uintptr_t begin = std::numeric_limits<std::uintptr_t>::max();
  std::uintptr_t end = 0;
  std::uintptr_t code_begin = std::numeric_limits<std::uintptr_t>::max();
  std::uintptr_t code_end = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t low = info->dlpi_addr + segment.p_vaddr;
    const std::uintptr_t high = low + segment.p_memsz;
    begin = std::min(begin, low);
    end = std::max(end, high);
    if ((segment.p_flags & PF_X) != 0) {
      code_begin = std::min(code_begin, low);
      code_end = std::max(code_end, high);
    }
  }
  // Zero tells dl_iterate_phdr to carry on; any other value would end the walk and lose the images
  // after this one.
  if (begin >= end) return 0;
  // Named and based as dladdr names and bases them, so that a frame reads the
  // same whichever way it was found.
  Dl_info where{};
  if (::dladdr(reinterpret_cast<const void*>(begin), &where) == 0 || where.dli_fname == nullptr ||
      where.dli_fname[0] == '\0' || where.dli_fbase == nullptr) {
    return 0;
  }
  const auto base = reinterpret_cast<std::uintptr_t>(where.dli_fbase);
  // PDFium is opened through its descriptor; its binding names it after its file.
  const char* named = loaded_image_name(where.dli_fbase);
  const Frame described =
      describe_frame(named != nullptr ? named : where.dli_fname, base, base, loaded_image_uuid(where.dli_fbase));
  // With no executable segment code_begin still holds the maximum, so it is stored as 0 to match
  // code_end, an empty range.
  images.push_back(LoadedImage{.begin = begin,
                               .end = end,
                               .code_begin = code_begin < code_end ? code_begin : 0,
                               .code_end = code_end,
                               .load_address = base,
                               .name = described.image,
                               .uuid = described.uuid.value_or("")});
  return 0;
}

}  // namespace

std::vector<LoadedImage> list_loaded_images() {
  std::vector<LoadedImage> images;
  ::dl_iterate_phdr(add_image, &images);
  return images;
}

std::optional<StackBounds> current_thread_stack() {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return std::nullopt;
  void* low = nullptr;
  std::size_t size = 0;
  // The result is kept so that the attributes, which pthread_getattr_np may have given memory, are
  // destroyed on failure too.
  const bool known = ::pthread_attr_getstack(&attributes, &low, &size) == 0;
  ::pthread_attr_destroy(&attributes);
  if (!known) return std::nullopt;
  const auto begin = reinterpret_cast<std::uintptr_t>(low);
  return StackBounds{.low = begin, .high = begin + size};
}

bool follows_call(std::uintptr_t return_address) noexcept {
  const auto* after = reinterpret_cast<const std::uint8_t*>(return_address);
#if defined(__x86_64__)
  // call rel32 (E8), or an indirect call (FF /2) through a register or
  // memory, with a displacement of 0, 1 or 4 bytes and an optional SIB byte.
  if (after[-5] == 0xE8) return true;
  // The opcode's distance depends on the operand. For call rax (FF D0), after[-2] is FF and D0 &
  // 0x38 is 0x10, the /2 field.
  for (const int length : {2, 3, 4, 6, 7}) {
    if (after[-length] == 0xFF && (after[-length + 1] & 0x38) == 0x10) return true;
  }
  return false;
#elif defined(__aarch64__)
  std::uint32_t instruction = 0;
  // Instructions are stored little-endian: bytes 00 00 00 94 become 0x94000000, a BL. Reading
  // bytewise needs no alignment.
  for (int i = 0; i < 4; ++i) instruction |= std::uint32_t{after[-4 + i]} << (8 * i);
  return (instruction & 0xFC00'0000) == 0x9400'0000 ||  // BL
         (instruction & 0xFFFF'FC1F) == 0xD63F'0000;    // BLR
#endif
}

InterruptedState interrupted_state(const void* signal_context) noexcept {
  const auto* context = static_cast<const ucontext_t*>(signal_context);
#if defined(__x86_64__)
  // These are the registers saved when the signal arrived, not the handler's own.
  const auto reg = [&](int index) { return static_cast<std::uintptr_t>(context->uc_mcontext.gregs[index]); };
  return InterruptedState{.pc = reg(REG_RIP), .fp = reg(REG_RBP), .sp = reg(REG_RSP)};
#elif defined(__aarch64__)
  return InterruptedState{.pc = context->uc_mcontext.pc,
                          .fp = context->uc_mcontext.regs[29],
                          .sp = context->uc_mcontext.sp};
#else
#error "no signal context reader for this architecture"
#endif
}

}  // namespace quillmark::crash
