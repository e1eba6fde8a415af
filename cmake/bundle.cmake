# The installed bundle (`cmake --install <build> --component bundle --prefix <install>`, packed by
# `make package` through scripts/package.sh). Its layout is the one the desktop program recognises:
#
#   <install>/tessaryn                          the desktop program (the web UI is compiled in)
#   <install>/VERSION                           the version of the build
#   <install>/updater/                          the bundle updater and its archive checks
#   <install>/first-run/                        the set-up script of the first-run node install
#   <install>/backend/tessaryn-backend          the backend, with what it loads beside it:
#   <install>/backend/liblockwyn.so, libtessaryn_images.so, libtessaryn_pdf.so, vec0.so, config.yaml,
#                     mcp_proxy.py, docs-assets/, deploy_templates/, golden-core/, iac_templates/, seed/, VERSION,
#                     plugins/ (the plugins shipped with the product)
#   <install>/vendor/vek/                       the VEK node (src/, seed/, scripts/, package files) and .npm-cache/
#                                               holding its one dependency, which first-run installs offline
#   <install>/source/                           the product's source tree (cmake/bundle_source.cmake): what a
#                                               remote install, upgrade or update from the installed app packs,
#                                               with install/ (install.sh, compose file, image recipes)
#
# The tree holds plain files and folders only (no links), as the updater's archive checks require.
set(_root_files ${CMAKE_BINARY_DIR}/bin)
install(TARGETS tessaryn RUNTIME DESTINATION . COMPONENT bundle)
install(TARGETS tessaryn-backend RUNTIME DESTINATION backend COMPONENT bundle)
install(TARGETS lockwyn LIBRARY DESTINATION backend COMPONENT bundle)
install(TARGETS tessaryn_images LIBRARY DESTINATION backend COMPONENT bundle)
install(TARGETS tessaryn_pdf LIBRARY DESTINATION backend COMPONENT bundle)
install(FILES ${_root_files}/config.yaml DESTINATION backend COMPONENT bundle)
install(FILES ${_root_files}/mcp_proxy.py DESTINATION backend COMPONENT bundle)
install(DIRECTORY ${_root_files}/deploy_templates DESTINATION backend COMPONENT bundle)
install(DIRECTORY ${_root_files}/seed DESTINATION backend COMPONENT bundle)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/plugins DESTINATION backend COMPONENT bundle USE_SOURCE_PERMISSIONS)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/vek/src ${CMAKE_SOURCE_DIR}/vek/seed DESTINATION vendor/vek COMPONENT bundle)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/vek/scripts/vek-service.sh DESTINATION vendor/vek/scripts COMPONENT bundle)
install(FILES ${CMAKE_SOURCE_DIR}/vek/package.json ${CMAKE_SOURCE_DIR}/vek/package-lock.json DESTINATION vendor/vek
  COMPONENT bundle)
if(EXISTS ${CMAKE_SOURCE_DIR}/.deps/vek-npm-cache)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/.deps/vek-npm-cache/ DESTINATION vendor/vek/.npm-cache COMPONENT bundle
    PATTERN _logs EXCLUDE)
endif()
install(DIRECTORY ${_root_files}/golden-core DESTINATION backend COMPONENT bundle USE_SOURCE_PERMISSIONS
  PATTERN __pycache__ EXCLUDE PATTERN *.pyc EXCLUDE)
if(EXISTS ${_root_files}/iac_templates)
  install(DIRECTORY ${_root_files}/iac_templates DESTINATION backend COMPONENT bundle)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/.deps/sqlite-vec/vec0.so)
  install(FILES ${_root_files}/vec0.so DESTINATION backend COMPONENT bundle)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/.deps/docs-assets)
  install(DIRECTORY ${_root_files}/docs-assets DESTINATION backend COMPONENT bundle PATTERN .stamp EXCLUDE)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/VERSION DESTINATION . COMPONENT bundle)
install(FILES ${CMAKE_SOURCE_DIR}/VERSION DESTINATION backend COMPONENT bundle)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/shell/desktop/updater/tessaryn_bundle_updater.sh DESTINATION updater
  COMPONENT bundle)
install(FILES ${CMAKE_SOURCE_DIR}/shell/desktop/updater/archive_checks.sh DESTINATION updater COMPONENT bundle)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/shell/desktop/resources/first-run/first_run_vek_setup.sh DESTINATION first-run
  COMPONENT bundle)
install(CODE "
  set(SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
  set(DEST \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/source\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/bundle_source.cmake\")
" COMPONENT bundle)
