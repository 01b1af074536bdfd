#include "common/classlib/eventloop.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/counter.h"
#include "common/classlib/log4cxxlogger.h"
#include "common/classlib/logger.h"
#include "common/classlib/perfstats.h"
#include "common/classlib/singleton.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/loop_thread.h"
#include "common/classlib/testing/test_instance.h"
#include "common/classlib/thread.h"
#include "common/classlib/waitable.h"
#include "testsupport/temp_dir.h"

namespace {

namespace pt = boost::posix_time;
using kelda::EventLoop;
using kelda::FunctionTimer;
using kelda::ManualClock;
using testsupport::waitUntil;

// The value of the loop counter "<prefix><suffix>".
std::uint64_t counterValue(const std::string& prefix, const std::string& suffix) {
  auto counter = Counter::find(prefix + suffix);
  if (!counter) throw std::runtime_error("no counter " + prefix + suffix);
  return counter->get();
}

template <typename Exception, typename Call>
std::string messageOf(Call&& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.what();
  }
  return "(no exception)";
}

class EventLoopTest : public ::testing::Test {
 protected:
  // In the constructor, so that fixtures deriving from this one may make
  // loops among their members.
  EventLoopTest() { TestInstance::get(); }

  SingletonMgr manager_;
};

TEST_F(EventLoopTest, NamesAndCountersFollowTheGivenName) {
  {
    EventLoop loop("msgprot", 10, 11);
    EXPECT_EQ(loop.name(), "msgprotEvtLoop");
    const char* suffixes[] = {
        "-el-timer-abandoned-count", "-el-timer-expired-count",  "-el-timer-running-count",
        "-el-timer-running-hwm",     "-el-timer-started-count",  "-el-timer-stopped-count",
        "-el-work-abandoned-count",  "-el-work-completed-count", "-el-work-pending-count",
        "-el-work-pending-hwm",      "-el-work-submitted-count",
    };
    for (const char* suffix : suffixes) {
      EXPECT_TRUE(Counter::find(std::string("msgprot") + suffix)) << suffix;
    }
    EXPECT_EQ(EventLoop("LWRaruSvc", 20, 60).name(), "LWRaruSvEvtLoop");
  }

  // Loops made in order while all of them are alive; the last one's counters
  // carry the prefix. Between cases every loop is gone, so numbering starts
  // afresh.
  struct Case {
    std::vector<std::string> names;
    std::string lastPrefix;
  };
  const Case cases[] = {
      {{"RaruSvc", "RaruSvc"}, "rarusvc2"},
      {{"RaruSvc", "RaruSvc", "RaruSvc"}, "rarusvc3"},
      {{"RaruSvc"}, "rarusvc"},
      {{"Raru_Svc", "raru-svc"}, "raru-svc2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastPrefix);
    std::vector<std::unique_ptr<EventLoop>> loops;
    for (const std::string& name : c.names) {
      loops.push_back(std::make_unique<EventLoop>(name, 20, 60));
    }
    loops.back()->post([] {});
    EXPECT_EQ(counterValue(c.lastPrefix, "-el-work-submitted-count"), 1u);
  }
}

TEST_F(EventLoopTest, QuotasAreChecked) {
  struct Case {
    std::uint64_t quota;
    std::uint64_t limit;
    const char* error;
  };
  const Case cases[] = {
      {0, 5, "eventQuota"}, {20, 20, "eventQuotaLimit"}, {20, 19, "eventQuotaLimit"}};
  EventLoop keep("keep", 1, 2);  // keeps the prefix registry alive
  for (const Case& c : cases) {
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { EventLoop("q", c.quota, c.limit); }), c.error);
  }
  // Each refused loop had taken its prefix already.
  EventLoop accepted("q", 1, 2);
  accepted.post([] {});
  EXPECT_EQ(counterValue("q4", "-el-work-submitted-count"), 1u);
}

