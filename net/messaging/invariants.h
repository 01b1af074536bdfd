#pragma once

#include <string>

#include "common/classlib/logger.h"

// Invariant checks of the transport's stateful classes (LogCabin's habit): a
// class with state worth protecting has a checkInvariants() that its tests
// call after each step of their scenarios. A broken invariant ends the
// process through the abort-with-context path, naming the class's function,
// the condition and what the object looked like.
//
// Cost: production code never calls checkInvariants(), and in builds with
// NDEBUG (Release, the benchmarks) its body is compiled to nothing; the test
// builds (Debug, with or without sanitizers) check.

#ifdef NDEBUG
#define NET_CHECK_INVARIANTS_ENABLED 0
#else
#define NET_CHECK_INVARIANTS_ENABLED 1
#endif

// Inside a checkInvariants() body: aborts with "Invariant broken: <condition>
// (<context>)" when `condition` is false. `context` is a std::string or text
// evaluated only when the condition fails.
#define NET_INVARIANT(condition, context)                                               \
  do {                                                                                  \
    if (!(condition)) {                                                                 \
      KELDA_ABORT(std::string("Invariant broken: " #condition " (") + (context) + ")"); \
    }                                                                                   \
  } while (0)
