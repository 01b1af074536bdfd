#include "platform/stop_signals.h"

#include <signal.h>
#include <sys/wait.h>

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

// A service takes each SIGHUP (sent from another thread, as it may be taken
// by any) as a call of its hangup handler and waits on until a stop signal;
// a console, which gave SIGHUP back, ends at it as a program does at the
// hang-up of its terminal.
TEST(StopSignals, AHangupIsHandedToTheServiceAndEndsTheConsole) {
  const testsupport::ChildResult service = testsupport::forkWithPipe([](int fd) {
    if (blockStopSignals()) return 3;
    int hangups = 0;
    std::thread other([] { ::kill(::getpid(), SIGHUP); });
    // The stop comes only once the hangup was handled.
    const int taken = waitForStopSignal([&hangups] {
      if (++hangups == 1) ::kill(::getpid(), SIGTERM);
    });
    other.join();
    testsupport::writeAll(fd, std::to_string(taken) + " after " + std::to_string(hangups));
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(service.rawStatus)) << service.rawStatus;
  EXPECT_EQ(service.output, std::to_string(SIGTERM) + " after 1");

  const testsupport::ChildResult console = testsupport::forkWithPipe([](int fd) {
    if (blockStopSignals() || unblockHangup()) return 3;
    std::thread other([] { ::kill(::getpid(), SIGHUP); });
    waitForStopSignal([fd] { testsupport::writeAll(fd, "taken"); });
    other.join();
    return 0;
  });
  EXPECT_TRUE(WIFSIGNALED(console.rawStatus) && WTERMSIG(console.rawStatus) == SIGHUP)
      << console.rawStatus << " " << console.output;
  EXPECT_EQ(console.output, "");
}

}  // namespace
}  // namespace platform
