# quorumd_library(<name> [SIMULATED] [DEPS <targets>...] [TEST_DEPS <targets>...] [FUZZED <paths>...])
#
# Builds the library <name> from every .cpp under the calling folder (but not
# under a folder below it with a CMakeLists.txt of its own) except tests
# (*_test.cpp), fuzz targets (*_fuzz.cpp) and programs (*_main.cpp), and one
# GoogleTest binary <name>_tests from every *_test.cpp of the folder, registered
# with CTest suite by suite (GTestSuites.cmake), linked with TEST_DEPS too.
# FUZZED names the files and folders (relative to the calling folder) of the
# code the fuzz targets drive: with QUORUMD_FUZZ, only they get the coverage
# instrumentation (quorumd_fuzzed_objects). SIMULATED marks the code the
# simulator's runs spend their time in: the sanitizer build compiles it with
# QUORUMD_SIMULATED_OPTIONS (the library itself and its fuzzed objects, not
# its tests).
set(QUORUMD_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QUORUMD_WARNINGS -Wall -Wextra -Werror)
# The simulator's CTest runs take about twice as long on unoptimised code
# under the sanitizers, and they are a sixth of the test command's time; -O1
# on the few libraries they run costs less compile time than it saves them.
set(QUORUMD_SIMULATED_OPTIONS)
if(QUORUMD_SANITIZE)
  set(QUORUMD_SIMULATED_OPTIONS -O1)
endif()
# Locking annotated with common/classlib/mutex.h is checked by clang.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND QUORUMD_WARNINGS -Wthread-safety)
endif()
# Source paths as the code sees them in __FILE__ start at "/src/": logger names
# and log locations derive from them, and they must not depend on the checkout.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}=/src)

# Precompiled headers: the standard library, Boost, log4cxx (and Thrift and
# GoogleTest where a target uses them) are parsed once per target instead of
# once per file, which takes about a third off a cold build. The lists hold
# only third-party headers, so that a change of ours never rebuilds them.
option(QUORUMD_PCH "Precompile the third-party headers of each library and test program" ON)
set(QUORUMD_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <deque> <exception> <filesystem>
  <functional> <future> <list> <map> <memory> <mutex> <optional> <set> <sstream>
  <stdexcept> <string> <thread> <utility> <vector>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/date_time/posix_time/posix_time_types.hpp>
  <boost/enable_shared_from_this.hpp> <boost/format.hpp> <boost/function.hpp>
  <boost/intrusive_ptr.hpp> <boost/make_shared.hpp> <boost/shared_ptr.hpp>
  <boost/signals2/connection.hpp> <boost/signals2/signal.hpp>
  <boost/system/error_code.hpp> <boost/thread/thread.hpp> <log4cxx/logger.h>)
# Thrift's headers define autoconf macros (PACKAGE, VERSION, ...): only for
# the targets that include them anyway.
set(QUORUMD_PCH_THRIFT_HEADERS
  <thrift/TApplicationException.h> <thrift/TBase.h> <thrift/protocol/TBinaryProtocol.h>
  <thrift/transport/TBufferTransports.h>)
set(QUORUMD_PCH_TEST_HEADERS <gmock/gmock.h> <gtest/gtest.h>)

