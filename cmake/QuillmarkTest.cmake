# quillmark_add_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <seconds>])
# Builds one GoogleTest executable and registers each of its tests with CTest,
# each with a time limit: 60 seconds unless the caller asks for more.
set(QUILLMARK_TEST_TIMEOUT 60)
function(quillmark_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT ${QUILLMARK_TEST_TIMEOUT})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quillmark::testing GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QUILLMARK_BUILD_DIR=${CMAKE_BINARY_DIR}" TIMEOUT ${ARG_TIMEOUT})
endfunction()
