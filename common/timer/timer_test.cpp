#include "common/timer/timer.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "common/classlib/clock.h"
#include "common/classlib/logger.h"
#include "common/classlib/mutex.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"
#include "common/classlib/thread.h"
#include "platform/thread_name.h"
#include "testsupport/sync_log.h"
#include "testsupport/temp_dir.h"

namespace {

using testsupport::waitUntil;

// Heap records, with a ledger of what was made and released, for checking
// deadlines and that every record goes back.
class LedgerAllocator : public Timer::TaskData::Allocator {
 public:
  Timer::TaskData* allocate(std::function<void()> function, std::uint64_t id,
                            std::uint64_t deadline, int mode, std::int64_t period) override {
    kelda::MutexLock lock(mutex_);
    deadlines_[id] = deadline;
    periods_[id] = period;
    ++live_;
    Timer::TaskData* task = heap_.allocate(std::move(function), id, deadline, mode, period);
    records_[id] = task;
    return task;
  }
  void deallocate(Timer::TaskData* task) override {
    {
      kelda::MutexLock lock(mutex_);
      released_.insert(task->id);
      records_.erase(task->id);
      --live_;
    }
    heap_.deallocate(task);
  }

  std::uint64_t deadline(std::uint64_t id) const {
    kelda::MutexLock lock(mutex_);
    return deadlines_.at(id);
  }
  std::int64_t period(std::uint64_t id) const {
    kelda::MutexLock lock(mutex_);
    return periods_.at(id);
  }
  bool released(std::uint64_t id) const {
    kelda::MutexLock lock(mutex_);
    return released_.count(id) != 0;
  }
  int live() const {
    kelda::MutexLock lock(mutex_);
    return live_;
  }
  // The record of a task not yet released, for tests that damage it.
  Timer::TaskData* record(std::uint64_t id) const {
    kelda::MutexLock lock(mutex_);
    return records_.at(id);
  }

 private:
  DefaultAllocator heap_;
  mutable kelda::Mutex mutex_;
  std::map<std::uint64_t, std::uint64_t> deadlines_ GUARDED_BY(mutex_);
  std::map<std::uint64_t, std::int64_t> periods_ GUARDED_BY(mutex_);
  std::set<std::uint64_t> released_ GUARDED_BY(mutex_);
  std::map<std::uint64_t, Timer::TaskData*> records_ GUARDED_BY(mutex_);
  int live_ GUARDED_BY(mutex_) = 0;
};

// Holds the timer thread inside a task until opened.
class Gate {
 public:
  std::function<void()> task() {
    return [this] {
      entered_.set();
      open_.wait();
    };
  }
  void waitEntered() { entered_.wait(); }
  void open() { open_.set(); }

 private:
  event entered_{event::kManualReset, false};
  event open_{event::kManualReset, false};
};

template <typename T>
using Log = testsupport::SyncLog<T>;

std::uint64_t nowMillis() {
  return kelda::Timestamp().millis();
}

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestInstance::get();
    // Keeps logging configured for the whole test.
    logger_ = getLogger("timer");
  }

  boost::shared_ptr<KeldaLogger> logger_;
  std::shared_ptr<LedgerAllocator> ledger_ = std::make_shared<LedgerAllocator>();
};

TEST_F(TimerTest, ThreadIsNamedFromTheFirstTenCharacters) {
  struct Case {
    const char* name;
    const char* thread;
  };
  for (Case c : {Case{"TClient", "TClientTimer"}, Case{"ABCDEFGHIJKLMNOP", "ABCDEFGHIJTimer"},
                 Case{"", "Timer"}}) {
    Log<std::string> names;  // outlives the timer thread
    Timer timer(c.name);
    EXPECT_EQ(timer.threadName(), c.thread);
    timer.schedule([&] { names.add(platform::currentThreadName()); }, 0);
    ASSERT_TRUE(waitUntil([&] { return names.size() == 1; }));
    EXPECT_EQ(names.items()[0], c.thread);
  }
}

