# Fails when a built library or plug-in needs one of the system's libraries
# (libLKSP*.so) beside those allowed to it. Run as
#   cmake -DREADELF=readelf -DFILE=path -DALLOWED=libA.so,libB.so -P needscheck.cmake
cmake_policy(VERSION 3.25)
foreach(var READELF FILE ALLOWED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "needscheck: ${var} not given")
  endif()
endforeach()

execute_process(COMMAND ${READELF} -d ${FILE}
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "needscheck: ${READELF} failed on ${FILE}: ${errors}")
endif()

string(REPLACE "," ";" allowed "${ALLOWED}")
string(REGEX MATCHALL "Shared library: \\[libLKSP[^]]*\\]" needed "${listing}")
set(unwanted "")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "^Shared library: \\[(.*)\\]$" "\\1" name "${entry}")
  if(NOT name IN_LIST allowed)
    list(APPEND unwanted "${name}")
  endif()
endforeach()
if(unwanted)
  list(JOIN unwanted ", " unwanted)
  message(FATAL_ERROR "needscheck: ${FILE} needs ${unwanted}; it may need only ${ALLOWED}")
endif()
