# Run by CTest (from a test include file written by quorumd_library): lists
# the cases of the GoogleTest program QUORUMD_GTEST_PROGRAM and registers one
# CTest test per suite, named "<suite>.*", that runs the suite's cases in one
# process; its output names every failing case. The cases matching
# QUORUMD_GTEST_OWN (multi-process and other long cases) get a test of their
# own each, named "<suite>.<case>", with COST QUORUMD_GTEST_OWN_COST so that
# they start first. Every test gets QUORUMD_GTEST_PROPERTIES (an own one
# matching QUORUMD_GTEST_SLOW then the time-out QUORUMD_GTEST_SLOW_TIMEOUT),
# and the
# resource slots QUORUMD_GTEST_WAITING_SLOTS if it matches
# QUORUMD_GTEST_WAITING (a test that mostly waits), else
# QUORUMD_GTEST_BUSY_SLOTS.
#
# Inputs: QUORUMD_GTEST_PROGRAM, QUORUMD_GTEST_DIR (working directory),
# QUORUMD_GTEST_OWN, QUORUMD_GTEST_OWN_COST, QUORUMD_GTEST_PROPERTIES,
# QUORUMD_GTEST_WAITING, QUORUMD_GTEST_BUSY_SLOTS, QUORUMD_GTEST_WAITING_SLOTS,
# QUORUMD_GTEST_SLOW, QUORUMD_GTEST_SLOW_TIMEOUT,
# QUORUMD_GTEST_FILE (where the registrations are kept between runs).
if(NOT EXISTS "${QUORUMD_GTEST_PROGRAM}")
  get_filename_component(missing "${QUORUMD_GTEST_PROGRAM}" NAME)
  add_test("${missing}_NOT_BUILT" "${missing}_NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${QUORUMD_GTEST_FILE}"
   OR NOT "${QUORUMD_GTEST_FILE}" IS_NEWER_THAN "${QUORUMD_GTEST_PROGRAM}"
   OR NOT "${QUORUMD_GTEST_FILE}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
  execute_process(
    COMMAND "${QUORUMD_GTEST_PROGRAM}" --gtest_list_tests
    WORKING_DIRECTORY "${QUORUMD_GTEST_DIR}"
    TIMEOUT 60
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_errors
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "listing the cases of ${QUORUMD_GTEST_PROGRAM} failed (${result}):\n"
                        "${listing}${listing_errors}")
  endif()

  # Semicolons would split CMake lists; no case name has one.
  string(REPLACE ";" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites)
  set(suite)
  foreach(line IN LISTS lines)
    # Parameterised cases carry "  # GetParam() = ..." (suites "# TypeParam").
    string(REGEX REPLACE "[ ]*#.*$" "" line "${line}")
    if(line MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set("cases_${suite}")
    elseif(line MATCHES "^  ([^ ]+)$" AND suite)
      set(case "${CMAKE_MATCH_1}")
      if(NOT case MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_")
        list(APPEND "cases_${suite}" "${case}")
      endif()
    endif()
  endforeach()

  set(out "")
  foreach(suite IN LISTS suites)
    set(own)
    set(shared)
    foreach(case IN LISTS "cases_${suite}")
      if("${suite}.${case}" MATCHES "${QUORUMD_GTEST_OWN}")
        list(APPEND own "${suite}.${case}")
      else()
        list(APPEND shared "${suite}.${case}")
      endif()
    endforeach()
    if(shared)
      set(filter "${suite}.*")
      if(own)
        list(JOIN own ":" excluded)
        string(APPEND filter "-${excluded}")
      endif()
      string(APPEND out
             "add_test([==[${suite}.*]==] [==[${QUORUMD_GTEST_PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
             "set_tests_properties([==[${suite}.*]==] PROPERTIES WORKING_DIRECTORY [==[${QUORUMD_GTEST_DIR}]==] RESOURCE_GROUPS ${QUORUMD_GTEST_BUSY_SLOTS} ${QUORUMD_GTEST_PROPERTIES})\n")
    endif()
    foreach(test IN LISTS own)
      set(slots ${QUORUMD_GTEST_BUSY_SLOTS})
      if(test MATCHES "${QUORUMD_GTEST_WAITING}")
        set(slots ${QUORUMD_GTEST_WAITING_SLOTS})
      endif()
      string(APPEND out
             "add_test([==[${test}]==] [==[${QUORUMD_GTEST_PROGRAM}]==] [==[--gtest_filter=${test}]==])\n"
             "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${QUORUMD_GTEST_DIR}]==] COST ${QUORUMD_GTEST_OWN_COST} RESOURCE_GROUPS ${slots} ${QUORUMD_GTEST_PROPERTIES})\n")
      if(test MATCHES "${QUORUMD_GTEST_SLOW}")
        string(APPEND out
               "set_tests_properties([==[${test}]==] PROPERTIES TIMEOUT ${QUORUMD_GTEST_SLOW_TIMEOUT})\n")
      endif()
    endforeach()
  endforeach()
  file(WRITE "${QUORUMD_GTEST_FILE}" "${out}")
endif()
include("${QUORUMD_GTEST_FILE}")
