# find_package(QuillmarkClient) gives the imported target Quillmark::client.
include("${CMAKE_CURRENT_LIST_DIR}/QuillmarkClientTargets.cmake")
