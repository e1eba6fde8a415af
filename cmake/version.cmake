# The product version of the whole build, from the VERSION file at the repository root: the backend's
# fallback version, the version the desktop program hands to its backend and expects from one it
# reuses, and (through the UI's own build, which reads the same file) the version the page shows.
#
# Sets TESSARYN_VERSION and provides the INTERFACE target `tessaryn_version`, whose generated header
# "tessaryn_version.h" defines TESSARYN_VERSION as a string literal.
set(_version_file ${CMAKE_SOURCE_DIR}/VERSION)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_version_file})
file(STRINGS ${_version_file} _version_lines LIMIT_COUNT 1)
string(STRIP "${_version_lines}" TESSARYN_VERSION)
if(NOT TESSARYN_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+([-+][0-9A-Za-z.-]+)?$")
  message(FATAL_ERROR "VERSION must hold a version such as 3.2.19 on its first line, not '${TESSARYN_VERSION}'")
endif()

set(_version_dir ${CMAKE_BINARY_DIR}/generated/version)
configure_file(${CMAKE_SOURCE_DIR}/cmake/tessaryn_version.h.in ${_version_dir}/tessaryn_version.h @ONLY)
add_library(tessaryn_version INTERFACE)
target_include_directories(tessaryn_version INTERFACE ${_version_dir})
