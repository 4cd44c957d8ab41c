# BLAKE3 from its official C implementation. Where an installed package brings
# a CMake config (Homebrew on macOS) it is used; otherwise the sources that
# Debian ships in librust-blake3-dev are built here with their SIMD dispatch.
find_package(BLAKE3 CONFIG QUIET)
if(TARGET BLAKE3::blake3)
  return()
endif()

file(GLOB _blake3_dirs LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
find_path(BLAKE3_C_DIR blake3_dispatch.c HINTS ${_blake3_dirs} NO_DEFAULT_PATH)
if(NOT BLAKE3_C_DIR)
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev (scripts/setup does)")
endif()

set(_blake3_sources
  ${BLAKE3_C_DIR}/blake3.c ${BLAKE3_C_DIR}/blake3_dispatch.c ${BLAKE3_C_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND _blake3_sources
    ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  list(APPEND _blake3_sources ${BLAKE3_C_DIR}/blake3_neon.c)
else()
  set(_blake3_portable_only ON)
endif()

add_library(blake3 STATIC ${_blake3_sources})
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
target_compile_options(blake3 PRIVATE -w)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  target_compile_definitions(blake3 PRIVATE BLAKE3_USE_NEON=1)
elseif(_blake3_portable_only)
  target_compile_definitions(blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(BLAKE3::blake3 ALIAS blake3)
