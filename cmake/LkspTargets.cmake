# Common settings for the project's own targets: strict warnings and the
# shared declarations in include/.
function(lksp_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/include)
endfunction()

# A shared library of the system. Every library exports its version through
# LkspFileVersion(), generated here from the project version.
function(lksp_add_library target)
  add_library(${target} SHARED ${ARGN})
  lksp_target_defaults(${target})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  set(version_source ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/fileversion.cpp.in ${version_source} @ONLY)
  target_sources(${target} PRIVATE ${version_source})
endfunction()