# quorumd_precompile(<target> [THRIFT] [TESTS] [FUZZED|FUZZER] [LIKE <library>])
#
# FUZZED: <target> compiles with the fuzzers' coverage; FUZZER: <target> is a
# fuzz target (its own entry point instrumented too). SIMULATED: <target>
# compiles with QUORUMD_SIMULATED_OPTIONS (which the precompiled header must
# share: clang refuses one made without the optimiser's macros).
#
# LIKE: <target> compiles like <library> (quorumd_library), whose header list
# it takes.
#
# Under clang, the targets of one kind (the same header list and the same
# fuzzing instrumentation, which clang checks) share one precompiled
# header, made by a target of its own that depends on nothing of ours (a
# library's own would tie every library of its kind to it, against the
# direction of the layers). They compile with the same flags but for their
# own include paths and definitions, which a header of third-party code does
# not depend on. That saves a precompiled header per library and test program
# (about ten seconds each in the sanitizer build). gcc refuses a precompiled
# header made for another target's command line, so there each target keeps
# its own.
function(quorumd_precompile target)
  if(NOT QUORUMD_PCH)
    return()
  endif()
  cmake_parse_arguments(ARG "THRIFT;TESTS;FUZZED;FUZZER;SIMULATED" "LIKE" "" ${ARGN})
  if(ARG_LIKE)
    get_target_property(like_args ${ARG_LIKE} QUORUMD_PCH_ARGS)
    list(REMOVE_ITEM like_args PCH)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${ARG_LIKE})
      return()
    endif()
    cmake_parse_arguments(ARG "THRIFT;TESTS;FUZZED;FUZZER;SIMULATED" "" "" ${like_args})
  endif()
  set(headers ${QUORUMD_PCH_HEADERS})
  set(deps PkgConfig::LOG4CXX Boost::headers)
  set(kind pch)
  if(ARG_THRIFT)
    list(APPEND headers ${QUORUMD_PCH_THRIFT_HEADERS})
    list(APPEND deps PkgConfig::THRIFT)
    string(APPEND kind _thrift)
  endif()
  if(ARG_TESTS)
    list(APPEND headers ${QUORUMD_PCH_TEST_HEADERS})
    list(APPEND deps GTest::gtest GTest::gmock)
    string(APPEND kind _tests)
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_precompile_headers(${target} PRIVATE ${headers})
    return()
  endif()
  # Without the headers' times in it, a precompiled header can come from ccache.
  target_compile_options(${target} PRIVATE -Xclang -fno-pch-timestamp)
  set(coverage)
  if(ARG_FUZZED)
    string(APPEND kind _fuzzed)
    set(coverage ${QUORUMD_FUZZ_COVERAGE})
  elseif(ARG_FUZZER)
    string(APPEND kind _fuzzer)
    set(coverage -fsanitize=fuzzer)
  endif()
  if(ARG_SIMULATED AND QUORUMD_SIMULATED_OPTIONS)
    string(APPEND kind _simulated)
    list(APPEND coverage ${QUORUMD_SIMULATED_OPTIONS})
  endif()
  set(owner quorumd_${kind})
  if(NOT TARGET ${owner})
    set(source ${PROJECT_BINARY_DIR}/${owner}.cpp)
    file(WRITE ${source} "// The precompiled header's own compile: nothing but the header.\n")
    add_library(${owner} OBJECT ${source})
    target_compile_options(${owner} PRIVATE ${QUORUMD_WARNINGS} ${coverage} -Xclang -fno-pch-timestamp)
    target_link_libraries(${owner} PRIVATE ${deps})
    target_precompile_headers(${owner} PRIVATE ${headers})
  endif()
  set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${owner})
endfunction()

# Unity builds: a library or test program compiles its files a few at a time
# as one unit, so that the headers and templates they share are parsed and
# instantiated once per unit rather than once per file. Names private to a
# file (anonymous namespaces, statics, file-scope using-directives) must
# therefore be unique within its target. A unit of QUORUMD_UNITY_BATCH files
# keeps two cores busy to the end of a build; larger units would leave one
# core waiting on the last of them.
option(QUORUMD_UNITY "Compile each library and test program in units of several files" ON)
set(QUORUMD_UNITY_BATCH 8 CACHE STRING "Files per unit of a unity build")

# quorumd_unity(<target>)
function(quorumd_unity target)
  if(QUORUMD_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                               UNITY_BUILD_BATCH_SIZE ${QUORUMD_UNITY_BATCH})
  endif()
endfunction()

# CTest starts the costliest tests first. Without the measured costs of an
# earlier run (a fresh clone) it only knows these: the multi-process tests of
# the GoogleTest programs (matched by name), the simulator runs and the fuzz
# runs, roughly in that order of length.
set(QUORUMD_LONG_TESTS
    "^(StorageKill|QuorumdVault|QuorumdControl|QuorumdClients|QuorumdProgram|QuorumdFlood|QuorumdHostilePeers|QuorumdUnderSystemd|KillDelays/|Modes/QuorumdFailedStart|Testnode|TestNode|ProtoNodes|StateTransferTest)")