TEST_F(TimerTest, DelaysAreWholeMillisecondsFromTheClock) {
  struct Case {
    std::int64_t delayMicros;
    std::uint64_t delayMillis;
  };
  Gate gate;  // outlives the timer thread
  Timer timer("delays", ledger_);
  timer.schedule(gate.task(), 0);
  gate.waitEntered();  // the tasks below stay pending
  for (Case c : {Case{1500, 1}, Case{999, 0}, Case{0, 0}, Case{-999, 0}, Case{-5000000, 0},
                 Case{3600000000, 3600000}}) {
    std::uint64_t before = nowMillis();
    Timer::Handle handle = timer.schedule([] {}, c.delayMicros);
    std::uint64_t after = nowMillis();
    std::uint64_t deadline = ledger_->deadline(handle.id());
    EXPECT_GE(deadline, before + c.delayMillis) << c.delayMicros;
    EXPECT_LE(deadline, after + c.delayMillis) << c.delayMicros;
  }
  // Periods are whole milliseconds too, at least one for a repeating task.
  Timer::Handle rate = timer.schedule([] {}, 1000000, 100999, Timer::kFixedRate);
  Timer::Handle fast = timer.schedule([] {}, 1000000, 999, Timer::kFixedDelay);
  EXPECT_EQ(ledger_->period(rate.id()), 100);
  EXPECT_EQ(ledger_->period(fast.id()), 1);
  gate.open();
}

TEST_F(TimerTest, OneShotTasksRunOnceInDeadlineOrder) {
  Log<int> ran;  // outlives the timer thread
  Timer timer("order", ledger_);
  timer.schedule([&] { ran.add(300); }, 300000);
  timer.schedule([&] { ran.add(10); }, 10000);
  ASSERT_TRUE(waitUntil([&] { return ran.size() == 2; }));
  EXPECT_EQ(ran.items(), (std::vector<int>{10, 300}));
  ASSERT_TRUE(waitUntil([&] { return ledger_->live() == 0; }));
}

// Many tasks at random deadlines (many of them sharing a millisecond), half of
// them cancelled while the thread is held: the others run exactly once,
// earliest deadline first and, within one deadline, in scheduling order.
TEST_F(TimerTest, PendingTasksRunByDeadlineAndCancelledOnesNever) {
  Gate gate;               // outlives the timer thread
  Log<std::uint64_t> ran;  // outlives the timer thread
  Timer timer("many", ledger_);
  timer.schedule(gate.task(), 0);
  gate.waitEntered();

  std::mt19937 random(7);
  std::uniform_int_distribution<std::int64_t> delay(0, 40000);
  std::vector<Timer::Handle> handles;
  for (int i = 0; i < 300; ++i) {
    auto id = std::make_shared<std::uint64_t>(0);
    handles.push_back(timer.schedule([&ran, id] { ran.add(*id); }, delay(random)));
    *id = handles.back().id();
    timer.checkInvariants();
  }
  std::set<std::uint64_t> expected;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    std::uint64_t id = handles[i].id();
    if (i % 2 == 0) {
      handles[i].cancel();
      EXPECT_EQ(handles[i].id(), 0u);
      EXPECT_TRUE(ledger_->released(id));  // at once
      handles[i].cancel();                 // nothing more
      timer.checkInvariants();
    } else {
      expected.insert(id);
    }
  }
  gate.open();

  ASSERT_TRUE(waitUntil([&] { return ran.size() >= expected.size(); }));
  std::vector<std::uint64_t> order = ran.items();
  EXPECT_EQ(std::set<std::uint64_t>(order.begin(), order.end()), expected);
  EXPECT_EQ(order.size(), expected.size());
  for (std::size_t i = 1; i < order.size(); ++i) {
    EXPECT_LT(std::make_pair(ledger_->deadline(order[i - 1]), order[i - 1]),
              std::make_pair(ledger_->deadline(order[i]), order[i]))
        << i;
  }
  ASSERT_TRUE(waitUntil([&] { return ledger_->live() == 0; }));
  timer.checkInvariants();
}

TEST_F(TimerTest, CancelWhileDueStopsTheTask) {
  Gate gate;  // the locals outlive the timer thread
  std::atomic<bool> ran{false};
  std::atomic<bool> after{false};
  Timer timer("due", ledger_);
  timer.schedule(gate.task(), 0);
  gate.waitEntered();
  Timer::Handle due = timer.schedule([&] { ran = true; }, 0);
  ASSERT_TRUE(waitUntil([&] { return nowMillis() > ledger_->deadline(due.id()); }));
  std::uint64_t id = due.id();
  due.cancel();
  EXPECT_TRUE(ledger_->released(id));
  timer.schedule([&] { after = true; }, 0);
  gate.open();
  ASSERT_TRUE(waitUntil([&] { return after.load(); }));
  EXPECT_FALSE(ran);
}

