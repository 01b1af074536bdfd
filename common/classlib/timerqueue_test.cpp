/*
 * Checks the timer queue, its function timers and the clocks they read. Most queue tests share a
 * fixture with a hand-moved clock, so deadlines are exact and no test has to sleep: a test starts
 * timers, advances the clock, runs an expiry pass and compares the recorded firings, the count and
 * the returned timeout with fixed values. One test instead builds its expected order by sorting
 * the recorded deadlines and start numbers. The remaining tests cover refused arguments,
 * exceptions from callbacks and the release of references.
 */
#include "common/classlib/timerqueue.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/classlib/clock.h"

namespace {

namespace pt = boost::posix_time;
using kelda::FunctionTimer;
using kelda::ManualClock;
using kelda::TimerQueue;

// Starts at an odd time so that millisecond truncation shows.
constexpr std::uint64_t kStartMicros = 5000700;

// The clock is declared before the queue because the queue keeps a pointer to it; members are
// destroyed in reverse order, so the clock outlives the queue. Callbacks capture the fixture by
// pointer and must only be fired while it exists.
class TimerQueueTest : public ::testing::Test {
 protected:
  // A timer that appends `name` to fired_ when it fires.
  std::shared_ptr<FunctionTimer> recorder(const std::string& name,
                                          pt::time_duration duration = pt::milliseconds(10)) {
    return FunctionTimer::create([this, name] { fired_.push_back(name); }, duration);
  }

  ManualClock clock_{kStartMicros};
  TimerQueue queue_{clock_};
  std::vector<std::string> fired_;
};

// Milliseconds are the microsecond reading rounded down: 1999 reads as 1, and one more microsecond
// gives 2. The last check shows that a refused advance leaves the time as it was.
TEST(ManualClockTest, MovesOnlyWhenAdvanced) {
  ManualClock clock(1999);
  EXPECT_EQ(clock.nowMillis(), 1u);
  clock.advance(pt::microseconds(1));
  EXPECT_EQ(clock.nowMicros(), 2000u);
  EXPECT_EQ(clock.nowMillis(), 2u);
  for (auto bad : {pt::time_duration(pt::microseconds(-1)), pt::time_duration(pt::pos_infin),
                   pt::time_duration(pt::not_a_date_time)}) {
    EXPECT_THROW(clock.advance(bad), std::invalid_argument);
  }
  EXPECT_EQ(clock.nowMicros(), 2000u);
}

TEST(ManualClockTest, MonotonicClockNeverGoesBack) {
  const kelda::Clock& clock = kelda::Clock::monotonic();
  std::uint64_t previous = clock.nowMicros();
  for (int i = 0; i < 1000; ++i) {
    std::uint64_t now = clock.nowMicros();
    // Equal readings are allowed, since two calls can fall within the same microsecond.
    ASSERT_GE(now, previous);
    previous = now;
  }
}

TEST_F(TimerQueueTest, DeadlineDropsFractionsOfAMillisecond) {
  struct Case {
    pt::time_duration duration;
    std::uint64_t expectedOffsetMillis;
  };
  // Clock and duration are cut to milliseconds separately, before they are added. At 5000700
  // microseconds, a duration of 999 gives 5000 + 0 = 5000, whereas cutting the sum 5001699 would
  // give 5001.
  const Case cases[] = {
      {pt::microseconds(0), 0},     {pt::microseconds(999), 0}, {pt::microseconds(1500), 1},
      {pt::milliseconds(250), 250}, {pt::hours(1), 3600000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(pt::to_simple_string(c.duration));
    auto timer = recorder("t", c.duration);
    queue_.start(timer);
    EXPECT_TRUE(timer->isRunning());
    EXPECT_EQ(timer->deadline(), clock_.nowMillis() + c.expectedOffsetMillis);
    EXPECT_TRUE(queue_.stop(timer));
  }
}

TEST_F(TimerQueueTest, EqualDeadlinesFireInStartOrder) {
  // Two groups: a later group started first, then an earlier one; within each
  // group the start order decides.
  for (const char* name : {"late-a", "late-b", "late-c"}) queue_.start(recorder(name));
  for (const char* name : {"early-a", "early-b"}) {
    queue_.start(recorder(name, pt::milliseconds(5)));
  }
  // A fraction of a millisecond is dropped, so this one ties with "late-*".
  queue_.start(recorder("late-d", pt::microseconds(10900)));

  // The clock goes from 5000 to 5010 ms. The early group is due at 5005 and the late one at 5010,
  // including late-d, whose 10900 microseconds count as 10 ms, so all six fire in this pass.
  clock_.advance(pt::milliseconds(10));
  std::uint64_t count = 0;
  queue_.expire(pt::time_duration(pt::pos_infin), count);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(fired_, (std::vector<std::string>{"early-a", "early-b", "late-a", "late-b", "late-c",
                                              "late-d"}));
}

TEST_F(TimerQueueTest, StartRefusesBadTimersAndLeavesTheQueueAlone) {
  // Stays queued throughout, so the size check at the end would notice a refused timer that had
  // slipped in.
  auto running = recorder("running");
  queue_.start(running);

  struct Case {
    const char* what;
    std::shared_ptr<FunctionTimer> timer;
  };
  auto withDuration = [this](pt::time_duration d) { return recorder("bad", d); };
  const Case invalid[] = {
      {"negative", withDuration(pt::microseconds(-1))},
      {"+infinity", withDuration(pt::time_duration(pt::pos_infin))},
      {"-infinity", withDuration(pt::time_duration(pt::neg_infin))},
      {"not-a-time", withDuration(pt::time_duration(pt::not_a_date_time))},
      {"empty pointer", nullptr},
  };
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.what);
    try {
      queue_.start(c.timer);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "timer");
    }
    // The empty-pointer case has no timer to look at.
    if (c.timer) {
      EXPECT_FALSE(c.timer->isRunning());
    }
  }

  try {
    queue_.start(running);
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    // std::invalid_argument derives from std::logic_error, so this handler would catch it too; the
    // text is what tells the two refusals apart.
    EXPECT_STREQ(e.what(), "timer is running");
  }
  EXPECT_EQ(queue_.size(), 1u);
  EXPECT_TRUE(queue_.stop(running));
  EXPECT_EQ(queue_.size(), 0u);
}

