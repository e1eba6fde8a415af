# SHA-256 (hex) of the developer key that marks the first account as a developer (empty: none).
set(TESSARYN_DEVELOPER_KEY_SHA256 "" CACHE STRING "SHA-256 (hex) of the developer key")
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/routes.cc APPEND PROPERTY COMPILE_DEFINITIONS
  TESSARYN_DEVELOPER_KEY_SHA256="${TESSARYN_DEVELOPER_KEY_SHA256}")