// A first run that takes 2.5 periods. While it runs it schedules a one-shot
// marker due at once; the deadlines decide what runs before the marker: a
// fixed-rate task catches up on every period missed, a fixed-delay task runs
// once at once and then measures its next period from that run.
TEST_F(TimerTest, PeriodicTasksAfterASlowRun) {
  constexpr std::int64_t kPeriodMs = 100;
  for (int mode : {Timer::kFixedRate, Timer::kFixedDelay}) {
    SCOPED_TRACE(mode);
    auto ledger = std::make_shared<LedgerAllocator>();
    // The tasks' locals first: they outlive the timer thread even when an
    // assertion ends the scope early.
    Log<std::string> events;
    std::vector<std::uint64_t> starts;  // timer thread only, until read below
    std::uint64_t firstRunEnd = 0;
    std::uint64_t markerId = 0;
    std::atomic<int> runs{0};
    Timer timer("periodic", ledger);
    Timer::Handle periodic = timer.schedule(
        [&] {
          starts.push_back(nowMillis());
          events.add("run");
          if (runs.fetch_add(1) == 0) {
            const std::uint64_t until = starts[0] + 2 * kPeriodMs + kPeriodMs / 2;
            ASSERT_TRUE(waitUntil([&] { return nowMillis() >= until; }));
            markerId = timer.schedule([&] { events.add("marker"); }, 0).id();
            firstRunEnd = nowMillis();
            timer.checkInvariants();  // rescheduled while its run is under way
          }
        },
        0, kPeriodMs * 1000, mode);
    const std::uint64_t periodicId = periodic.id();
    ASSERT_TRUE(waitUntil([&] { return runs.load() >= 6; }));
    periodic.cancel();
    timer.checkInvariants();
    ASSERT_TRUE(waitUntil([&] { return ledger->live() == 0; }));
    timer.checkInvariants();

    std::vector<std::string> seen = events.items();
    auto marker = std::find(seen.begin(), seen.end(), "marker");
    ASSERT_NE(marker, seen.end());
    const auto runsBeforeMarker = static_cast<std::uint64_t>(marker - seen.begin());
    const std::uint64_t first = ledger->deadline(periodicId);
    const std::uint64_t markerDeadline = ledger->deadline(markerId);
    if (mode == Timer::kFixedRate) {
      // Every deadline first + k * period up to the marker's (a tie may go
      // either way) comes before it: at least runs 1, 2 and 3.
      const std::uint64_t elapsed = markerDeadline - first;
      EXPECT_GE(runsBeforeMarker, 3u);
      EXPECT_GE(runsBeforeMarker, (elapsed - 1) / kPeriodMs + 1);
      EXPECT_LE(runsBeforeMarker, elapsed / kPeriodMs + 1);
      // Never early: run k starts at or after first + k * period.
      for (std::size_t k = 0; k < starts.size(); ++k) {
        EXPECT_GE(starts[k], first + k * kPeriodMs) << k;
      }
    } else {
      EXPECT_EQ(runsBeforeMarker, 2u);
      // The run after the marker waited a full period after the slow run.
      EXPECT_GE(starts[2], firstRunEnd + kPeriodMs);
    }
  }
}

TEST_F(TimerTest, PeriodicTaskCancelledDuringItsRunIsReleasedAfterIt) {
  // The tasks' locals outlive the timer thread.
  Timer::Handle handle;
  std::mutex handleMutex;
  std::atomic<int> runs{0};
  std::atomic<bool> releasedDuringRun{true};
  std::atomic<bool> started{false};
  std::atomic<bool> later{false};
  Timer timer("selfcancel", ledger_);
  {
    std::lock_guard<std::mutex> lock(handleMutex);
    handle = timer.schedule(
        [&] {
          std::lock_guard<std::mutex> lock(handleMutex);
          ++runs;
          std::uint64_t id = handle.id();
          handle.cancel();
          timer.checkInvariants();  // out of the set, still held for its run
          releasedDuringRun = ledger_->released(id);
          started = true;
        },
        0, 1000, Timer::kFixedRate);
  }
  ASSERT_TRUE(waitUntil([&] { return started.load() && ledger_->live() == 0; }));
  EXPECT_FALSE(releasedDuringRun);
  // A later task runs, and the cancelled one has not run again.
  timer.schedule([&] { later = true; }, 5000);
  ASSERT_TRUE(waitUntil([&] { return later.load(); }));
  EXPECT_EQ(runs, 1);
  timer.checkInvariants();
}

