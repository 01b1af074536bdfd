# cmake -DDIR=<folder> -DALLOW=<prefix>|<prefix>... -P CheckLayerIncludes.cmake
#
# Fails when a source of <folder> (tests, fuzz targets and testing/ helpers
# aside) includes a header of ours ("..." includes) outside the allowed
# prefixes, naming each such include: a layer includes only itself and the
# layers below it. Static libraries would link an upward include anyway.
string(REPLACE "|" ";" allow "${ALLOW}")
file(GLOB_RECURSE sources ${DIR}/*.h ${DIR}/*.cpp)
set(bad)
foreach(source ${sources})
  if(source MATCHES "(_test|_fuzz)\\.cpp$" OR source MATCHES "/testing/")
    continue()
  endif()
  file(STRINGS ${source} lines REGEX "^#include \"")
  foreach(line ${lines})
    string(REGEX REPLACE "^#include \"([^\"]*)\".*" "\\1" header "${line}")
    set(allowed FALSE)
    foreach(prefix ${allow})
      string(FIND "${header}" "${prefix}" at)
      if(at EQUAL 0)
        set(allowed TRUE)
      endif()
    endforeach()
    if(NOT allowed)
      file(RELATIVE_PATH shown ${DIR} ${source})
      list(APPEND bad "${shown} includes ${header}")
    endif()
  endforeach()
endforeach()
if(bad)
  string(REPLACE ";" "\n  " text "${bad}")
  message(FATAL_ERROR "${DIR} reaches above its layer:\n  ${text}")
endif()
