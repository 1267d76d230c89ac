# Common settings for the project's own targets: strict warnings (errors when
# LKSP_WERROR is on) and the public headers in include/, one folder per
# library, included as "library/header.h".
function(lksp_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(LKSP_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/include)
endfunction()

# Symbols hidden unless their declaration carries the export macro of its
# library (include/lkspcommon/lkspexport.h): a library shows only its interface.
function(lksp_hidden_symbols target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# Links a shared library or module with the linker's version script `script`
# (a file in cmake/), which hides what the compiler's visibility cannot: the
# standard library's template instances, which its headers declare visible.
function(lksp_export_list target script)
  set(path ${PROJECT_SOURCE_DIR}/cmake/${script})
  target_link_options(${target} PRIVATE "LINKER:--version-script=${path}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${path})
endfunction()

# A shared library of the system. Every library exports its version through
# LkFileVersion(), generated here from the project version. Installed into
# the program folder, beside the programs that load it.
#
# Its sources compile once, as the object library TARGET_objects, for the
# shared library and for its static twin TARGET_internals: the same sources
# with the same dependencies, for the tests, benchmarks and fuzz targets that
# check the library's inner classes, which the shared library does not export
# (hidden symbols still link statically). The twin is built only when one of
# them links it. The objects take what is added to TARGET later (include
# folders, definitions, options, libraries).
#
# What other targets include is in include/<library>/; the library's source
# folder holds its private headers and is an include path of its own
# objects and of the twin alone, so that only the tests of its inner classes
# reach them.
function(lksp_add_library target)
  add_library(${target}_objects OBJECT ${ARGN})
  lksp_target_defaults(${target}_objects)
  lksp_hidden_symbols(${target}_objects)
  target_include_directories(${target}_objects PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
    $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${target}_objects PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
  target_compile_options(${target}_objects PRIVATE $<TARGET_PROPERTY:${target},COMPILE_OPTIONS>)
  target_link_libraries(${target}_objects PUBLIC $<TARGET_PROPERTY:${target},LINK_LIBRARIES>)

  add_library(${target} SHARED $<TARGET_OBJECTS:${target}_objects>)
  lksp_target_defaults(${target})
  lksp_hidden_symbols(${target})
  lksp_export_list(${target} library-exports.map)
  set_property(GLOBAL APPEND PROPERTY LKSP_SHARED_LIBRARIES ${target})
  set(version_source ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/fileversion.cpp.in ${version_source} @ONLY)
  target_sources(${target} PRIVATE ${version_source})
  install(TARGETS ${target} LIBRARY DESTINATION ${LKSP_INSTALL_PROGRAM_DIR})

  add_library(${target}_internals STATIC EXCLUDE_FROM_ALL $<TARGET_OBJECTS:${target}_objects>)
  lksp_target_defaults(${target}_internals)
  target_include_directories(${target}_internals PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target}_internals PUBLIC $<TARGET_PROPERTY:${target},LINK_LIBRARIES>)
endfunction()

# A file-format plug-in: a module that the program loads from the "plugin"
# folder beside itself (LKSP_PLUGIN_DIR, and installed into the program
# folder's "plugin"; OUTPUT_DIRECTORY elsewhere, for plug-ins of the tests,
# which are not installed), named OUTPUT_NAME.so. It links the library that
# holds the plug-in base class and exports its two entry points alone:
# getPluginInstance and its version, like every library.
function(lksp_add_plugin target)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME;OUTPUT_DIRECTORY" "SOURCES" ${ARGN})
  set(installed FALSE)
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY ${LKSP_PLUGIN_DIR})
    set(installed TRUE)
  endif()
  if(NOT ARG_OUTPUT_NAME)
    set(ARG_OUTPUT_NAME ${target})
  endif()
  add_library(${target} MODULE ${ARG_SOURCES})
  lksp_target_defaults(${target})
  lksp_hidden_symbols(${target})
  lksp_export_list(${target} plugin-exports.map)
  set_property(GLOBAL APPEND PROPERTY LKSP_PLUGINS ${target})
  set(version_source ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/fileversion.cpp.in ${version_source} @ONLY)
  target_sources(${target} PRIVATE ${version_source})
  target_link_libraries(${target} PRIVATE LKSPRestore)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${ARG_OUTPUT_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY})
  if(installed)
    install(TARGETS ${target} LIBRARY DESTINATION ${LKSP_INSTALL_PROGRAM_DIR}/plugin)
  endif()
endfunction()
