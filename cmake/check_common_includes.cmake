# Run with cmake -P at build time: fails when a file of common/ includes a header of a common/ folder
# that the file's folder does not declare as a dependency in common/CMakeLists.txt (so the base
# layer never includes the wire layer, and the folders form no cycle), or a header of the agent, the
# extension or the engine, which all sit above common/.
#   -DROOT=<the common/ folder>  -DFILES=<files, ;-separated>  -DSTAMP=<file written on success>
#   -DUNITS=<folders under common/, each as <folder>=<dep>,<dep>...; ;-separated>
# A file or header belongs to the longest declared folder that holds it: with lang and lang/pack
# declared, lang/tx_record.h belongs to lang and lang/pack/udp/udp_pack.h to lang/pack.
set(unit_dirs "")
foreach(entry IN LISTS UNITS)
  string(REGEX MATCH "^([^=]+)=(.*)$" matched "${entry}")
  list(APPEND unit_dirs "${CMAKE_MATCH_1}")
  string(REPLACE "," ";" deps "${CMAKE_MATCH_2}")
  set("deps_${CMAKE_MATCH_1}" ${deps})
endforeach()

# The declared folder holding `path` (relative to common/), or "" for none.
function(unit_of path out)
  set(best "")
  set(best_length 0)
  foreach(unit IN LISTS unit_dirs)
    string(LENGTH "${unit}" length)
    string(FIND "${path}" "${unit}/" at)
    if(at EQUAL 0 AND length GREATER best_length)
      set(best "${unit}")
      set(best_length ${length})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

foreach(file IN LISTS FILES)
  if(file STREQUAL "")
    continue()
  endif()
  file(RELATIVE_PATH relative "${ROOT}" "${file}")
  unit_of("${relative}" unit)
  if(unit STREQUAL "")
    message(FATAL_ERROR "${file}: its folder is declared in no tarvek_common_unit() of "
                        "common/CMakeLists.txt")
  endif()
  file(STRINGS "${file}" lines REGEX "^#include \"")
  foreach(line IN LISTS lines)
    if(line MATCHES "^#include \"(agent|extension|engine)/")
      message(FATAL_ERROR "${file}: '${line}': common/ includes nothing of the agent, the "
                          "extension or the engine")
    endif()
    if(NOT line MATCHES "^#include \"common/([^\"]+)\"")
      continue()
    endif()
    unit_of("${CMAKE_MATCH_1}" included)
    if(included STREQUAL unit)
      continue()
    endif()
    list(FIND "deps_${unit}" "${included}" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "${file}: '${line}': common/${unit} includes common/${included}, which is "
                          "not among its declared dependencies (${deps_${unit}}); declare it in "
                          "common/CMakeLists.txt, without making a cycle and without the base "
                          "layer depending on the wire layer")
    endif()
  endforeach()
endforeach()
file(TOUCH "${STAMP}")
