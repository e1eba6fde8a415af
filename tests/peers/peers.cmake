# Throwaway PostgreSQL and MariaDB servers as CTest fixtures. Tests whose names mention the engine
# ("postgres", "mysql" or "maria", any case) require the matching fixture and find its settings
# through TESSARYN_TEST_POSTGRES_ENV / TESSARYN_TEST_MARIADB_ENV (a file of PEER_* lines).
set(TESSARYN_PEERS_DIR ${CMAKE_BINARY_DIR}/peers)
set(TESSARYN_PG_ENV ${TESSARYN_PEERS_DIR}/postgres.env)
set(TESSARYN_MARIA_ENV ${TESSARYN_PEERS_DIR}/mariadb.env)
set(_peers_src ${CMAKE_SOURCE_DIR}/tests/peers)

add_test(NAME peers.postgres.start COMMAND ${_peers_src}/postgres.sh start ${TESSARYN_PG_ENV})
add_test(NAME peers.postgres.stop COMMAND ${_peers_src}/postgres.sh stop ${TESSARYN_PG_ENV})
set_tests_properties(peers.postgres.start PROPERTIES FIXTURES_SETUP postgres_peer TIMEOUT 180)
set_tests_properties(peers.postgres.stop PROPERTIES FIXTURES_CLEANUP postgres_peer TIMEOUT 120)

add_test(NAME peers.mariadb.start COMMAND ${_peers_src}/mariadb.sh start ${TESSARYN_MARIA_ENV})
add_test(NAME peers.mariadb.stop COMMAND ${_peers_src}/mariadb.sh stop ${TESSARYN_MARIA_ENV})
set_tests_properties(peers.mariadb.start PROPERTIES FIXTURES_SETUP mariadb_peer TIMEOUT 180)
set_tests_properties(peers.mariadb.stop PROPERTIES FIXTURES_CLEANUP mariadb_peer TIMEOUT 120)

# Runs after the discovered test lists are loaded: `<target>_TESTS` names every discovered test.
set(_peers_script ${CMAKE_CURRENT_BINARY_DIR}/peer_fixtures.cmake)
file(WRITE ${_peers_script} "
foreach(_t IN LISTS zom_tests_TESTS)
  set(_fx \"\")
  string(TOLOWER \"\${_t}\" _lt)
  if(_lt MATCHES \"postgres\")
    list(APPEND _fx postgres_peer)
  endif()
  if(_lt MATCHES \"mysql|maria\")
    list(APPEND _fx mariadb_peer)
  endif()
  if(_fx)
    set_tests_properties(\"\${_t}\" PROPERTIES FIXTURES_REQUIRED \"\${_fx}\")
  endif()
  set_tests_properties(\"\${_t}\" PROPERTIES ENVIRONMENT_MODIFICATION
    \"TESSARYN_TEST_POSTGRES_ENV=set:${TESSARYN_PG_ENV};TESSARYN_TEST_MARIADB_ENV=set:${TESSARYN_MARIA_ENV}\")
endforeach()
")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_peers_script})