TEST_F(EventLoopTest, WorkRunsOnTheLoopThreadInPostingOrder) {
  EventLoop loop("order", 20, 60);
  std::vector<std::pair<int, int>> ran;  // (poster, sequence); loop thread only
  boost::thread::id loopThread;
  std::string threadName;
  // Posted before the loop runs: waits, then runs first.
  for (int i = 0; i < 3; ++i) loop.post([&ran, i] { ran.emplace_back(-1, i); });
  {
    LoopThread thread(loop);
    loop.post([&] {
      loopThread = boost::this_thread::get_id();
      char name[16] = {};
      getCurrentThreadName(name, sizeof name - 1);
      threadName = name;
    });
    constexpr int kPosters = 4;
    constexpr int kEach = 2000;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&loop, &ran, p] {
        for (int i = 0; i < kEach; ++i) loop.post([&ran, p, i] { ran.emplace_back(p, i); });
      });
    }
    for (auto& poster : posters) poster.join();
    kelda::Waitable flush([] {});
    flush.postTo(loop);
    flush.wait();
    EXPECT_EQ(loopThread, thread.id());
  }
  EXPECT_EQ(threadName, "orderEvtLoop");
  ASSERT_EQ(ran.size(), 3u + 4 * 2000);
  std::vector<int> next(5, 0);  // per poster, -1 at index 4
  for (std::size_t k = 0; k < ran.size(); ++k) {
    auto [poster, sequence] = ran[k];
    if (k < 3) {
      EXPECT_EQ(poster, -1);
    }
    int& expected = next[poster < 0 ? 4 : poster];
    EXPECT_EQ(sequence, expected++);
  }
  // Also the thread start's ready item, the thread-id item, the flush and the
  // stop request.
  EXPECT_EQ(counterValue("order", "-el-work-completed-count"), 3u + 4 * 2000 + 4);
}

// Posters that each wait for their item to run before posting the next keep
// the loop going to sleep between items, so nearly every post meets a
// sleeping loop, often two at once: none may be left unrun (a lost wake-up
// leaves its poster waiting until the deadline, as the loop has no timer to
// wake it).
TEST_F(EventLoopTest, EveryPostWakesALoopThatWentToSleep) {
  EventLoop loop("wake", 20, 60);
  LoopThread thread(loop);
  constexpr int kPosters = 4;
  constexpr int kRounds = 1000;
  std::vector<std::atomic<int>> ran(kPosters);
  std::vector<int> rounds(kPosters, 0);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&loop, &ran, &rounds, p] {
      for (int i = 0; i < kRounds; ++i) {
        loop.post([&ran, p] { ran[static_cast<std::size_t>(p)].fetch_add(1); });
        if (!waitUntil([&] { return ran[static_cast<std::size_t>(p)].load() == i + 1; })) return;
        rounds[static_cast<std::size_t>(p)] = i + 1;
      }
    });
  }
  for (auto& poster : posters) poster.join();
  for (int p = 0; p < kPosters; ++p) EXPECT_EQ(rounds[static_cast<std::size_t>(p)], kRounds) << p;
}

// Records the bound and the items of every batch run() hands over.
class BatchRecorder : public EventLoop {
 public:
  using EventLoop::EventLoop;
  void processEvents(std::uint64_t n) override {
    const int before = ran;
    EventLoop::processEvents(n);
    batches.emplace_back(n, ran - before);
  }
  int ran = 0;
  std::vector<std::pair<std::uint64_t, int>> batches;
};

TEST_F(EventLoopTest, BatchSizeFollowsTheBacklogWithinTheQuotas) {
  struct Case {
    std::uint64_t quota;
    std::uint64_t limit;
    int queued;
    std::uint64_t expectedBound;
    int expectedItems;
  };
  const Case cases[] = {
      {20, 60, 300, 61, 60}, {20, 60, 183, 61, 60}, {20, 60, 182, 60, 59}, {20, 60, 100, 33, 32},
      {20, 60, 10, 21, 10},  {10, 11, 36, 12, 11},  {10, 11, 35, 11, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queued);
    BatchRecorder loop("batch", c.quota, c.limit);
    for (int i = 0; i < c.queued - 1; ++i) loop.post([&loop] { ++loop.ran; });
    loop.post([&loop] {
      ++loop.ran;
      loop.stop();
    });
    loop.run();  // on this thread; the last item ends it
    ASSERT_FALSE(loop.batches.empty());
    EXPECT_EQ(loop.batches[0].first, c.expectedBound);
    EXPECT_EQ(loop.batches[0].second, c.expectedItems);
    EXPECT_EQ(loop.ran, c.queued);
  }
}

