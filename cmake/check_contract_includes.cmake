# Run with cmake -P at build time: fails when a file of the header-only contract includes anything
# but the C++ standard library and the contract itself, or when a file of the PHP extension includes
# a header of the agent's libraries (it may include the contract only).
#   -DKIND=contract|extension  -DFILES=<files, ;-separated>  -DSTAMP=<file written on success>
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" lines REGEX "^#include ")
  foreach(line IN LISTS lines)
    if(KIND STREQUAL "contract")
      if(line MATCHES "^#include <[a-z_]+>$" OR line MATCHES "^#include \"contract/[^\"]+\"$")
        continue()
      endif()
      message(FATAL_ERROR "${file}: '${line}': the contract includes only standard headers and "
                          "contract/ headers")
    elseif(line MATCHES "^#include \"(common|agent|engine/host|tools|tests)/")
      message(FATAL_ERROR "${file}: '${line}': the extension includes nothing of the agent but "
                          "contract/ headers")
    endif()
  endforeach()
endforeach()
file(TOUCH "${STAMP}")