# The multi-process tests spend most of their time waiting on their nodes
# (elections, restarts, time-outs): they keep a third to a half of a core
# busy (not QuorumdClients, whose client runs follow each other at once).
# With two "cpus" slots per core (QUORUMD_TEST_CORES, set by scripts/test),
# such a test takes one slot and every other test two, so that
# a run can overlap the waiting tests with the busy ones without asking the
# cores for more than they have.
set(QUORUMD_WAITING_TESTS
    "^(StorageKill|QuorumdVault|QuorumdControl|QuorumdProgram|QuorumdUnderSystemd|KillDelays/|Modes/QuorumdFailedStart|Testnode|TestNode|ProtoNodes)")
# Own tests whose length grows with the machine's load rather than with a
# wait: QuorumdClients runs a hundred sanitized client processes one after
# the other, about a second each on an idle machine and three on a busy
# one; QuorumdUnderSystemd boots a container and starts the sanitized
# service in it a dozen times, 1.5 to 2 minutes on an idle machine. A hang
# still ends each step at its own bounded wait, which says what it saw.
set(QUORUMD_SLOW_TESTS "^(QuorumdClients|QuorumdUnderSystemd)\\.")
set(QUORUMD_SLOW_TEST_TIMEOUT 900)
set(QUORUMD_BUSY_TEST_SLOTS "cpus:2")
set(QUORUMD_WAITING_TEST_SLOTS "cpus:1")
set(QUORUMD_LONG_TEST_COST 60)
set(QUORUMD_SIM_TEST_COST 30)
set(QUORUMD_FUZZ_TEST_COST 20)