TEST_F(EventLoopTest, ProcessEventsRunsAtMostNMinusOneItems) {
  EventLoop loop("process", 1, 2);
  std::vector<int> ran;
  std::vector<int> after;
  loop.post([&] {
    loop.processEvents(1);
    after.push_back(static_cast<int>(ran.size()));
    loop.processEvents(3);
    after.push_back(static_cast<int>(ran.size()));
    loop.processEvents(0);
    after.push_back(static_cast<int>(ran.size()));
    loop.stop();
  });
  for (int i = 0; i < 6; ++i) loop.post([&ran, i] { ran.push_back(i); });
  loop.run();
  EXPECT_EQ(after, (std::vector<int>{0, 2, 6}));
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(EventLoopTest, StopFromItsOwnThreadDropsQueuedWork) {
  EventLoop loop("selfstop", 1, 2);
  std::vector<int> ran;
  loop.post([&] {
    ran.push_back(1);
    loop.stop();
    EXPECT_FALSE(loop.isRunning());
    loop.post([&] { ran.push_back(99); });  // behind the stop: never runs
  });
  loop.post([&] { ran.push_back(2); });
  loop.post([&] { ran.push_back(3); });
  loop.run();
  EXPECT_EQ(ran, (std::vector<int>{1}));
  EXPECT_EQ(counterValue("selfstop", "-el-work-abandoned-count"), 2u);
  EXPECT_EQ(counterValue("selfstop", "-el-work-submitted-count"), 5u);  // 4 posts + the stop
  EXPECT_EQ(EventLoop::current(), nullptr);

  // A stopped loop runs again, and what was dropped stays dropped.
  loop.post([&] {
    ran.push_back(4);
    loop.stop();
  });
  loop.run();
  EXPECT_EQ(ran, (std::vector<int>{1, 4}));
}

// Work posted to a stopped loop waits for its next run; an owner that stops
// for good drops it, and with it what it holds.
TEST_F(EventLoopTest, DroppingTheWorkOfAStoppedLoop) {
  EventLoop loop("dropping", 1, 2);
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  int ran = 0;
  loop.post([held, &ran] { ran += *held; });
  held.reset();
  kelda::Waitable waiting([&ran] { ++ran; });
  loop.post(waiting.workItem(loop));
  EXPECT_EQ(loop.dropQueuedWork(), 2u);
  EXPECT_TRUE(watch.expired());
  EXPECT_THROW(waiting.wait(), kelda::EventLoopStopped);
  EXPECT_EQ(counterValue("dropping", "-el-work-abandoned-count"), 2u);
  EXPECT_EQ(counterValue("dropping", "-el-work-pending-count"), 0u);
  EXPECT_EQ(loop.dropQueuedWork(), 0u);
  // The next run finds nothing of it.
  loop.post([&loop] { loop.stop(); });
  loop.run();
  EXPECT_EQ(ran, 0);

  // A running loop keeps its work.
  LoopThread thread(loop);
  EXPECT_EQ(loop.dropQueuedWork(), 0u);
  kelda::Waitable call([&ran] { ++ran; });
  call.postTo(loop);
  call.wait();
  EXPECT_EQ(ran, 1);
}

TEST_F(EventLoopTest, StopFromAnotherThreadWaitsForTheLoop) {
  EventLoop loop("foreign", 1, 2);
  event inBlocker(event::kManualReset, false);
  event gate(event::kManualReset, false);
  std::atomic<int> late{0};
  LoopThread thread(loop);
  loop.post([&] {
    inBlocker.set();
    gate.wait();
  });
  inBlocker.wait();
  for (int i = 0; i < 5; ++i) loop.post([&] { ++late; });

  std::atomic<bool> stopReturned{false};
  std::thread stopper([&] {
    loop.stop();
    stopReturned = true;
  });
  ASSERT_TRUE(waitUntil([] { return counterValue("foreign", "-el-work-abandoned-count") == 5; }));
  EXPECT_FALSE(loop.isRunning());
  // The stop cannot have ended: the loop is still inside the blocking item.
  EXPECT_FALSE(stopReturned);
  gate.set();
  stopper.join();
  EXPECT_TRUE(stopReturned);
  thread.stopAndJoin();
  EXPECT_EQ(late, 0);

  // On a stopped loop a foreign stop returns at once and changes nothing.
  loop.stop();
  EXPECT_EQ(counterValue("foreign", "-el-work-abandoned-count"), 5u);
}

// The loop takes everything queued in one turn of the queue lock; a stop from
// another thread still discards all of it at once, and a caller waiting for
// one of those items learns it while the loop is still inside the item that
// blocks it.
TEST_F(EventLoopTest, ForeignStopDiscardsWorkTheLoopHasTakenButNotRun) {
  EventLoop loop("taken", 20, 60);
  event inBlocker(event::kManualReset, false);
  event gate(event::kManualReset, false);
  std::atomic<int> late{0};
  kelda::Waitable call([&] { ++late; });
  // Queued before the loop runs, so that the first turn takes all of it.
  loop.post([&] {
    inBlocker.set();
    gate.wait();
  });
  for (int i = 0; i < 5; ++i) loop.post([&] { ++late; });
  loop.post(call.workItem(loop));
  boost::thread runner([&] { loop.run(); });
  inBlocker.wait();

  std::thread stopper([&] { loop.stop(); });
  const bool discardedAtOnce =
      waitUntil([] { return counterValue("taken", "-el-work-abandoned-count") == 6; });
  bool callDropped = false;
  if (discardedAtOnce) {
    try {
      call.wait();
    } catch (const kelda::EventLoopStopped&) {
      callDropped = true;
    }
  }
  gate.set();
  stopper.join();
  runner.join();
  EXPECT_TRUE(discardedAtOnce);
  EXPECT_TRUE(callDropped);
  EXPECT_EQ(late, 0);
  EXPECT_EQ(counterValue("taken", "-el-work-pending-count"), 0u);
}

TEST_F(EventLoopTest, ForeignStopReplacedByTheLoopsOwnStopStillReturns) {
  EventLoop loop("replaced", 1, 2);
  event inBlocker(event::kManualReset, false);
  event gate(event::kManualReset, false);
  LoopThread thread(loop);
  loop.post([&] {
    inBlocker.set();
    gate.wait();
    loop.stop();  // drops the foreign stop request queued meanwhile
  });
  inBlocker.wait();
  std::thread stopper([&] { loop.stop(); });
  // The ready item of the thread start, the blocker, the foreign stop request.
  ASSERT_TRUE(waitUntil([] { return counterValue("replaced", "-el-work-submitted-count") == 3; }));
  gate.set();
  stopper.join();  // would wait for ever if the dropped request never signalled
  thread.stopAndJoin();
  EXPECT_EQ(counterValue("replaced", "-el-work-abandoned-count"), 1u);
}

TEST_F(EventLoopTest, TimersBelongToTheLoopThread) {
  EventLoop loop("timers", 1, 2);
  LoopThread thread(loop);
  auto timer = FunctionTimer::create([] {}, pt::hours(1));

  EXPECT_EQ(messageOf<std::logic_error>([&] { loop.startTimer(timer); }),
            "attempted to start a timer from the wrong thread");
  EXPECT_EQ(messageOf<std::logic_error>([&] { loop.stopTimer(timer); }),
            "attempted to stop a timer from the wrong thread");
  EXPECT_EQ(counterValue("timers", "-el-timer-started-count"), 0u);

  // The waiting forms hand the operation to the loop and bring its failure back.
  loop.startTimer(timer, true);
  EXPECT_EQ(counterValue("timers", "-el-timer-running-count"), 1u);
  EXPECT_EQ(messageOf<std::logic_error>([&] { loop.startTimer(timer, true); }), "timer is running");
  loop.stopTimer(timer, true);
  EXPECT_EQ(counterValue("timers", "-el-timer-stopped-count"), 1u);

  // Without waiting: queued behind each other, so a waiting call flushes them.
  loop.startTimer(timer, false);
  loop.stopTimer(timer, false);
  loop.stopTimer(timer, true);  // not queued any more: nothing happens
  EXPECT_EQ(counterValue("timers", "-el-timer-stopped-count"), 2u);

  // A zero-duration timer started from a work item fires in the next pass.
  event fired(event::kManualReset, false);
  std::shared_ptr<FunctionTimer> started;
  loop.post([&] { started = kelda::startFunctionTimer([&] { fired.set(); }, pt::seconds(0)); });
  fired.wait();
  EXPECT_TRUE(waitUntil([] { return counterValue("timers", "-el-timer-expired-count") == 1; }));
}

TEST_F(EventLoopTest, CurrentLoopHelpersNeedALoop) {
  auto timer = FunctionTimer::create([] {});
  EXPECT_THROW(kelda::postOnCurrentLoop([] {}), std::logic_error);
  EXPECT_THROW(kelda::startTimerOnCurrentLoop(timer), std::logic_error);
  EXPECT_THROW(kelda::stopTimerOnCurrentLoop(timer), std::logic_error);
  EXPECT_THROW(kelda::startFunctionTimer([] {}, pt::seconds(1)), std::logic_error);
  EXPECT_THROW(kelda::StartTimerTask{timer}(), std::logic_error);

  EventLoop loop("helpers", 1, 2);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { loop.post(EventLoop::WorkItem()); }),
            "work item");
}

