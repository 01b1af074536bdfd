# cmake -DOUT=<file> -DVERSION=<x.y.z> -DSOURCE=<checkout> -P VersionFile.cmake
#
# Writes the product version file ("version.yaml") of this build: the
# project's version, the build number (QUORUMD_BUILD_NUMBER in the
# environment, else 0), the checkout's git commit and branch ("unknown"
# outside a git checkout) and the time of the build, in UTC.
string(REPLACE "." ";" parts "${VERSION}")
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)
set(build "$ENV{QUORUMD_BUILD_NUMBER}")
if(NOT build MATCHES "^[0-9]+$")
  set(build 0)
endif()
find_package(Git QUIET)
set(commit unknown)
set(branch unknown)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD WORKING_DIRECTORY ${SOURCE}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND out)
    set(commit ${out})
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD WORKING_DIRECTORY ${SOURCE}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND out)
    set(branch ${out})
  endif()
endif()
string(TIMESTAMP stamp "%Y-%m-%dT%H:%M:%SZ" UTC)
set(text "version: {major: ${major}, minor: ${minor}, patch: ${patch}, build: ${build}}\n")
string(APPEND text "git: {commit: \"${commit}\", branch: \"${branch}\"}\n")
string(APPEND text "build: {timestamp: \"${stamp}\"}\n")
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
