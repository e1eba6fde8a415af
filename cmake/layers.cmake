# Include roots that expose one folder each, so a target sees only the folders of the targets it links.
#
# zom_expose(<target> <name> <source folder>) makes <source folder> visible to <target> and to whatever
# links it as "<name>/<file>.h": a symbolic link <build>/include/<target>/<name> -> <source folder>
# becomes the target's public include root. A file that includes a folder its target does not link
# (a feature including another feature, base including http) fails to compile.
function(zom_expose target name source_dir)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${name} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${name})
    file(CREATE_LINK ${source_dir} ${root}/${name} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# Sources of a folder without its tests.
function(zom_sources out dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/*.cc)
  list(FILTER _srcs EXCLUDE REGEX "_test\\.cc$")
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()
