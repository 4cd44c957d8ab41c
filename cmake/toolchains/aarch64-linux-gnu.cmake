# Linux on arm64 with Debian's cross compiler (g++-aarch64-linux-gnu); what
# it builds runs here under qemu-user. Target libraries come from Debian's
# multiarch packages (libpng-dev:arm64) in /usr/lib/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_ASM_COMPILER aarch64-linux-gnu-gcc)

# -cpu max has every optional instruction (CRC32, PMULL, ...), so code that
# asks for them at build time runs, and run-time checks find them.
# The loader comes from the cross C library in /usr/aarch64-linux-gnu; the C
# library must too, not the multiarch one libpng-dev:arm64 brings (another
# build, with which fork hangs in the child).
find_program(QUILLMARK_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${QUILLMARK_QEMU_AARCH64};-cpu;max;-L;/usr/aarch64-linux-gnu"
  "-E;LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib")
