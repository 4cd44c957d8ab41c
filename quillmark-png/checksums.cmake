# CRC-32 and Adler-32 of the PNG encoder: the reference routines, one file per
# instruction-set kernel compiled with its own flags, and the run-time choice.
# Included from the module's CMakeLists; paths are relative to this file.
set(_checksums_dir ${CMAKE_CURRENT_LIST_DIR})
set(_checksums_sources
  ${_checksums_dir}/src/checksum_dispatch.cpp
  ${_checksums_dir}/src/crc32_reference.cpp
  ${_checksums_dir}/src/adler32_reference.cpp)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  list(APPEND _checksums_sources
    ${_checksums_dir}/src/checksum_kernels_x86_64.cpp
    ${_checksums_dir}/src/crc32_pclmul.cpp
    ${_checksums_dir}/src/crc32_vpclmul.cpp
    ${_checksums_dir}/src/adler32_ssse3.cpp
    ${_checksums_dir}/src/adler32_avx2.cpp)
  set_source_files_properties(${_checksums_dir}/src/crc32_pclmul.cpp PROPERTIES COMPILE_OPTIONS "-mpclmul;-msse4.1")
  set_source_files_properties(${_checksums_dir}/src/crc32_vpclmul.cpp PROPERTIES COMPILE_OPTIONS "-mavx512f;-mvpclmulqdq;-mpclmul")
  set_source_files_properties(${_checksums_dir}/src/adler32_ssse3.cpp PROPERTIES COMPILE_OPTIONS "-mssse3")
  set_source_files_properties(${_checksums_dir}/src/adler32_avx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$" AND CMAKE_SYSTEM_NAME MATCHES "^(Linux|Darwin)$")
  # The OS tells which optional instructions the CPU has.
  if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
    set(_checksums_features ${_checksums_dir}/src/arm64_features_macos.cpp)
  else()
    set(_checksums_features ${_checksums_dir}/src/arm64_features_linux.cpp)
  endif()
  list(APPEND _checksums_sources
    ${_checksums_dir}/src/checksum_kernels_arm64.cpp
    ${_checksums_features}
    ${_checksums_dir}/src/crc32_arm64.cpp
    ${_checksums_dir}/src/crc32_pmull.cpp
    ${_checksums_dir}/src/adler32_neon.cpp)
  # -mcpu rather than -march: GCC, Clang and zig c++ (which reads -march as a
  # CPU name) all take it.
  set_source_files_properties(${_checksums_dir}/src/crc32_arm64.cpp PROPERTIES COMPILE_OPTIONS "-mcpu=generic+crc")
  set_source_files_properties(${_checksums_dir}/src/crc32_pmull.cpp PROPERTIES COMPILE_OPTIONS "-mcpu=generic+crc+crypto")
else()
  list(APPEND _checksums_sources ${_checksums_dir}/src/checksum_kernels_portable.cpp)
endif()

add_library(quillmark_png_checksums STATIC ${_checksums_sources})
add_library(quillmark::png_checksums ALIAS quillmark_png_checksums)
target_include_directories(quillmark_png_checksums PUBLIC ${_checksums_dir}/include)

if(QUILLMARK_TESTS)
  find_package(ZLIB REQUIRED)
  quillmark_add_test(quillmark_png_checksums_tests
    SOURCES ${_checksums_dir}/tests/checksums_test.cpp
    LIBS quillmark::png_checksums ZLIB::ZLIB
    TIMEOUT 120)
endif()
