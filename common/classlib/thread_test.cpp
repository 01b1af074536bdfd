/*
 * Tests events, shutdown events, worker threads, chores and thread names with real threads.
 * Outcomes that depend on another thread are awaited with waitUntil() or a join before they are
 * checked, rather than assumed after a fixed delay. Several tests use an infinite or hour-long
 * wait that has to end early, so a lost signal shows up as a hang or a failed waitUntil().
 * Recorder and CountingChore expose what their workers did through atomics or mutex-guarded
 * fields, and both join in their own destructors because the workers use those fields.
 */
#include "common/classlib/thread.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thread_id.h"
#include "platform/thread_name.h"
#include "testsupport/temp_dir.h"

namespace {

namespace pt = boost::posix_time;
using testsupport::waitUntil;

// ---------------------------------------------------------------------------
// event

struct TimedWaitCase {
  const char* name;
  int mode;
  bool signalled;
  pt::time_duration timeout;
  bool expectedResult;
  // What a zero-timeout wait made right after the first one returns.
  bool signalledAfter;
};

TEST(EventTest, TimedWaitsReturnTheStateAndConsumeItInAutomaticMode) {
  const pt::time_duration kShort = pt::milliseconds(2);
  const TimedWaitCase cases[] = {
      {"auto, set, zero", event::kAutomaticReset, true, pt::seconds(0), true, false},
      {"auto, unset, zero", event::kAutomaticReset, false, pt::seconds(0), false, false},
      {"auto, set, negative", event::kAutomaticReset, true, pt::seconds(-3), true, false},
      {"auto, unset, negative infinity", event::kAutomaticReset, false,
       pt::time_duration(pt::neg_infin), false, false},
      {"auto, unset, short", event::kAutomaticReset, false, kShort, false, false},
      {"auto, set, short", event::kAutomaticReset, true, kShort, true, false},
      {"auto, set, infinity", event::kAutomaticReset, true, pt::time_duration(pt::pos_infin), true,
       false},
      {"manual, set, zero", event::kManualReset, true, pt::seconds(0), true, true},
      {"manual, unset, short", event::kManualReset, false, kShort, false, false},
      {"manual, set, infinity", event::kManualReset, true, pt::time_duration(pt::pos_infin), true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    event e(c.mode, c.signalled);
    EXPECT_EQ(e.waitFor(c.timeout), c.expectedResult);
    // This second wait shows whether the first consumed the signal: after "auto, set, zero" it
    // gives false, after "manual, set, zero" true.
    EXPECT_EQ(e.waitFor(pt::seconds(0)), c.signalledAfter);
  }
}

TEST(EventTest, SecondAndMicrosecondSiblings) {
  event e(event::kAutomaticReset, false);
  EXPECT_FALSE(e.waitForSeconds(0));
  EXPECT_FALSE(e.waitForMicroseconds(1000));
  e.set();
  EXPECT_TRUE(e.waitForMicroseconds(0));
  e.set();
  // Returns at once, because the signal is already there; the hour is never waited out.
  EXPECT_TRUE(e.waitForSeconds(3600));
  EXPECT_FALSE(e.waitForSeconds(-1));
}

// The event is a flag, not a counter, so a second set() before any wait adds nothing.
TEST(EventTest, AutomaticEventSetTwiceSatisfiesOneWait) {
  event e(event::kAutomaticReset, false);
  e.set();
  e.set();
  EXPECT_TRUE(e.waitFor(pt::seconds(0)));
  EXPECT_FALSE(e.waitFor(pt::seconds(0)));
}

TEST(EventTest, ResetClearsASignal) {
  event e(event::kManualReset, true);
  e.reset();
  EXPECT_FALSE(e.waitFor(pt::seconds(0)));
}

TEST(EventTest, SetFromAnotherThreadEndsBlockedWaits) {
  for (int mode : {event::kAutomaticReset, event::kManualReset}) {
    SCOPED_TRACE(mode);
    event e(mode, false);
    std::atomic<int> done{0};
    std::thread untimed([&] {
      e.wait();
      ++done;
    });
    // May run before or after the thread reaches wait(). Both orders work, because the signal
    // stays until a waiter takes it.
    e.set();
    untimed.join();
    std::thread timed([&] {
      if (e.waitFor(pt::time_duration(pt::pos_infin))) ++done;
    });
    // In manual mode the first set() still holds, so the second waiter passes without another.
    if (mode == event::kAutomaticReset) e.set();  // the first waiter took the signal
    timed.join();
    EXPECT_EQ(done, 2);
  }
}

TEST(EventTest, AutomaticSetReleasesOneWaiterManualReleasesAll) {
  // Automatic: each set() lets exactly one of three waiters through.
  {
    event e(event::kAutomaticReset, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.emplace_back([&] {
        e.wait();
        ++released;
      });
    for (int expected = 1; expected <= 3; ++expected) {
      e.set();
      // Waiting for at least the expected number lets the exact comparison below catch a set()
      // that released too many.
      ASSERT_TRUE(waitUntil([&] { return released >= expected; }));
      // The waiter consumed the signal, so no second waiter can follow it.
      EXPECT_FALSE(e.waitFor(pt::seconds(0)));
      EXPECT_EQ(released, expected);
    }
    for (auto& t : waiters) t.join();
  }
  // Manual: one set() releases every waiter and the event stays signalled.
  {
    event e(event::kManualReset, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.emplace_back([&] {
        e.wait();
        ++released;
      });
    e.set();
    // Threads that reach wait() only after set() pass as well, since nothing clears a manual event
    // here.
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released, 3);
    EXPECT_TRUE(e.waitFor(pt::seconds(0)));
  }
}

// ---------------------------------------------------------------------------
// shutdown_event

TEST(ShutdownEventTest, ShutdownSignalsForGoodUntilReset) {
  shutdown_event e;
  EXPECT_FALSE(e.isShutdown());
  e.set();
  EXPECT_TRUE(e.waitFor(pt::seconds(0)));
  EXPECT_FALSE(e.waitFor(pt::seconds(0)));  // automatic mode while running

  e.shutdown();
  // The repeated call returns early and must leave the state as it was.
  e.shutdown();
  EXPECT_TRUE(e.isShutdown());
  for (int i = 0; i < 5; ++i) {
    // If a wait consumed the signal, the next unlimited wait in this loop would block forever.
    EXPECT_TRUE(e.waitFor(pt::time_duration(pt::pos_infin)));
    e.wait();
  }

  e.reset();
  EXPECT_FALSE(e.isShutdown());
  // Leaving the shut-down state also drops the lasting signal. The set() and two waits that follow
  // show that automatic mode is back: the first wait takes the signal, the second finds none.
  EXPECT_FALSE(e.waitFor(pt::seconds(0)));
  e.set();
  EXPECT_TRUE(e.waitFor(pt::seconds(0)));
  EXPECT_FALSE(e.waitFor(pt::seconds(0)));
}

TEST(ShutdownEventTest, ShutdownReleasesEveryWaiter) {
  shutdown_event e;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      e.wait();
      ++released;
    });
  e.shutdown();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released, 4);
}