TEST_F(EventLoopTest, TimersLeftAtTheEndOfARunAreAbandoned) {
  EventLoop loop("leftover", 1, 2);
  auto a = FunctionTimer::create([] {}, pt::hours(1));
  auto b = FunctionTimer::create([] {}, pt::hours(2));
  loop.post([&] {
    kelda::startTimerOnCurrentLoop(a);
    kelda::startTimerOnCurrentLoop(b);
    loop.stop();
  });
  loop.run();
  EXPECT_FALSE(a->isRunning());
  EXPECT_FALSE(b->isRunning());
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(counterValue("leftover", "-el-timer-abandoned-count"), 2u);
  EXPECT_EQ(counterValue("leftover", "-el-timer-running-count"), 0u);
  EXPECT_EQ(counterValue("leftover", "-el-timer-running-hwm"), 2u);
}

TEST_F(EventLoopTest, ExceptionLeavesRunAndTheLoopCanRunAgain) {
  EventLoop loop("throwing", 1, 2);
  auto timer = FunctionTimer::create([] {}, pt::hours(1));
  loop.post([&] {
    loop.startTimer(timer);
    throw std::runtime_error("disk on fire");
  });
  loop.post([] {});
  EXPECT_EQ(messageOf<std::runtime_error>([&] { loop.run(); }), "disk on fire");
  EXPECT_FALSE(loop.isRunning());
  EXPECT_EQ(EventLoop::current(), nullptr);
  EXPECT_FALSE(timer->isRunning());
  loop.stop();  // nothing to stop: returns at once

  bool ran = false;
  loop.post([&] {
    ran = true;
    loop.stop();
  });
  loop.run();
  EXPECT_TRUE(ran);
}

