/*
 * Exercises a call that one thread waits for: invoked directly, run on a loop's thread, dropped by
 * an idle or stopping loop, and refused on the loop's own thread. The first tests need no loop.
 * The others post the call to an EventLoop, run by a LoopThread except in the idle case, and check
 * what wait returns or throws. Captured locals are read only after the wait has ended, since the
 * completion event orders the loop thread's writes before those reads.
 */
#include "common/classlib/waitable.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/classlib/eventloop.h"
#include "common/classlib/singleton.h"
#include "common/classlib/testing/loop_thread.h"
#include "common/classlib/testing/test_instance.h"
#include "common/classlib/thread.h"

namespace {

namespace pt = boost::posix_time;
using kelda::EventLoop;
using kelda::EventLoopStopped;
using kelda::Waitable;

// Not derived from std::exception, so it shows that a thrown object of any class reaches the
// waiter.
struct CustomError {
  int code;
};

class WaitableTest : public ::testing::Test {
 protected:
  void SetUp() override { TestInstance::get(); }

  SingletonMgr manager_;
};

TEST_F(WaitableTest, WaitReturnsAtOnceAfterTheCallRan) {
  int calls = 0;
  Waitable call([&] { ++calls; });
  call();
  call.wait();
  // The first wait consumed the signal of the auto-reset event; this one returns because waited_
  // is set.
  call.wait();  // a second wait does not block either
  EXPECT_EQ(calls, 1);
}

TEST_F(WaitableTest, WaitRethrowsWhatTheCallThrewWithItsType) {
  {
    Waitable call([] { throw std::logic_error("timer is running"); });
    call();
    try {
      call.wait();
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "timer is running");
    }
  }
  {
    Waitable call([] { throw CustomError{42}; });
    call();
    try {
      call.wait();
      ADD_FAILURE() << "no exception";
    } catch (const CustomError& e) {
      EXPECT_EQ(e.code, 42);
    }
  }
  {
    // Invoking an empty std::function throws std::bad_function_call, which is kept for wait like
    // any other exception.
    Waitable call{Waitable::Function()};
    call();
    EXPECT_THROW(call.wait(), std::bad_function_call);
  }
}

TEST_F(WaitableTest, RunsOnTheLoopThreadAndBringsItsEffectsBack) {
  EventLoop loop("waitable", 1, 2);
  LoopThread thread(loop);
  boost::thread::id ranOn;
  int value = 0;
  Waitable call([&] {
    ranOn = boost::this_thread::get_id();
    value = 7;
    throw std::runtime_error("after the effect");
  });
  call.postTo(loop);
  EXPECT_THROW(call.wait(), std::runtime_error);
  EXPECT_EQ(ranOn, thread.id());
  EXPECT_EQ(value, 7);
  // posted_ stays set after the wait has ended, so one object serves for one post only.
  EXPECT_THROW(call.postTo(loop), std::logic_error);  // posted already
}

TEST_F(WaitableTest, ALoopThatIsNotRunningEndsTheWait) {
  EventLoop loop("idle", 1, 2);
  bool ran = false;
  Waitable call([&] { ran = true; });
  // Does not throw: the loop refuses the item, and destroying its last copy records the error that
  // wait throws.
  call.postTo(loop);
  try {
    call.wait();
    ADD_FAILURE() << "no exception";
  } catch (const EventLoopStopped& e) {
    EXPECT_STREQ(e.what(), "event loop idleEvtLoop stopped before the call ran");
  }
  EXPECT_FALSE(ran);

  // The waiting timer operations are waiting calls too.
  auto timer = kelda::FunctionTimer::create([] {}, pt::seconds(1));
  EXPECT_THROW(loop.startTimer(timer, true), EventLoopStopped);
  EXPECT_THROW(loop.stopTimer(timer, true), EventLoopStopped);
}

TEST_F(WaitableTest, AStopThatDropsTheCallEndsTheWait) {
  // The call is queued behind a blocking item when the stop drops it; once
  // from another thread, once from the loop's own thread.
  for (bool stopOnLoopThread : {false, true}) {
    SCOPED_TRACE(stopOnLoopThread);
    EventLoop loop("dropping", 1, 2);
    event inBlocker(event::kManualReset, false);
    event gate(event::kManualReset, false);
    LoopThread thread(loop);
    // Holds the loop's thread until the gate opens, so the call posted behind it cannot run before
    // the stop.
    loop.post([&] {
      inBlocker.set();
      gate.wait();
      if (stopOnLoopThread) loop.stop();
    });
    inBlocker.wait();

    bool ran = false;
    Waitable call([&] { ran = true; });
    call.postTo(loop);
    std::thread stopper;
    if (stopOnLoopThread) {
      // The blocker goes on and stops the loop itself, before the queued call gets its turn.
      gate.set();
    } else {
      // The gate stays shut until the wait has ended, so the drop has to reach the waiter while
      // the loop's thread is still blocked. The stop has a thread of its own, so this one is free
      // to wait.
      stopper = std::thread([&] { loop.stop(); });
    }
    EXPECT_THROW(call.wait(), EventLoopStopped);
    // Releases the blocker in the second-thread case, as the loop's thread could not be joined
    // otherwise; with the gate already open it changes nothing.
    gate.set();
    if (stopper.joinable()) stopper.join();
    thread.stopAndJoin();
    EXPECT_FALSE(ran);
  }
}

TEST_F(WaitableTest, WaitingOnTheLoopsOwnThreadIsRefused) {
  EventLoop loop("self", 1, 2);
  LoopThread thread(loop);
  std::string postError;
  std::string startError;
  bool timerStarted = false;
  Waitable outer([&] {
    Waitable inner([] {});
    try {
      // Throws before the object is marked as posted, so the destructor of inner does not wait on
      // the loop's thread.
      inner.postTo(loop);
    } catch (const std::logic_error& e) {
      postError = e.what();
    }
    boost::thread other;
    try {
      kelda::startEventLoopThread(loop, other);
    } catch (const std::logic_error& e) {
      startError = e.what();
    }
    // On its own thread the waiting form calls straight through.
    auto timer = kelda::FunctionTimer::create([] {}, pt::hours(1));
    loop.startTimer(timer, true);
    timerStarted = timer->isRunning();
    loop.stopTimer(timer, true);
  });
  outer.postTo(loop);
  outer.wait();
  // Both strings start empty, so an exception that was not thrown fails these comparisons too.
  EXPECT_EQ(postError, "waiting for event loop selfEvtLoop on its own thread would never end");
  EXPECT_EQ(startError, "not in stopped state");
  EXPECT_TRUE(timerStarted);
}

}  // namespace