// ---------------------------------------------------------------------------
// thread

class Recorder : public thread {
 public:
  // The base destructor would only detach the worker, which could then touch members already
  // destroyed.
  ~Recorder() override { join(); }

  std::atomic<int> runs{0};
  std::mutex mutex;
  boost::thread::id seenId;       // guarded by mutex
  bool idMatched = false;         // guarded by mutex
  std::string joinError;          // guarded by mutex
  // Needs no lock: it is written before the worker exists and only read afterwards.
  bool tryJoiningItself = false;  // set before start()

 protected:
  void work() override {
    // Held for the whole body, so a test that locks the mutex sees the fields of a finished run.
    std::lock_guard<std::mutex> lock(mutex);
    seenId = boost::this_thread::get_id();
    // start() has recorded the thread before the body runs.
    idMatched = getId() == seenId && *this == seenId;
    if (tryJoiningItself) {
      try {
        join();
      } catch (const boost::thread_resource_error& e) {
        joinError = e.what();
      }
    }
    // Counted last, so once a test sees the new count, the outcome of the self-join has been
    // recorded.
    ++runs;
  }
};

TEST(ThreadTest, StartRunsTheBodyOnceOnItsOwnThreadAndJoinWaits) {
  Recorder r;
  EXPECT_THROW(r.getId(), std::runtime_error);
  EXPECT_FALSE(r == boost::this_thread::get_id());
  r.join();  // nothing to join yet

  EXPECT_EQ(r.start(), 0);
  // Holds even if the body has already ended: the handle stays until join(), so start() finds it
  // and makes no second thread.
  EXPECT_EQ(r.start(), 0);  // already running: no second thread
  r.join();
  EXPECT_EQ(r.runs, 1);
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    EXPECT_NE(r.seenId, boost::this_thread::get_id());
    EXPECT_TRUE(r.idMatched);
  }
  // join() forgets the worker, so the id is gone again.
  EXPECT_THROW(r.getId(), std::runtime_error);

  // Joined threads can be started again.
  r.start();
  r.join();
  EXPECT_EQ(r.runs, 2);
}

