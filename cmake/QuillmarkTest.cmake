# quillmark_add_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <seconds>])
# Builds one GoogleTest executable and registers each of its tests with CTest.
function(quillmark_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quillmark::testing GTest::gtest GTest::gtest_main)
  set(_limit)
  if(ARG_TIMEOUT)
    set(_limit TIMEOUT ${ARG_TIMEOUT})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QUILLMARK_BUILD_DIR=${CMAKE_BINARY_DIR}" ${_limit})
endfunction()
