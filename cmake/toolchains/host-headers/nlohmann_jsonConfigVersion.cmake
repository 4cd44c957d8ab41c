# The host's nlohmann-json package decides which versions it satisfies.
find_path(QUILLMARK_HOST_NLOHMANN_JSON_DIR nlohmann_jsonConfig.cmake
  PATHS /usr/share/cmake/nlohmann_json /usr/lib/cmake/nlohmann_json /usr/local/share/cmake/nlohmann_json
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(QUILLMARK_HOST_NLOHMANN_JSON_DIR)
  include("${QUILLMARK_HOST_NLOHMANN_JSON_DIR}/nlohmann_jsonConfigVersion.cmake")
else()
  set(PACKAGE_VERSION_UNSUITABLE TRUE)
endif()