TEST(ThreadTest, ObjectsCompareByTheirRunningThread) {
  Recorder a;
  Recorder b;
  EXPECT_FALSE(a == b);  // neither runs
  a.start();
  EXPECT_TRUE(a == a);
  EXPECT_FALSE(a != a);
  // The left side has a worker, so the comparison goes on to b.getId(), which throws. With the
  // sides swapped it would return false.
  EXPECT_THROW((void)(a == b), std::runtime_error);  // b has no thread
  b.start();
  EXPECT_TRUE(a != b);
  a.join();
  b.join();
}

TEST(ThreadTest, JoiningItselfIsAnError) {
  Recorder r;
  r.tryJoiningItself = true;
  r.start();
  ASSERT_TRUE(waitUntil([&] { return r.runs == 1; }));
  // The failed self-join kept the handle, so an ordinary join from this thread still works.
  r.join();
  std::lock_guard<std::mutex> lock(r.mutex);
  // rfind with position 0 is a prefix test, which leaves room for text the library may append to
  // the message.
  EXPECT_EQ(r.joinError.rfind("boost thread: trying joining itself", 0), 0u) << r.joinError;
}

// ---------------------------------------------------------------------------
// chore

class CountingChore : public chore {
 public:
  using chore::chore;
  // The worker calls work(), which uses the counter below, so it has to end before this part of
  // the object is destroyed.
  ~CountingChore() override {
    stop();
    join();
  }
  std::atomic<int> works{0};

 protected:
  void work() override { ++works; }
};

TEST(ChoreTest, PeriodicChoreWorksAtStartAndThenRepeatedly) {
  CountingChore c(pt::milliseconds(1));
  c.start();
  // The first run comes at start and needs no wait; the other four each follow a period of 1 ms.
  ASSERT_TRUE(waitUntil([&] { return c.works >= 5; }));
  EXPECT_EQ(c.stop(), 0);
  c.join();
  // Read after the join, when no worker can change it any more.
  int final = c.works;
  EXPECT_GE(final, 5);
}

TEST(ChoreTest, StopEndsALongPeriodWithoutFurtherWork) {
  CountingChore c(pt::hours(1));
  c.start();
  ASSERT_TRUE(waitUntil([&] { return c.works == 1; }));
  // With an hour between runs, only this wake can bring the count from 1 to 2 in time. The stop
  // below also ends the wait but must not add a third run.
  c.wake();
  ASSERT_TRUE(waitUntil([&] { return c.works == 2; }));
  c.stop();
  c.join();
  EXPECT_EQ(c.works, 2);
}

TEST(ChoreTest, ChoreWithoutPeriodWorksOncePerWake) {
  CountingChore c;
  c.start();
  for (int expected = 1; expected <= 3; ++expected) {
    c.wake();
    // Each run is awaited before the next wake, because wakes that come close together may merge
    // into one run.
    ASSERT_TRUE(waitUntil([&] { return c.works == expected; }));
  }
  c.stop();
  c.join();
  EXPECT_EQ(c.works, 3);
}

