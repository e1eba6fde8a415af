# The database layer and the per-user storage built a second time with AddressSanitizer, with their
# own tests, as one CTest (zom_storage_asan): a use of a closed database, a connection or a session
# after it is freed fails there at once instead of crashing a busy backend now and then. Only these
# folders are instrumented (base, http and platform link as they are), which keeps the build to a
# minute or two.
option(TESSARYN_ASAN_TESTS "Build and run the database and storage tests under AddressSanitizer" ON)
if(NOT TESSARYN_ASAN_TESTS)
  return()
endif()

zom_sources(_asan_db ${SERVER_DIR}/db)
zom_sources(_asan_storage ${SERVER_DIR}/services/storage)
list(REMOVE_ITEM _asan_storage ${SERVER_DIR}/services/storage/image_module.cc)
set(_asan_tests
  ${SERVER_DIR}/db/pool_test.cc
  ${SERVER_DIR}/db/adapter_test.cc
  ${SERVER_DIR}/db/sqlite_adapter_test.cc
  ${SERVER_DIR}/db/retention_test.cc
  ${SERVER_DIR}/services/storage/file_storage_manager_test.cc
  ${SERVER_DIR}/services/storage/path_signature_test.cc
  ${SERVER_DIR}/services/storage/sqlite_file_test.cc
  ${SERVER_DIR}/services/storage/user_database_manager_test.cc
  ${SERVER_DIR}/services/storage/user_database_lifetime_test.cc
  ${SERVER_DIR}/tests_asan_options.cc)
set(_asan_flags -fsanitize=address -fno-omit-frame-pointer -O1 -g1)

add_executable(zom_storage_asan_tests ${_asan_db} ${_asan_storage} ${_asan_tests})
zom_expose(zom_storage_asan_tests db ${SERVER_DIR}/db)
zom_expose(zom_storage_asan_tests services/storage ${SERVER_DIR}/services/storage)
zom_client_headers(zom_storage_asan_tests PkgConfig::LIBPQ PkgConfig::MARIADB)
target_compile_options(zom_storage_asan_tests PRIVATE ${_asan_flags})
target_link_options(zom_storage_asan_tests PRIVATE -fsanitize=address)
target_link_libraries(zom_storage_asan_tests PRIVATE zom_http zom_base tessaryn_testing SQLite::SQLite3
  PkgConfig::LIBPQ PkgConfig::MARIADB GTest::gtest GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
set_target_properties(zom_storage_asan_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/asan)
add_test(NAME zom_storage_asan COMMAND zom_storage_asan_tests)
set_tests_properties(zom_storage_asan PROPERTIES TIMEOUT 600
  ENVIRONMENT "TESSARYN_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