TEST_F(TimerTest, ThrowingTasksAreLoggedAtWarnAndTheThreadGoesOn) {
  CaptureGuard capture(log4cxx::Logger::getLogger("timer"));
  // Declared before the timer: the periodic task keeps running until the
  // timer is destroyed, and must never see these locals gone.
  std::atomic<int> periodicRuns{0};
  std::atomic<bool> next{false};
  Timer timer("throwing", ledger_);
  timer.schedule(
      [&] {
        if (++periodicRuns == 1) throw std::runtime_error("periodic 50% failure");
      },
      0, 1000, Timer::kFixedDelay);
  timer.schedule([] { throw std::runtime_error("first task failed"); }, 0);
  timer.schedule([] { throw 42; }, 0);
  timer.schedule(std::function<void()>(), 0);
  timer.schedule([&] { next = true; }, 0);

  ASSERT_TRUE(waitUntil([&] { return next.load() && periodicRuns >= 2; }));
  auto records = capture.records();
  std::vector<std::string> messages;
  for (const auto& record : records) {
    EXPECT_EQ(record.level, log4cxx::Level::WARN_INT);
    EXPECT_EQ(record.message.rfind("timer.cpp:", 0), 0u) << record.message;
    messages.push_back(record.message.substr(record.message.find(' ') + 1));
  }
  std::sort(messages.begin(), messages.end());
  std::vector<std::string> expected = {"Timer task threw an exception of unknown type",
                                       std::bad_function_call().what(), "first task failed",
                                       "periodic 50% failure"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(messages, expected);
  // One-shot records are released after a failed run as well.
  ASSERT_TRUE(waitUntil([&] { return ledger_->live() == 1; }));
}

TEST_F(TimerTest, DestructionRunsNoPendingTaskAndReleasesAll) {
  std::atomic<bool> ran{false};
  {
    Timer timer("pending", ledger_);
    for (int i = 0; i < 20; ++i) timer.schedule([&] { ran = true; }, 3600000000LL + i * 1000);
    timer.schedule([&] { ran = true; }, 3600000000LL, 1000000, Timer::kFixedRate);
    EXPECT_EQ(ledger_->live(), 21);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(ledger_->live(), 0);
}

TEST_F(TimerTest, DestructionWaitsForTheRunningTask) {
  event started(event::kManualReset, false);
  std::atomic<bool> destroyed{false};
  std::atomic<bool> destroyedDuringTask{true};
  std::atomic<bool> refusedNewTasks{false};
  auto timer = std::make_unique<Timer>("busy", ledger_);
  Timer* raw = timer.get();
  raw->schedule(
      [&, raw] {
        started.set();
        // Once destruction has begun, scheduling gives empty handles.
        refusedNewTasks = waitUntil([&] { return raw->schedule([] {}, 0).id() == 0; });
        destroyedDuringTask = destroyed.load();
      },
      0);
  started.wait();
  timer.reset();
  destroyed = true;
  EXPECT_TRUE(refusedNewTasks);
  EXPECT_FALSE(destroyedDuringTask);
  EXPECT_EQ(ledger_->live(), 0);
}

TEST_F(TimerTest, CancelAfterDestructionBeganOnlyClearsTheHandle) {
  std::atomic<bool> cleared{false};
  event inTask(event::kManualReset, false);
  Timer::Handle pending;
  auto timer = std::make_unique<Timer>("late", ledger_);
  Timer* raw = timer.get();
  pending = raw->schedule([] {}, 3600000000LL);
  raw->schedule(
      [&, raw] {
        inTask.set();
        ASSERT_TRUE(waitUntil([&] { return raw->schedule([] {}, 0).id() == 0; }));
        pending.cancel();
        cleared = pending.id() == 0;
      },
      0);
  inTask.wait();
  timer.reset();
  EXPECT_TRUE(cleared);
  EXPECT_EQ(ledger_->live(), 0);
}

TEST_F(TimerTest, DestructionFromOwnTaskEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* timer = new Timer("suicide");
        timer->schedule([timer] { delete timer; }, 0);
        event never(event::kManualReset, false);
        never.wait();
      },
      "suicideTimer destroyed from one of its own tasks");
}

// The checker finds a record whose deadline was changed while it was pending
// (the set's order no longer holds) and ends the process naming the timer and
// the task.
TEST_F(TimerTest, InvariantCheckAbortsOnADamagedTaskSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Gate gate;
        Timer timer("damaged", ledger_);
        timer.schedule(gate.task(), 0);
        gate.waitEntered();
        std::vector<std::uint64_t> ids;
        for (int i = 1; i <= 5; ++i) ids.push_back(timer.schedule([] {}, i * 1000000LL).id());
        timer.checkInvariants();
        ledger_->record(ids[1])->deadline += 10000000;
        timer.checkInvariants();
      },
      "Timer damagedTimer task set broken at task [0-9]+ .*(out of due order|not found by its id)");
}

}  // namespace