TEST(ChoreTest, StoppedChoreCanBeRestarted) {
  CountingChore c;
  c.start();
  c.stop();
  c.join();
  // Without a period there is no run at start, and the worker leaves at its first wait whether
  // stop() came before or after it.
  EXPECT_EQ(c.works, 0);

  // The shut-down state outlasts the join; without this call the new worker would end at its first
  // wait.
  c.restart();  // also wakes, so the new loop works once at once
  c.start();
  ASSERT_TRUE(waitUntil([&] { return c.works == 1; }));
  c.wake();
  ASSERT_TRUE(waitUntil([&] { return c.works == 2; }));
}

TEST(ChoreTest, DestructorStopsAndJoins) {
  // The chore's own destructor must end a worker that waits for an hour; the
  // test would hang otherwise. (A derived chore stops and joins in its own
  // destructor, before its part of the object goes.)
  chore c(pt::hours(1));
  c.start();
  c.wake();
}

TEST(ChoreTest, NoPeriodIsMinusOneHour) {
  EXPECT_EQ(chore::NoPeriod, pt::hours(-1));
  // One hour is 3600 s of 1,000,000 microseconds each, hence 3,600,000,000 with a minus sign.
  EXPECT_EQ(chore::NoPeriod.total_microseconds(), -3600000000LL);
}

// ---------------------------------------------------------------------------
// thread names

// Runs `body` on a fresh thread so the test runner's own thread keeps its name.
template <class F>
void onFreshThread(F body) {
  std::thread t(body);
  t.join();
}

TEST(ThreadNameTest, GetCurrentThreadNameCopiesLikeStrncpy) {
  struct Case {
    std::size_t length;
    std::string expected;  // the buffer's first `length` bytes
  };
  // The name has 10 characters, so length 16 leaves six zero bytes and length 11 exactly one.
  // Expected texts with zero bytes give their size, since the string constructor would otherwise
  // stop at the first zero.
  const Case cases[] = {
      {16, std::string("kit-worker\0\0\0\0\0\0", 16)},
      {11, std::string("kit-worker\0", 11)},
      {10, "kit-worker"},  // no room for a terminator: none written
      {4, "kit-"},
      {0, ""},
  };
  onFreshThread([&] {
    setCurrentThreadName("kit-worker");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.length);
      char buffer[20];
      // The filler makes both the zero padding and the untouched bytes visible. The longest case
      // is 16, so the byte checked just past it is still inside the buffer.
      std::memset(buffer, 'X', sizeof buffer);
      getCurrentThreadName(buffer, c.length);
      EXPECT_EQ(std::string(buffer, c.length), c.expected);
      EXPECT_EQ(buffer[c.length], 'X');  // nothing written past the length
    }
  });
}

TEST(ThreadNameTest, NamesAreRealAndCutTo15Characters) {
  onFreshThread([] {
    // Exactly 15 characters, so it survives whole; the 20-character name below loses its last
    // five.
    setCurrentThreadName("LWRaruSvEvtLoop");
    EXPECT_EQ(platform::currentThreadName(), "LWRaruSvEvtLoop");
    setThreadName(-1, "MessageServiceWorker");
    EXPECT_EQ(platform::currentThreadName(), "MessageServiceW");
  });
}

TEST(ThreadNameTest, NamesAnotherThreadByItsId) {
  // Zero means that the worker has not published its id yet.
  std::atomic<int> workerId{0};
  std::atomic<bool> named{false};
  std::string seen;
  std::thread worker([&] {
    workerId = platform::currentThreadId();
    // Keeps the worker alive while it is being named from outside; it reads its own name only
    // after that.
    waitUntil([&] { return named.load(); });
    seen = platform::currentThreadName();
  });
  ASSERT_TRUE(waitUntil([&] { return workerId != 0; }));
  setThreadName(workerId, "GrpcServer");
  named = true;
  worker.join();
  // The plain string can be read here because the join has ended the thread that wrote it.
  EXPECT_EQ(seen, "GrpcServer");
  // Only -1 means the calling thread; other negative values go through the lookup by id, whose
  // result is discarded.
  setThreadName(-7, "nobody");  // unknown ids are ignored
}

}  // namespace
