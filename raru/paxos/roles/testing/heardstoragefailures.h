#pragma once

#include <vector>

#include "raru/paxos/roles/fatalstoragefailure.h"

namespace raru::paxos::testing {

// Takes the place of the process's handler of fatal storage failures while
// it lives, recording what is reported instead of ending the process; the
// handler before it comes back at its end. Test code: one at a time, and
// the reports must come on the test's thread (no lock).
class HeardStorageFailures {
 public:
  HeardStorageFailures() : previous_(setFatalStorageFailureHandler(&record)) { all().clear(); }
  ~HeardStorageFailures() { setFatalStorageFailureHandler(previous_); }
  HeardStorageFailures(const HeardStorageFailures&) = delete;
  HeardStorageFailures& operator=(const HeardStorageFailures&) = delete;

  // What was reported since the start or the last clear(), in order.
  const std::vector<FatalStorageFailure>& heard() const { return all(); }
  void clear() { all().clear(); }

 private:
  static std::vector<FatalStorageFailure>& all() {
    static std::vector<FatalStorageFailure> failures;
    return failures;
  }
  static void record(const FatalStorageFailure& failure) { all().push_back(failure); }

  const FatalStorageFailureHandler previous_;
};

}  // namespace raru::paxos::testing