TEST_F(EventLoopTest, DescribesItself) {
  EventLoop loop("msgprot", 10, 11);
  const std::string fresh = "Event loop msgprotEvtLoop of 1 running=0 depth=0";
  EXPECT_EQ(loop.toString().substr(0, fresh.size()), fresh);
  loop.post([] {});
  loop.post([] {});
  EXPECT_NE(loop.toString().find(" depth=2"), std::string::npos);

  const std::string text = loop.toString();
  const std::string bounds =
      "Bin Boundaries,0.000500,0.001000,0.002000,0.004000,0.008000,0.016000,0.032000,0.064000,"
      "0.128000,0.256000,0.512000,1.024000,2.048000,4.096000,8.192000\n";
  const std::string noSamples = ",0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0}\n";
  EXPECT_EQ(text, "Event loop msgprotEvtLoop of 1 running=0 depth=2\n{" + bounds +
                      "msgprotEvtLoop.event" + noSamples + "{" + bounds + "msgprotEvtLoop.burst" +
                      noSamples);

  EventLoop other("other", 1, 2);
  LoopThread thread(other);
  EXPECT_NE(other.toString().find("Event loop otherEvtLoop of 2 running=1"), std::string::npos);
  const std::string all = EventLoop::dumpAll();
  EXPECT_NE(all.find("Event loop msgprotEvtLoop of 2"), std::string::npos);
  EXPECT_NE(all.find("Event loop otherEvtLoop of 2"), std::string::npos);
}

TEST_F(EventLoopTest, LogsItsCreationAndDumpsItselfEveryThousandItems) {
  auto logger = getLogger("/src/common/classlib/eventloop.cpp");
  ASSERT_EQ(logger->name(), "common.classlib.eventloop");
  auto& log4cxxLogger = dynamic_cast<Log4CxxLogger&>(*logger);
  log4cxxLogger.setLevel(LogLevel::debug);
  CaptureGuard capture(log4cxxLogger.log4cxxLogger());
  {
    EventLoop loop("dumper", 1, 2);
    for (int i = 0; i < 2500; ++i) loop.post([] {});
    loop.post([&loop] { loop.stop(); });
    loop.run();  // 2502 items with the stop request: two dumps
  }
  log4cxxLogger.setLevel(LogLevel::info);

  int created = 0;
  int dumps = 0;
  for (const auto& record : capture.records()) {
    if (record.message.find(" Created eventloop dumperEvtLoop (#1) quota=1 limit=2") !=
        std::string::npos) {
      EXPECT_EQ(record.level, log4cxx::Level::INFO_INT);
      ++created;
    }
    if (record.message.find(" Event loop dumperEvtLoop of 1 running=1") != std::string::npos) {
      EXPECT_EQ(record.level, log4cxx::Level::DEBUG_INT);
      ++dumps;
    }
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(dumps, 2);
}

TEST_F(EventLoopTest, ProfilingSamplesItemsAndBatchesOnlyWhileSwitchedOn) {
  kelda::PerfStats& stats = kelda::PerfStats::instance();
  EventLoop loop("profiled", 1, 2);
  auto* eventPoint = stats.findOrCreate("profiledEvtLoop.event", kelda::PerfStats::kHistogram);
  auto* burstPoint = stats.findOrCreate("profiledEvtLoop.burst", kelda::PerfStats::kHistogram);
  auto runThreeItems = [&] {
    for (int i = 0; i < 3; ++i) loop.post([] {});
    loop.post([&] { loop.stop(); });
    loop.run();
  };
  // The table outlives the loop: count what this test adds.
  const std::int64_t events = eventPoint->sampleCount();
  const std::int64_t bursts = burstPoint->sampleCount();
  runThreeItems();
  EXPECT_EQ(eventPoint->sampleCount(), events);
  EXPECT_EQ(burstPoint->sampleCount(), bursts);

  stats.start(false);
  runThreeItems();
  stats.stop();
  // With the stop item and the stop request.
  EXPECT_EQ(eventPoint->sampleCount(), events + 5);
  EXPECT_GE(burstPoint->sampleCount(), bursts + 1);
}

TEST(EventLoopDeathTest, ExceptionOnALoopThreadEndsTheProcessWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SingletonMgr manager;
        TestInstance::get();
        EventLoop loop("crashy", 1, 2);
        boost::thread thread;
        kelda::startEventLoopThread(loop, thread);
        loop.post([] { throw std::runtime_error("disk on fire"); });
        thread.join();
      },
      "eventloop.cpp:[0-9]+:.*: exception escaped event loop crashyEvtLoop: disk on fire");
}

