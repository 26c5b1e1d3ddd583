# Run with cmake -P at build time: from the dynamic symbols of a module that the agent program
# loads, writes
#   IMPORTS: a compiler response file requiring every agent symbol (namespace tarvek) that the
#            module leaves undefined, so that the program's link pulls each in or fails;
#   EXPORTS: a --dynamic-list of those and of the module's own copies of the agent's unique and
#            weak objects (static locals of inline functions and the like), so that the program
#            exports them and the module binds to the program's.
#   -DNM=<nm> -DMODULE=<module file> -DIMPORTS=<file> -DEXPORTS=<file>
execute_process(
  COMMAND "${NM}" -D --format=posix "${MODULE}"
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(imports "")
set(shared "")
foreach(line IN LISTS lines)
  # "<name> <type> [<value> <size>]"
  if(NOT line MATCHES "^([^ ]+) ([A-Za-z]) ?")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(type "${CMAKE_MATCH_2}")
  if(NOT name MATCHES "6tarvek")
    continue()
  endif()
  if(type STREQUAL "U")
    list(APPEND imports "${name}")
  elseif(type MATCHES "^[uVv]$")
    list(APPEND shared "${name}")
  endif()
endforeach()
list(SORT imports)
list(SORT shared)

set(script "")
foreach(name IN LISTS imports)
  string(APPEND script "-Wl,--require-defined=${name}\n")
endforeach()
set(list "{\n")
foreach(name IN LISTS imports shared)
  string(APPEND list "  ${name};\n")
endforeach()
string(APPEND list "};\n")
# Rewritten only when changed, so that an unchanged list does not relink the program.
foreach(pair "IMPORTS;script" "EXPORTS;list")
  list(GET pair 0 file_var)
  list(GET pair 1 text_var)
  set(old "")
  if(EXISTS "${${file_var}}")
    file(READ "${${file_var}}" old)
  endif()
  if(NOT old STREQUAL "${${text_var}}")
    file(WRITE "${${file_var}}" "${${text_var}}")
  endif()
endforeach()