function(quorumd_library name)
  cmake_parse_arguments(ARG "SIMULATED" "" "DEPS;TEST_DEPS;FUZZED" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # A folder below with a CMakeLists.txt of its own holds another library.
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list_file ${nested})
    get_filename_component(nested_dir ${list_file} DIRECTORY)
    string(LENGTH "${nested_dir}/" prefix_length)
    set(kept)
    foreach(source ${sources})
      string(SUBSTRING "${source}" 0 ${prefix_length} prefix)
      if(NOT prefix STREQUAL "${nested_dir}/")
        list(APPEND kept ${source})
      endif()
    endforeach()
    set(sources ${kept})
  endforeach()
  # Files under testdata/ are inputs of tests, not code of the component.
  list(FILTER sources EXCLUDE REGEX "/testdata/")
  set(lib_sources ${sources})
  list(FILTER lib_sources EXCLUDE REGEX "(_test|_fuzz|_main|_testdriver)\\.cpp$")
  list(FILTER lib_sources EXCLUDE REGEX "/testing/")
  # Simulators (sim/) are test code with a library of their own.
  list(FILTER lib_sources EXCLUDE REGEX "/sim/[^/]*\\.cpp$")
  if(NOT lib_sources)
    return()
  endif()
  set(fuzzed_sources)
  if(QUORUMD_FUZZ)
    foreach(path ${ARG_FUZZED})
      # "." names the whole folder.
      get_filename_component(path ${CMAKE_CURRENT_SOURCE_DIR}/${path} ABSOLUTE)
      if(NOT EXISTS ${path})
        message(FATAL_ERROR "quorumd_library(${name}): FUZZED path ${path} does not exist")
      endif()
      foreach(source ${lib_sources})
        string(FIND "${source}" "${path}/" at)
        if(source STREQUAL path OR at EQUAL 0)
          list(APPEND fuzzed_sources ${source})
        endif()
      endforeach()
    endforeach()
    list(REMOVE_ITEM lib_sources ${fuzzed_sources})
  endif()
  add_library(${name} STATIC ${lib_sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QUORUMD_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set(pch_thrift)
  if("PkgConfig::THRIFT" IN_LIST ARG_DEPS)
    set(pch_thrift THRIFT)
  endif()
  # The fuzzed objects precompile the same headers for themselves: a
  # precompiled header serves only compiles with the same coverage setting.
  set(simulated)
  if(ARG_SIMULATED)
    set(simulated SIMULATED)
    target_compile_options(${name} PRIVATE ${QUORUMD_SIMULATED_OPTIONS})
  endif()
  set_target_properties(${name} PROPERTIES QUORUMD_PCH_ARGS "PCH;${pch_thrift};${simulated}")
  if(lib_sources)
    quorumd_precompile(${name} ${pch_thrift} ${simulated})
  endif()
  quorumd_unity(${name})
  if(fuzzed_sources)
    quorumd_fuzzed_objects(${name} ${fuzzed_sources})
  endif()

  if(QUORUMD_TESTS)
    set(test_sources ${sources})
    list(FILTER test_sources INCLUDE REGEX "(_test\\.cpp|/testing/.*\\.cpp)$")
    if(test_sources)
      add_executable(${name}_tests ${test_sources})
      target_compile_options(${name}_tests PRIVATE ${QUORUMD_WARNINGS})
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} testsupport GTest::gtest GTest::gmock GTest::gtest_main)
      quorumd_precompile(${name}_tests ${pch_thrift} TESTS)
      quorumd_unity(${name}_tests)
      set(test_env "")
      if(QUORUMD_TSAN)
        set(test_env "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
      endif()
      # One CTest test per suite (a process per case would spend most of the
      # run starting processes); the cases that drive several processes get
      # a test of their own each, and start first (GTestSuites.cmake).
      set(include ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests_include.cmake)
      string(CONCAT content
           "set(QUORUMD_GTEST_PROGRAM [==[$<TARGET_FILE:${name}_tests>]==])\n"
           "set(QUORUMD_GTEST_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
           "set(QUORUMD_GTEST_OWN [==[${QUORUMD_LONG_TESTS}]==])\n"
           "set(QUORUMD_GTEST_OWN_COST ${QUORUMD_LONG_TEST_COST})\n"
           "set(QUORUMD_GTEST_WAITING [==[${QUORUMD_WAITING_TESTS}]==])\n"
           "set(QUORUMD_GTEST_BUSY_SLOTS ${QUORUMD_BUSY_TEST_SLOTS})\n"
           "set(QUORUMD_GTEST_WAITING_SLOTS ${QUORUMD_WAITING_TEST_SLOTS})\n"
           "set(QUORUMD_GTEST_SLOW [==[${QUORUMD_SLOW_TESTS}]==])\n"
           "set(QUORUMD_GTEST_SLOW_TIMEOUT ${QUORUMD_SLOW_TEST_TIMEOUT})\n"
           "set(QUORUMD_GTEST_PROPERTIES [==[TIMEOUT 300 ENVIRONMENT [=[${test_env}]=]]==])\n"
           "set(QUORUMD_GTEST_FILE [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_tests_ctest.cmake]==])\n"
           "include([==[${QUORUMD_CMAKE_DIR}/GTestSuites.cmake]==])\n")
      file(GENERATE OUTPUT ${include} CONTENT "${content}")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
    endif()
  endif()

  if(QUORUMD_FUZZ)
    set(fuzz_sources ${sources})
    list(FILTER fuzz_sources INCLUDE REGEX "_fuzz\\.cpp$")
    foreach(source ${fuzz_sources})
      quorumd_fuzz_target(${name} ${source})
    endforeach()
  endif()
endfunction()

# quorumd_fuzzed_objects(<library> <source>...)
#
# Compiles <source>s with the coverage the fuzz targets steer by, as the object
# library <library>_fuzzed whose objects <library> holds: the tests and
# programs link the same objects, and the rest of the tree compiles without
# the instrumentation (about a quarter more compile time per file). The
# sources see what <library>'s own do: its include paths, definitions and
# dependencies, warnings and precompiled headers (of their own).
function(quorumd_fuzzed_objects library)
  set(objects ${library}_fuzzed)
  if(NOT TARGET ${objects})
    add_library(${objects} OBJECT)
    target_compile_options(${objects} PRIVATE ${QUORUMD_WARNINGS} ${QUORUMD_FUZZ_COVERAGE})
    target_include_directories(${objects} PRIVATE $<TARGET_PROPERTY:${library},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${objects} PRIVATE $<TARGET_PROPERTY:${library},COMPILE_DEFINITIONS>)
    target_link_libraries(${objects} PRIVATE $<TARGET_PROPERTY:${library},LINK_LIBRARIES>)
    get_target_property(pch_args ${library} QUORUMD_PCH_ARGS)
    if(pch_args)
      list(REMOVE_ITEM pch_args PCH)
      if(SIMULATED IN_LIST pch_args)
        target_compile_options(${objects} PRIVATE ${QUORUMD_SIMULATED_OPTIONS})
      endif()
      quorumd_precompile(${objects} ${pch_args} FUZZED)
    endif()
    quorumd_unity(${objects})
    target_sources(${library} PRIVATE $<TARGET_OBJECTS:${objects}>)
  endif()
  target_sources(${objects} PRIVATE ${ARGN})
endfunction()

# A libFuzzer target from <dir>/<stem>_fuzz.cpp, linked against <library>. CTest
# runs it for QUORUMD_FUZZ_RUNS inputs (at most QUORUMD_FUZZ_SECONDS) starting
# from the seed corpus in
# <dir>/testdata/<stem>_corpus, without writing to it.
function(quorumd_fuzz_target library source)
  get_filename_component(target ${source} NAME_WE)
  get_filename_component(dir ${source} DIRECTORY)
  string(REGEX REPLACE "_fuzz$" "" stem ${target})
  add_executable(${target} ${source})
  target_compile_options(${target} PRIVATE ${QUORUMD_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${library})
  quorumd_precompile(${target} THRIFT FUZZER)
  set(corpus ${dir}/testdata/${stem}_corpus)
  if(NOT EXISTS ${corpus})
    message(FATAL_ERROR "fuzz target ${target} has no seed corpus at ${corpus}")
  endif()
  # libFuzzer adds what it finds to the first corpus directory: a scratch one
  # in the build tree, so the seeds in the source tree stay as committed.
  set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${target}_corpus)
  file(MAKE_DIRECTORY ${scratch})
  add_test(NAME fuzz.${target}
           COMMAND ${target} -runs=${QUORUMD_FUZZ_RUNS} -max_total_time=${QUORUMD_FUZZ_SECONDS} -seed=1
                   -rss_limit_mb=4096 ${scratch} ${corpus})
  set_tests_properties(fuzz.${target} PROPERTIES TIMEOUT 300 COST ${QUORUMD_FUZZ_TEST_COST}
                                                 RESOURCE_GROUPS ${QUORUMD_BUSY_TEST_SLOTS})
endfunction()

# quorumd_layer_check(<name> <prefix>...)
#
# A CTest test layers.<name> that fails when a source of the calling folder
# (tests and test helpers aside) includes a header of ours whose path does
# not start with one of the prefixes (CheckLayerIncludes.cmake).
function(quorumd_layer_check name)
  if(NOT QUORUMD_TESTS)
    return()
  endif()
  string(REPLACE ";" "|" allow "${ARGN}")
  add_test(NAME layers.${name}
           COMMAND ${CMAKE_COMMAND} -DDIR=${CMAKE_CURRENT_SOURCE_DIR} "-DALLOW=${allow}"
                   -P ${QUORUMD_CMAKE_DIR}/CheckLayerIncludes.cmake)
endfunction()

# quorumd_program(<name> <main source> [DEPS <targets>...])
#
# The programs (quorumd, keywipe) land side by side in <build>/bin and install
# into bin/.
function(quorumd_program name main)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${main})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  target_compile_options(${name} PRIVATE ${QUORUMD_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()

# quorumd_thrift(<library> <idl>...)
#
# Compiles our Thrift IDL files at build time and adds the generated C++ to
# <library> (which must exist already: call it after quorumd_library). Each
# <idl> is a path relative to the calling folder; its code is generated into
# <build>/gen/<folder of the idl relative to the source root>/, and that tree
# is on <library>'s public include path, so "raru/paxos/roles/paxos.thrift" is
# included as "raru/paxos/roles/paxos_types.h". Outputs per IDL: <stem>_types.h
# (and .cpp when the IDL declares a struct, union, exception or enum),
# <stem>_constants.{h,cpp} when the IDL declares a `const`, and
# <Service>.{h,cpp} for every `service` it declares. The generator runs with
# no_ostream_operators (it then only declares operator<<, and the printers we
# write define them), no_default_operators (orderings and equality are
# written by hand where an order is part of a stored format) and no_skeleton;
# afterwards every generated enum gets the fixed underlying type int32_t
# (ThriftFixEnums.cmake), so that any value a peer sends is a valid value.
# The generated sources are ours to link but not ours to keep warning-free:
# they build without -Werror.
function(quorumd_thrift library)
  foreach(idl ${ARGN})
    get_filename_component(idl_path ${idl} ABSOLUTE)
    get_filename_component(stem ${idl} NAME_WE)
    get_filename_component(idl_dir ${idl_path} DIRECTORY)
    file(RELATIVE_PATH rel_dir ${PROJECT_SOURCE_DIR} ${idl_dir})
    set(out_dir ${PROJECT_BINARY_DIR}/gen/${rel_dir})
    file(READ ${idl_path} idl_text)
    set(outputs ${out_dir}/${stem}_types.h)
    # The generator writes <stem>_types.cpp only for an IDL that declares a type.
    if(idl_text MATCHES "(^|\n)[ \t]*(struct|union|exception|enum)[ \t]")
      list(APPEND outputs ${out_dir}/${stem}_types.cpp)
    endif()
    if(idl_text MATCHES "(^|\n)[ \t]*const[ \t]")
      list(APPEND outputs ${out_dir}/${stem}_constants.h ${out_dir}/${stem}_constants.cpp)
    endif()
    string(REGEX MATCHALL "(^|\n)[ \t]*service[ \t]+[A-Za-z_][A-Za-z0-9_]*" services "${idl_text}")
    foreach(match ${services})
      string(REGEX REPLACE ".*service[ \t]+" "" service "${match}")
      list(APPEND outputs ${out_dir}/${service}.h ${out_dir}/${service}.cpp)
    endforeach()
    # Re-configure when the IDL changes, so that added constants or services
    # are picked up as outputs.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${idl_path})
    file(MAKE_DIRECTORY ${out_dir})
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${THRIFT_COMPILER} --gen cpp:no_ostream_operators,no_default_operators,no_skeleton
              -out ${out_dir} ${idl_path}
      COMMAND ${CMAKE_COMMAND} -DFILE=${out_dir}/${stem}_types.h
              -P ${QUORUMD_CMAKE_DIR}/ThriftFixEnums.cmake
      DEPENDS ${idl_path} ${QUORUMD_CMAKE_DIR}/ThriftFixEnums.cmake
      COMMENT "Generating C++ from ${rel_dir}/${stem}.thrift"
      VERBATIM)
    set(generated_sources ${outputs})
    list(FILTER generated_sources INCLUDE REGEX "\\.cpp$")
    # Generated files stay out of unity units: their private names are the
    # generator's, not ours to keep apart.
    set_source_files_properties(${generated_sources} PROPERTIES COMPILE_OPTIONS "-Wno-error"
                                SKIP_UNITY_BUILD_INCLUSION ON)
    # Generated parsers are fuzzed too (the group RPC test service's included).
    if(QUORUMD_FUZZ)
      quorumd_fuzzed_objects(${library} ${outputs})
    else()
      target_sources(${library} PRIVATE ${outputs})
    endif()
  endforeach()
  target_include_directories(${library} PUBLIC ${PROJECT_BINARY_DIR}/gen)
endfunction()