// --- Stepping on the test's own thread, with a clock the test moves ---------

class SteppedLoopTest : public EventLoopTest {
 protected:
  ManualClock clock_{1000000};
  EventLoop loop_{"stepped", 20, 60, clock_};
};

TEST_F(SteppedLoopTest, AStepRunsWhatWasQueuedWithTheLoopCurrent) {
  std::vector<std::string> ran;
  loop_.post([&] {
    ran.push_back("first");
    EXPECT_EQ(EventLoop::current(), &loop_);
    EXPECT_TRUE(loop_.isRunning());
    loop_.post([&] { ran.push_back("posted by the step"); });
  });
  EXPECT_EQ(loop_.runOnce(), 0u);  // the item posted by the step is waiting
  EXPECT_EQ(ran, (std::vector<std::string>{"first"}));
  EXPECT_EQ(EventLoop::current(), nullptr);
  EXPECT_FALSE(loop_.isRunning());

  EXPECT_EQ(loop_.runOnce(), kelda::TimerQueue::kIdleTimeoutMicros);
  EXPECT_EQ(ran.size(), 2u);

  // A step is refused while a thread runs the loop.
  LoopThread thread(loop_);
  EXPECT_EQ(messageOf<std::logic_error>([&] { loop_.runOnce(); }), "not in stopped state");
}

// The items of PostNextOrder: one that posts and hands on with postNext, and
// one queued behind it.
void queuePostNextOrder(EventLoop& loop, std::vector<std::string>& ran) {
  loop.post([&] {
    ran.push_back("first");
    loop.post([&] { ran.push_back("posted"); });
    loop.postNext([&] {
      ran.push_back("next 1");
      loop.postNext([&] { ran.push_back("next of next 1"); });
    });
    loop.postNext([&] { ran.push_back("next 2"); });
  });
  loop.post([&] { ran.push_back("queued before"); });
}

TEST_F(SteppedLoopTest, RunHandsAPostNextItemOnRightAfterTheItemThatQueuedIt) {
  std::vector<std::string> ran;
  queuePostNextOrder(loop_, ran);
  // The stop goes behind "posted" too.
  loop_.post([&] { loop_.post([&] { loop_.stop(); }); });
  // Posted before the run: one batch, in a fixed order. Items queued by
  // postNext finish the work of the item before them, ahead of the queue.
  loop_.run();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "next 1", "next 2", "next of next 1",
                                           "queued before", "posted"}));
}

TEST_F(SteppedLoopTest, AStepRunsWhatWasQueuedWithThePostNextItemsOfEachAsRunDoes) {
  std::vector<std::string> ran;
  queuePostNextOrder(loop_, ran);
  // Items queued by postNext finish the step's work without counting
  // against it: what was queued before still runs in this step, and what
  // was posted waits.
  EXPECT_EQ(loop_.runOnce(), 0u);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "next 1", "next 2", "next of next 1",
                                           "queued before"}));
  EXPECT_EQ(loop_.runOnce(), kelda::TimerQueue::kIdleTimeoutMicros);
  EXPECT_EQ(ran.back(), "posted");
  EXPECT_EQ(counterValue("stepped", "-el-work-submitted-count"), 6u);
  EXPECT_EQ(counterValue("stepped", "-el-work-completed-count"), 6u);
  EXPECT_EQ(counterValue("stepped", "-el-work-pending-count"), 0u);
}

TEST_F(SteppedLoopTest, ATimersPostNextItemIsCountedOnceInTheStepOfItsPass) {
  std::vector<std::string> ran;
  auto timer = FunctionTimer::create(
      [&] {
        loop_.postNext([&] {
          ran.push_back("after the timer");
          loop_.post([&] { ran.push_back("posted by it"); });
          loop_.postNext([&] { ran.push_back("next of it"); });
        });
      },
      pt::milliseconds(5));
  loop_.post([&] { loop_.startTimer(timer); });
  loop_.runUntilIdle();
  loop_.post([&] { ran.push_back("queued"); });
  clock_.advance(pt::milliseconds(5));
  // The item the timer pass queued is carried into the step's work and
  // counted there once: nothing posted during the step runs in it.
  EXPECT_EQ(loop_.runOnce(), 0u);
  EXPECT_EQ(ran, (std::vector<std::string>{"after the timer", "next of it", "queued"}));
  loop_.runOnce();
  EXPECT_EQ(ran.back(), "posted by it");
}

