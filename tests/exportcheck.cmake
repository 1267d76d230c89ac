# Fails when a built library or plug-in exports more than its interface.
# Run as
#   cmake -DNM=nm -DFILE=path -DKIND=plugin|library -P exportcheck.cmake
# A plug-in exports its two entry points and nothing else; a library
# exports its version and none of the standard library's template
# instances (std:: and __gnu_cxx:: code, type information, virtual tables,
# local statics) nor the type information of function types that
# std::function brings, which every module keeps to itself.
cmake_policy(VERSION 3.25)
foreach(var NM FILE KIND)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "exportcheck: ${var} not given")
  endif()
endforeach()

execute_process(COMMAND ${NM} -D --defined-only -C ${FILE}
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "exportcheck: ${NM} failed on ${FILE}: ${errors}")
endif()

# One exported name per line: "ADDRESS TYPE NAME", the name demangled.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(names "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(unwanted "")
if(KIND STREQUAL "plugin")
  foreach(name IN LISTS names)
    if(NOT name MATCHES "^(getPluginInstance|LkFileVersion)$")
      list(APPEND unwanted "${name}")
    endif()
  endforeach()
elseif(KIND STREQUAL "library")
  if(NOT "LkFileVersion" IN_LIST names)
    message(FATAL_ERROR "exportcheck: ${FILE} does not export LkFileVersion")
  endif()
  foreach(name IN LISTS names)
    if(name MATCHES "^((typeinfo|typeinfo name|vtable|VTT|construction vtable|guard variable) for )?(std|__gnu_cxx)::"
       OR name MATCHES "^typeinfo (name )?for .*\\)$")
      list(APPEND unwanted "${name}")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "exportcheck: KIND must be plugin or library, not '${KIND}'")
endif()

list(LENGTH names exported)
if(unwanted)
  list(LENGTH unwanted count)
  list(JOIN unwanted "\n  " shown)
  message(FATAL_ERROR "${FILE} exports ${count} symbols beyond its interface:\n  ${shown}")
endif()
message(STATUS "${FILE}: ${exported} exported symbols, all of its interface")
