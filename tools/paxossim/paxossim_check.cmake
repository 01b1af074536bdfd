# Runs paxossim for a CTest case and checks its outcome.
#   -DPROGRAM=<paxossim> -DARGS=<arguments joined by |> -DEXPECT=<exit status>
#   [-DTWICE=ON]: run it a second time; both outputs must be identical.
string(REPLACE "|" ";" ARGS "${ARGS}")
execute_process(COMMAND ${PROGRAM} ${ARGS} RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status STREQUAL "${EXPECT}")
  message(FATAL_ERROR "paxossim ${ARGS}: exit status ${status}, expected ${EXPECT}")
endif()
if(EXPECT STREQUAL "0" AND NOT out MATCHES
   "schedules=[0-9]+ decisions=[0-9]+ violations=0\ntransfers=[0-9]+ reads=[0-9]+ failed-reads=[0-9]+\n$")
  message(FATAL_ERROR "paxossim ${ARGS}: no clean summary line")
endif()
# With --store-faults a line of its own comes right before those two, and a
# clean run must have failed the stores at least once (else it proved
# nothing about them).
if(EXPECT STREQUAL "0" AND ARGS MATCHES "--store-faults" AND NOT out MATCHES
   "store-faults=[1-9][0-9]* store-restarts=[0-9]+\nschedules=[0-9]+ decisions=[0-9]+ violations=0\n")
  message(FATAL_ERROR "paxossim ${ARGS}: no store-faults line with failures drawn before the summary")
endif()
if(EXPECT STREQUAL "2" AND NOT err MATCHES "usage: paxossim")
  message(FATAL_ERROR "paxossim ${ARGS}: no usage on stderr")
endif()
if(TWICE)
  execute_process(COMMAND ${PROGRAM} ${ARGS} RESULT_VARIABLE status2 OUTPUT_VARIABLE out2)
  if(NOT status2 STREQUAL status OR NOT out2 STREQUAL out)
    message(FATAL_ERROR "paxossim ${ARGS}: a second run printed something else:\n${out2}")
  endif()
endif()
