# nlohmann-json, header-only, taken from the host for a cross build whose
# compiler must not search /usr/include (glibc's C headers are there): the
# target's include folder becomes one that holds only a link to nlohmann/.
include("${QUILLMARK_HOST_NLOHMANN_JSON_DIR}/nlohmann_jsonConfig.cmake")
get_target_property(_host_include nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
list(GET _host_include 0 _host_include)
set(_staged "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${_staged}")
file(CREATE_LINK "${_host_include}/nlohmann" "${_staged}/nlohmann" SYMBOLIC)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_staged}")
