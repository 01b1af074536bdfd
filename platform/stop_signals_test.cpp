#include "platform/stop_signals.h"

#include <signal.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/in_child.h"

namespace platform {
namespace {

// A stop signal sent to the process is taken by the waiting thread, even when
// another thread (started after the mask was set) runs meanwhile, and the
// process is not ended by it.
TEST(StopSignals, EachStopSignalIsTakenByTheWaiter) {
  for (const int sent : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sent);
    const std::string result = testsupport::runInChild([sent] {
      if (blockStopSignals()) return std::string("mask failed");
      std::thread other([sent] { ::kill(::getpid(), sent); });
      const int taken = waitForStopSignal();
      other.join();
      // SIGPIPE is ignored: a write to a closed pipe is an error return.
      return std::to_string(taken) + " " + std::to_string(::signal(SIGPIPE, SIG_IGN) == SIG_IGN);
    });
    EXPECT_EQ(result, std::to_string(sent) + " 1");
  }
}

}  // namespace
}  // namespace platform
