# Run with cmake -P at build time: fails when a file of an agent package includes a header of an
# agent package that the package does not declare as a dependency.
#   -DPACKAGE=<dir under agent/>  -DALLOWED=<dirs, ;-separated>  -DFILES=<files, ;-separated>
#   -DSTAMP=<file written on success>
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" lines REGEX "^#include \"agent/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^#include \"agent/(.*)/[^/]+\"$" "\\1" dir "${line}")
    if(dir STREQUAL line OR dir STREQUAL PACKAGE)
      continue()
    endif()
    list(FIND ALLOWED "${dir}" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "${file}: package '${PACKAGE}' includes agent/${dir}/, which is not "
                          "among its declared dependencies (${ALLOWED}); declare it in "
                          "agent/CMakeLists.txt, without making a cycle")
    endif()
  endforeach()
endforeach()
file(TOUCH "${STAMP}")
