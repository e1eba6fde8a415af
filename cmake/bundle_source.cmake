# Copies the product's source tree into DEST: what a remote install from the installed bundle packs
# (the server, the web UI and the build files the target's images are built from) and, in its
# install/, the install script, compose file and image recipes.
#
#   cmake -DSOURCE_DIR=<checkout> -DDEST=<folder> -P cmake/bundle_source.cmake
#
# A checkout gives its tracked files and the new ones git does not ignore; a tree that is no checkout
# (an unpacked source archive) gives every file except build output, dependencies and git's own.
# DEST is replaced; symbolic links are copied as the files they name (the bundle holds no links).
if(NOT SOURCE_DIR OR NOT DEST)
  message(FATAL_ERROR "bundle_source.cmake: give -DSOURCE_DIR=<source tree> and -DDEST=<folder>")
endif()
if(NOT EXISTS "${SOURCE_DIR}/server/app/main.cc" OR NOT EXISTS "${SOURCE_DIR}/install/install.sh")
  message(FATAL_ERROR "bundle_source.cmake: ${SOURCE_DIR} is not the Tessaryn source tree "
                      "(server/app/main.cc and install/install.sh are missing)")
endif()

find_program(_git git)
set(_rc 1)
if(_git)
  execute_process(COMMAND "${_git}" -C "${SOURCE_DIR}" ls-files --cached --others --exclude-standard
                  OUTPUT_VARIABLE _listed RESULT_VARIABLE _rc ERROR_QUIET)
endif()
if(_rc EQUAL 0)
  string(REPLACE "\n" ";" _files "${_listed}")
else()
  file(GLOB_RECURSE _files RELATIVE "${SOURCE_DIR}" LIST_DIRECTORIES false "${SOURCE_DIR}/*")
  list(FILTER _files EXCLUDE REGEX "^(build[^/]*|\\.deps|\\.git)/|(^|/)node_modules/|(^|/)__pycache__/")
endif()

file(REMOVE_RECURSE "${DEST}")
set(_count 0)
foreach(_f IN LISTS _files)
  # A tracked file deleted in the working tree, or a submodule's folder, is not copied.
  if(_f STREQUAL "" OR NOT EXISTS "${SOURCE_DIR}/${_f}" OR IS_DIRECTORY "${SOURCE_DIR}/${_f}")
    continue()
  endif()
  get_filename_component(_dir "${_f}" DIRECTORY)
  file(COPY "${SOURCE_DIR}/${_f}" DESTINATION "${DEST}/${_dir}" FOLLOW_SYMLINK_CHAIN)
  math(EXPR _count "${_count} + 1")
endforeach()
if(_count EQUAL 0)
  message(FATAL_ERROR "bundle_source.cmake: no files found in ${SOURCE_DIR}")
endif()