// The hand-over of the last item that a batch of run() or a step may run
// still finishes that item's work: the timer pass after it waits. A timer
// that the item starts due at once shows which came first.
TEST_F(SteppedLoopTest, TheLastItemsHandOverRunsBeforeTheNextTimerPass) {
  struct Case {
    const char* name;
    bool step;   // stepped with runOnce(), else run() on this thread
    int before;  // items queued ahead of the one that hands over
  };
  // run() with a quota of 1 takes one item per batch.
  const Case cases[] = {
      {"the only item of a step", true, 0},
      {"the last of three items of a step", true, 2},
      {"a batch of run()", false, 0},
      {"the last of three batches of run()", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock{1000000};
    EventLoop loop("handover", 1, 2, clock);
    std::vector<std::string> ran;
    auto timer = FunctionTimer::create(
        [&] {
          ran.push_back("timer");
          loop.stop();
        },
        pt::milliseconds(0));
    for (int i = 0; i < c.before; ++i) loop.post([&] { ran.push_back("queued"); });
    loop.post([&] {
      ran.push_back("item");
      loop.startTimer(timer);
      loop.postNext([&] {
        ran.push_back("hand-over");
        loop.postNext([&] { ran.push_back("hand-over of the hand-over"); });
      });
    });
    if (c.step) {
      EXPECT_EQ(loop.runOnce(), 0u);  // the timer is due
      EXPECT_EQ(ran.back(), "hand-over of the hand-over");
      loop.runUntilIdle();
    } else {
      loop.run();
    }
    std::vector<std::string> expected(static_cast<std::size_t>(c.before), "queued");
    for (const char* event : {"item", "hand-over", "hand-over of the hand-over", "timer"})
      expected.push_back(event);
    EXPECT_EQ(ran, expected);
  }
}

// A stop on the loop's own thread drops the queued work, but destroys it
// only once the item or timer callback that stopped the loop has returned:
// a dropped item may hold the last reference to an object still in use
// below the stop (work posted only to release something after the current
// item), and a simulated crash stops the loop from deep inside a handler.
TEST_F(SteppedLoopTest, WorkDroppedByAStopOnTheLoopsThreadGoesOnceTheStoppingCallReturned) {
  struct Case {
    const char* name;
    bool inTimer;  // the stop is asked in a timer callback, else in a work item
    bool step;     // stepped with runOnce(), else run() on this thread
  };
  const Case cases[] = {
      {"a work item of a step", false, true},
      {"a timer callback of a step", true, true},
      {"a work item of run()", false, false},
      {"a timer callback of run()", true, false},
  };
  // Tells `events` when the last copy of the item that holds it goes.
  struct NoteWhenDestroyed {
    explicit NoteWhenDestroyed(std::vector<std::string>& e) : events(&e) {}
    ~NoteWhenDestroyed() { events->push_back("dropped item destroyed"); }
    NoteWhenDestroyed(const NoteWhenDestroyed&) = delete;
    NoteWhenDestroyed& operator=(const NoteWhenDestroyed&) = delete;
    std::vector<std::string>* events;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock{1000000};
    EventLoop loop("stopkeeps", 20, 60, clock);
    std::vector<std::string> events;
    const auto stopping = [&] {
      // The one reference left to what the dropped item holds.
      auto held = std::make_shared<NoteWhenDestroyed>(events);
      loop.post([held] { held->events->push_back("dropped item ran"); });
      held.reset();
      loop.stop();
      events.push_back("the stopping call ends");
    };
    auto timer = FunctionTimer::create(stopping, pt::milliseconds(5));
    if (c.inTimer) {
      loop.post([&] { loop.startTimer(timer); });
      loop.runUntilIdle();
      clock.advance(pt::milliseconds(5));
    } else {
      loop.post(stopping);
    }
    if (c.step)
      EXPECT_EQ(loop.runOnce(), kelda::TimerQueue::kIdleTimeoutMicros);
    else
      loop.run();
    EXPECT_EQ(events,
              (std::vector<std::string>{"the stopping call ends", "dropped item destroyed"}));
  }
}

TEST_F(SteppedLoopTest, PostNextIsTheLoopThreadsAndAStopDropsIt) {
  EXPECT_EQ(messageOf<std::logic_error>([&] { loop_.postNext([] {}); }),
            "postNext from the wrong thread");
  bool late = false;
  loop_.post([&] {
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { loop_.postNext(nullptr); }), "work item");
    loop_.postNext([&] { late = true; });
    loop_.stop();
    loop_.postNext([&] { late = true; });  // behind the stop
  });
  loop_.runOnce();
  EXPECT_FALSE(late);
  // The one after the stop is dropped uncounted, as a post behind a stop is.
  EXPECT_EQ(counterValue("stepped", "-el-work-abandoned-count"), 1u);

  // The dropped item leaves no place behind: the next run's postNext goes
  // first again.
  std::vector<int> ran;
  loop_.post([&] { loop_.postNext([&] { ran.push_back(1); }); });
  loop_.post([&] { ran.push_back(2); });
  loop_.runUntilIdle();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST_F(SteppedLoopTest, CountersFollowTimersAndWork) {
  auto a = FunctionTimer::create([] {}, pt::milliseconds(10));
  auto b = FunctionTimer::create([] {}, pt::milliseconds(20));
  auto c = FunctionTimer::create([] {}, pt::milliseconds(30));
  loop_.post([&] {
    loop_.startTimer(a);
    loop_.startTimer(b);
    loop_.startTimer(c);
    loop_.stopTimer(c);
    loop_.stopTimer(c);  // not queued any more
  });
  EXPECT_EQ(loop_.runUntilIdle(), 10000u);

  struct Expected {
    const char* suffix;
    std::uint64_t value;
  };
  const Expected afterStart[] = {
      {"-el-timer-started-count", 3},  {"-el-timer-running-count", 2},
      {"-el-timer-running-hwm", 3},    {"-el-timer-stopped-count", 1},
      {"-el-timer-expired-count", 0},  {"-el-work-submitted-count", 1},
      {"-el-work-completed-count", 1}, {"-el-work-pending-count", 0},
      {"-el-work-pending-hwm", 1},
  };
  for (const Expected& e : afterStart) {
    EXPECT_EQ(counterValue("stepped", e.suffix), e.value) << e.suffix;
  }

  clock_.advance(pt::milliseconds(20));
  EXPECT_EQ(loop_.runUntilIdle(), kelda::TimerQueue::kIdleTimeoutMicros);
  EXPECT_EQ(counterValue("stepped", "-el-timer-expired-count"), 2u);
  EXPECT_EQ(counterValue("stepped", "-el-timer-running-count"), 0u);
}