TEST_F(TimerQueueTest, StopRemovesOnlyItsOwnQueuedTimers) {
  auto timer = recorder("a");
  queue_.start(timer);
  EXPECT_TRUE(queue_.stop(timer));
  EXPECT_FALSE(timer->isRunning());
  // A second stop finds the timer no longer running and reports false instead of failing.
  EXPECT_FALSE(queue_.stop(timer));
  EXPECT_FALSE(queue_.stop(nullptr));

  // A timer with the same deadline on another queue is not ours to stop.
  TimerQueue other(clock_);
  auto foreign = recorder("foreign");
  queue_.start(recorder("mine"));
  other.start(foreign);
  EXPECT_FALSE(queue_.stop(foreign));
  EXPECT_TRUE(foreign->isRunning());
  EXPECT_EQ(other.size(), 1u);

  // A fired timer is no longer queued.
  auto fired = recorder("fired", pt::milliseconds(0));
  queue_.start(fired);
  // A duration of 0 is due without moving the clock, while "mine", still queued with 10 ms to go,
  // does not fire.
  queue_.expire();
  EXPECT_EQ(fired_, (std::vector<std::string>{"fired"}));
  EXPECT_FALSE(queue_.stop(fired));
}

// Many timers at few distinct deadlines, a third stopped in a scrambled
// order and some restarted: the rest fire by deadline, ties in start order,
// and a stopped one never.
TEST_F(TimerQueueTest, ManyTimersFireByDeadlineThenStartOrderAndStoppedOnesNever) {
  // The fixed seed makes a failure repeatable with the same library.
  std::mt19937 random(11);
  // 600 timers share at most 41 distinct deadlines, so ties are certain and start order matters.
  std::uniform_int_distribution<int> millis(0, 40);
  std::vector<std::shared_ptr<FunctionTimer>> timers;
  std::vector<std::pair<std::uint64_t, int>> expected;  // (deadline, start), by start
  std::vector<int> fired;
  int starts = 0;
  auto startTimer = [&](std::size_t i) {
    const int start = starts++;
    // The callback reports the number of the start, not of the timer, so a restarted timer can be
    // told from its first run. The first 600 starts have the same numbers as their timers'
    // indexes, which the filter below relies on.
    timers[i]->setFunction([&fired, start] { fired.push_back(start); });
    timers[i]->setDuration(pt::milliseconds(millis(random)));
    queue_.start(timers[i]);
    expected.emplace_back(timers[i]->deadline(), start);
  };
  for (std::size_t i = 0; i < 600; ++i) {
    timers.push_back(FunctionTimer::create(nullptr));
    startTimer(i);
  }
  std::vector<std::size_t> order(timers.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  std::set<int> stopped;
  for (std::size_t k = 0; k < order.size() / 3; ++k) {
    const std::size_t i = order[k];
    ASSERT_TRUE(queue_.stop(timers[i]));
    EXPECT_FALSE(timers[i]->isRunning());
    EXPECT_FALSE(queue_.stop(timers[i]));
    stopped.insert(static_cast<int>(i));
    if (k % 4 == 0) startTimer(i);  // started again: a new start, a new place
  }
  // Of 600 timers, 200 are stopped, and those at k = 0, 4, ..., 196 start again, which makes 50.
  // That leaves 600 - 200 + 50 = 450 queued.
  EXPECT_EQ(queue_.size(), timers.size() - order.size() / 3 + (order.size() / 3 + 3) / 4);

  // 40 ms is the longest duration drawn, so this makes every queued timer due.
  clock_.advance(pt::milliseconds(40));
  std::uint64_t count = 0;
  EXPECT_EQ(queue_.expire(pt::pos_infin, count), TimerQueue::kIdleTimeoutMicros);
  EXPECT_EQ(count, fired.size());
  EXPECT_EQ(queue_.size(), 0u);

  // The starts that were not stopped afterwards, in (deadline, start) order.
  std::vector<std::pair<std::uint64_t, int>> live;
  for (int start = 0; start < starts; ++start) {
    const bool firstStart = start < static_cast<int>(timers.size());
    // Only first starts can have been stopped: each timer is visited once in the loop above, so a
    // restart is never stopped again.
    if (firstStart && stopped.count(start) != 0) continue;
    live.push_back(expected[static_cast<std::size_t>(start)]);
  }
  // Pairs compare by deadline and then by start number, the same order the heap uses.
  std::sort(live.begin(), live.end());
  std::vector<int> want;
  for (const auto& entry : live) want.push_back(entry.second);
  EXPECT_EQ(fired, want);
}

TEST_F(TimerQueueTest, BudgetOfZeroFiresNothing) {
  queue_.start(recorder("due", pt::milliseconds(0)));
  // A nonzero value to begin with proves that the pass resets the count even when it fires
  // nothing.
  std::uint64_t count = 99;
  EXPECT_EQ(queue_.expire(pt::microseconds(0), count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(fired_.empty());
  EXPECT_EQ(queue_.size(), 1u);
}

TEST_F(TimerQueueTest, BadBudgetsAreRefused) {
  for (auto bad : {pt::time_duration(pt::microseconds(-1)), pt::time_duration(pt::neg_infin),
                   pt::time_duration(pt::not_a_date_time)}) {
    SCOPED_TRACE(pt::to_simple_string(bad));
    try {
      queue_.expire(bad);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "time_limit");
    }
  }
}

TEST_F(TimerQueueTest, SpentBudgetLeavesDueTimersQueued) {
  // Each callback takes one second of the clock; with the loop's 2-second
  // budget the third due timer waits for the next pass.
  std::vector<std::shared_ptr<FunctionTimer>> timers;
  for (int i = 0; i < 3; ++i) {
    timers.push_back(FunctionTimer::create(
        [this, i] {
          fired_.push_back(std::to_string(i));
          clock_.advance(pt::seconds(1));
        },
        pt::milliseconds(1)));
    queue_.start(timers.back());
  }
  clock_.advance(pt::milliseconds(1));
  std::uint64_t count = 0;
  // Elapsed time is 0 ms before the first timer, 1000 before the second and 2000 before the third,
  // where it reaches the budget and ends the pass. The result is 0 because the third timer is
  // overdue.
  EXPECT_EQ(queue_.expire(pt::seconds(2), count), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(queue_.nextTimeout(), 0u);
  EXPECT_TRUE(timers[2]->isRunning());

  EXPECT_EQ(queue_.expire(pt::seconds(2), count), TimerQueue::kIdleTimeoutMicros);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(fired_, (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(TimerQueueTest, TimerRestartingItselfFiresOncePerPass) {
  std::shared_ptr<FunctionTimer> timer = FunctionTimer::create(nullptr, pt::milliseconds(1));
  int fires = 0;
  // The function holds the shared pointer by reference, so it must not run after this test's
  // locals are gone.
  timer->setFunction([&] {
    ++fires;
    EXPECT_FALSE(timer->isRunning());
    queue_.start(timer);
  });
  queue_.start(timer);
  for (int pass = 1; pass <= 3; ++pass) {
    clock_.advance(pt::milliseconds(1));
    std::uint64_t count = 0;
    // The restart sets a deadline 1 ms after the pass began, beyond what this pass fires, so one
    // firing is counted and 1000 microseconds remain.
    EXPECT_EQ(queue_.expire(pt::seconds(2), count), 1000u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(fires, pass);
  }
  queue_.clear();
  timer->setFunction(nullptr);  // breaks the cycle timer -> function -> timer
}

TEST_F(TimerQueueTest, ThrowingCallbackLeavesExpireWithTheTimerRemoved) {
  auto first = recorder("first", pt::milliseconds(0));
  auto thrower =
      FunctionTimer::create([] { throw std::runtime_error("boom"); }, pt::milliseconds(0));
  auto after = recorder("after", pt::milliseconds(0));
  queue_.start(first);
  queue_.start(thrower);
  queue_.start(after);
  std::uint64_t count = 0;
  EXPECT_THROW(queue_.expire(pt::seconds(2), count), std::runtime_error);
  // Only "first" counts: the thrower left the queue before its call, but the exception skipped the
  // increment. "after" was never reached and stays queued.
  EXPECT_EQ(count, 1u);
  EXPECT_FALSE(thrower->isRunning());
  EXPECT_EQ(queue_.size(), 1u);
  EXPECT_TRUE(after->isRunning());

  // An empty function is a caller error that surfaces the same way.
  auto empty = std::make_shared<FunctionTimer>();
  queue_.start(empty);
  // Otherwise this timer would fire first, having the same deadline and an earlier start.
  queue_.stop(after);
  EXPECT_THROW(queue_.expire(), std::bad_function_call);
  EXPECT_EQ(queue_.size(), 0u);
}

TEST_F(TimerQueueTest, NextTimeoutCountsWholeMilliseconds) {
  EXPECT_EQ(queue_.nextTimeout(), 43200000000u);
  queue_.start(recorder("t", pt::milliseconds(30)));
  EXPECT_EQ(queue_.nextTimeout(), 30000u);
  clock_.advance(pt::microseconds(10200));  // 5010.9 ms reads as 5010
  // The deadline is 5000 + 30 = 5030 ms, so 20 ms are left at 5010, reported as 20000
  // microseconds. The next advance takes the clock to 5040, past the deadline, and the result
  // stays at 0 rather than going negative.
  EXPECT_EQ(queue_.nextTimeout(), 20000u);
  clock_.advance(pt::milliseconds(30));
  EXPECT_EQ(queue_.nextTimeout(), 0u);
}

TEST_F(TimerQueueTest, ClearAndDestructionReleaseEveryTimer) {
  auto a = recorder("a");
  auto b = recorder("b");
  {
    TimerQueue queue(clock_);
    queue.start(a);
    queue.start(b);
    // One reference is the local pointer, the other the queue's.
    EXPECT_EQ(a.use_count(), 2);
    queue.clear();
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_FALSE(a->isRunning());
    EXPECT_EQ(a.use_count(), 1);
    // Queued again so that the end of the scope tests the destructor as well as clear().
    queue.start(a);
  }
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_FALSE(a->isRunning());
  EXPECT_TRUE(fired_.empty());
}

TEST(FunctionTimerTest, CreateKeepsFunctionAndDuration) {
  int calls = 0;
  auto timer = FunctionTimer::create([&] { ++calls; }, pt::milliseconds(7));
  EXPECT_EQ(timer->duration(), pt::milliseconds(7));
  EXPECT_FALSE(timer->isRunning());
  // Called directly, without a queue, so only the stored function is exercised and the running
  // flag plays no part.
  timer->expired();
  EXPECT_EQ(calls, 1);
  timer->setFunction([&] { calls += 10; });
  timer->expired();
  // 1 from the first function plus 10 from its replacement; had the old one run again, the sum
  // would be 2.
  EXPECT_EQ(calls, 11);
  EXPECT_EQ(FunctionTimer::create([] {})->duration(), pt::microseconds(0));
}

}  // namespace
