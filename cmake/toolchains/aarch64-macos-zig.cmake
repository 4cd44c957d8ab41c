# macOS on arm64, cross-built on Linux with Zig's clang: its libc++, and the
# macOS headers and libSystem stubs it carries. scripts/fetch-zig puts Zig in
# build/zig; QUILLMARK_ZIG_DIR names another copy.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)

set(QUILLMARK_ZIG_DIR "${CMAKE_CURRENT_LIST_DIR}/../../build/zig" CACHE PATH "Unpacked Zig 0.11.0")
# CMake's checks read this file again in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLMARK_ZIG_DIR)
get_filename_component(_zig_dir "${QUILLMARK_ZIG_DIR}" ABSOLUTE)
if(NOT EXISTS "${_zig_dir}/zig")
  message(FATAL_ERROR "No Zig in ${_zig_dir}: run scripts/fetch-zig")
endif()

# CMake takes one program per tool, so each `zig <tool>` gets a small script,
# written beside Zig (never committed). Zig's caches stay there too.
set(_wrappers "${_zig_dir}/quillmark-wrappers")
foreach(_tool cc c++ ar ranlib)
  # Zig refuses -Wl,-v, which CMake's compiler inspection passes.
  file(CONFIGURE OUTPUT "${_wrappers}/${_tool}" @ONLY CONTENT [[#!/bin/sh
for arg; do shift; [ "$arg" = -Wl,-v ] || set -- "$@" "$arg"; done
ZIG_GLOBAL_CACHE_DIR="@_zig_dir@/cache" ZIG_LOCAL_CACHE_DIR="@_zig_dir@/cache" \
  exec "@_zig_dir@/zig" @_tool@ "$@"
]])
  file(CHMOD "${_wrappers}/${_tool}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
endforeach()

set(CMAKE_C_COMPILER "${_wrappers}/cc")
set(CMAKE_CXX_COMPILER "${_wrappers}/c++")
set(CMAKE_ASM_COMPILER "${_wrappers}/cc")
set(CMAKE_AR "${_wrappers}/ar" CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB "${_wrappers}/ranlib" CACHE FILEPATH "Ranlib")

# Passed as --target= to every compile and link. A known target also lets
# CMake identify the compiler without linking, and its checks link nothing
# either, so Zig builds its libc++ for the target once, with the build's
# own flags, instead of once more unoptimised at configure time.
set(CMAKE_C_COMPILER_TARGET aarch64-macos)
set(CMAKE_CXX_COMPILER_TARGET aarch64-macos)
set(CMAKE_ASM_COMPILER_TARGET aarch64-macos)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# No SDK or xcrun here; Zig brings its own.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)

# Header-only packages of the host serve, but not /usr/include as a whole:
# its C library headers are glibc's.
set(nlohmann_json_DIR "${CMAKE_CURRENT_LIST_DIR}/host-headers" CACHE PATH "")