TEST_F(SteppedLoopTest, AStopDuringAStepEndsTheRun) {
  auto timer = FunctionTimer::create([] {}, pt::hours(1));
  bool late = false;
  loop_.post([&] {
    loop_.startTimer(timer);
    loop_.stop();
  });
  loop_.post([&] { late = true; });
  EXPECT_EQ(loop_.runOnce(), kelda::TimerQueue::kIdleTimeoutMicros);
  EXPECT_FALSE(late);
  EXPECT_FALSE(timer->isRunning());
  EXPECT_EQ(counterValue("stepped", "-el-timer-abandoned-count"), 1u);
  EXPECT_EQ(counterValue("stepped", "-el-work-abandoned-count"), 1u);
}

TEST_F(SteppedLoopTest, AnHourOfVirtualTime) {
  int fast = 0;
  int slow = 0;
  int once = 0;
  int work = 0;
  std::uint64_t lastFastAt = 0;
  auto fastTimer = FunctionTimer::create(nullptr, pt::milliseconds(100));
  auto slowTimer = FunctionTimer::create(nullptr, pt::seconds(1));
  auto oneShot = FunctionTimer::create([&] { ++once; }, pt::minutes(10));
  fastTimer->setFunction([&] {
    ++fast;
    lastFastAt = clock_.nowMicros();
    loop_.startTimer(fastTimer);
  });
  slowTimer->setFunction([&] {
    ++slow;
    loop_.post([&] { ++work; });
    loop_.startTimer(slowTimer);
  });
  loop_.post([&] {
    loop_.startTimer(fastTimer);
    loop_.startTimer(slowTimer);
    loop_.startTimer(oneShot);
  });

  const std::uint64_t start = clock_.nowMicros();
  const std::uint64_t end = start + 3600ULL * 1000000;
  for (;;) {
    const std::uint64_t wait = loop_.runUntilIdle();
    if (clock_.nowMicros() + wait > end) break;
    clock_.advanceMicros(wait);
  }

  EXPECT_EQ(fast, 36000);
  EXPECT_EQ(slow, 3600);
  EXPECT_EQ(work, 3600);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(lastFastAt, end);
  EXPECT_EQ(counterValue("stepped", "-el-timer-expired-count"), 36000u + 3600 + 1);
  EXPECT_EQ(counterValue("stepped", "-el-timer-running-count"), 2u);
}

}  // namespace
