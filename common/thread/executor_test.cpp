/*
 * Drives the worker pool through its public calls: submission before, during and after a run, the
 * queue bound, the order of tasks, throwing tasks, stopping and destruction. Gate and events hold
 * a worker inside a task, so that a test knows which tasks are running and which are waiting.
 * Tasks mostly capture test locals by reference. A local declared before the Executor outlives its
 * workers, because the destructor joins them first; where the executor is the older object,
 * StopOnExit does the joining.
 */
#include "common/thread/executor.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "common/classlib/logger.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"
#include "common/classlib/thread.h"
#include "platform/thread_name.h"
#include "testsupport/sync_log.h"
#include "testsupport/temp_dir.h"

namespace kelda {
namespace {

using testsupport::waitUntil;

// Holds a worker inside a task until opened.
class Gate {
 public:
  // The task keeps a pointer to this Gate, so the Gate has to outlive it. The count rises before
  // the wait, so an entered task has already left the executor's queue and occupies a worker.
  Executor::Task task() {
    return [this] {
      ++entered_;
      open_.wait();
    };
  }
  // The count never goes down, so tasks that have already passed the gate are included.
  bool waitEntered(int count = 1) {
    return waitUntil([&] { return entered_ >= count; });
  }
  void open() { open_.set(); }

 private:
  std::atomic<int> entered_{0};
  // Manual reset: one open() lets through the tasks held now and those that arrive later.
  event open_{event::kManualReset, false};
};

template <typename T>
using Log = testsupport::SyncLog<T>;

// Linux lists one entry per thread here. The count covers the whole process, the test's own thread
// included, so only a comparison of two counts says something about an executor.
std::size_t threadsOfThisProcess() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Stops an executor that lives longer than the locals its tasks use, before
// those locals go, however the scope ends.
class StopOnExit {
 public:
  explicit StopOnExit(Executor& executor) : executor_(executor) {}
  // stop() returns at once when the executor is not running, so a test may also stop it explicitly
  // before the scope ends.
  ~StopOnExit() { executor_.stop(); }
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;

 private:
  Executor& executor_;
};

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // getLogger throws without an active SingletonMgr, and the Executor constructor calls it too,
    // so the instance is fetched before either is used.
    TestInstance::get();
    logger_ = getLogger("Executor");  // keeps logging configured for the test
  }

  boost::shared_ptr<KeldaLogger> logger_;
};

TEST_F(ExecutorTest, RefusesTasksUntilStarted) {
  // Locals the tasks use come before the executor, whose destructor stops
  // the workers: they outlive every task, also when an assertion returns.
  std::atomic<bool> ran{false};
  std::atomic<bool> accepted{false};
  Executor executor("idle", 2, 0);
  EXPECT_FALSE(executor.submit([&] { ran = true; }));
  executor.start();
  EXPECT_TRUE(executor.submit([&] { accepted = true; }));
  // The queue is first-in-first-out, so a refused task that had been kept would have been taken
  // before this one. Once stop() has joined the workers, ran can no longer change and its value is
  // final.
  ASSERT_TRUE(waitUntil([&] { return accepted.load(); }));
  executor.stop();
  EXPECT_FALSE(ran);
}

TEST_F(ExecutorTest, WorkersAreNamedByExecutorAndIndex) {
  struct Case {
    // An Executor can be neither copied nor moved, so the table holds pointers.
    std::shared_ptr<Executor> executor;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {std::make_shared<Executor>("GrpcServer", 5, 0),
       {"GrpcServer-0", "GrpcServer-1", "GrpcServer-2", "GrpcServer-3", "GrpcServer-4"}},
      {std::make_shared<Executor>(2, 0), {"Executor-0", "Executor-1"}},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 2; ++round) {  // restarted workers count from 0 again
      c.executor->start();
      const int workers = static_cast<int>(c.names.size());
      Log<std::string> names;
      std::atomic<int> arrived{0};
      StopOnExit stopOnExit(*c.executor);  // before the locals above go
      for (int i = 0; i < workers; ++i) {
        // Each task keeps its worker until all have arrived: one per worker.
        ASSERT_TRUE(c.executor->submit([&] {
          names.add(platform::currentThreadName());
          ++arrived;
          waitUntil([&] { return arrived == workers; });
        }));
      }
      // size() counts entries, not distinct names. Five entries that collapse to a set of fewer
      // than five names would fail the comparison below.
      ASSERT_TRUE(waitUntil([&] { return names.size() == c.names.size(); }));
      c.executor->stop();
      auto seen = names.items();
      EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), c.names);
    }
  }
}

TEST_F(ExecutorTest, SecondStartMakesNoFurtherWorkers) {
  Executor executor("twice", 3, 0);
  executor.start();
  // Counted after the first start(), which creates its threads before it returns, so the three
  // workers are already included and no waiting is needed.
  const std::size_t threads = threadsOfThisProcess();
  executor.start();
  EXPECT_EQ(threadsOfThisProcess(), threads);
  executor.stop();
}

// With bound 1 the held task occupies the only worker, one more task is accepted and the next is
// refused; with bound 2 the third is refused. Bound 0 accepts all 1000.
TEST_F(ExecutorTest, BoundCountsWaitingTasksOnly) {
  for (std::uint64_t bound : {1u, 2u, 0u}) {
    SCOPED_TRACE(bound);
    Gate gate;  // outlives the executor's workers
    Executor executor("bounded", 1, bound);
    executor.start();
    ASSERT_TRUE(executor.submit(gate.task()));
    // Without this wait the gate task could still be in the queue, and with bound 1 the next
    // submission would be refused.
    ASSERT_TRUE(gate.waitEntered());  // running, no longer waiting

    const std::uint64_t room = bound == 0 ? 1000 : bound;
    std::atomic<std::uint64_t> ran{0};
    for (std::uint64_t i = 0; i < room; ++i) EXPECT_TRUE(executor.submit([&] { ++ran; }));
    if (bound != 0) {
      EXPECT_FALSE(executor.submit([&] { ++ran; }));
    }
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return ran == room; }));
    // Room again once the worker has taken the waiting tasks.
    EXPECT_TRUE(executor.submit([&] { ++ran; }));
    ASSERT_TRUE(waitUntil([&] { return ran == room + 1; }));
    executor.stop();
  }
}

TEST_F(ExecutorTest, TasksAreTakenInSubmissionOrder) {
  Log<int> order;  // outlives the workers
  // A single worker makes the order of running equal to the order of taking; several workers could
  // log their numbers interleaved.
  Executor executor("fifo", 1, 0);
  executor.start();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(executor.submit([&order, i] { order.add(i); }));
  ASSERT_TRUE(waitUntil([&] { return order.size() == 200; }));
  executor.stop();
  auto items = order.items();
  EXPECT_TRUE(std::is_sorted(items.begin(), items.end()));
}

TEST_F(ExecutorTest, StopDiscardsWaitingTasksAndJoinsAfterTheRunningOne) {
  // The tasks' locals outlive the workers.
  std::atomic<bool> runningTaskDone{false};
  event started(event::kManualReset, false);
  event release(event::kManualReset, false);
  std::atomic<int> waitingRan{0};
  Executor executor("stopping", 1, 0);
  executor.start();
  ASSERT_TRUE(executor.submit([&] {
    started.set();
    release.wait();
    runningTaskDone = true;
  }));
  // The first task must be running before stop() is called; while still waiting it would be
  // discarded and runningTaskDone would stay false.
  started.wait();

  auto token = std::make_shared<int>(0);  // held by every waiting task
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(executor.submit([&, token] { ++waitingRan; }));

  std::atomic<bool> doneWhenStopReturned{false};
  // stop() blocks until the running task ends, and that task waits for release, so stop() needs a
  // thread of its own.
  std::thread stopper([&] {
    executor.stop();
    doneWhenStopReturned = runningTaskDone.load();
  });
  // Once stop() has begun, submissions are refused; then let the task finish.
  ASSERT_TRUE(waitUntil([&] { return !executor.submit([&, token] { ++waitingRan; }); }));
  // The waiting tasks are destroyed without running.
  EXPECT_TRUE(waitUntil([&] { return token.use_count() == 1; }));
  // Set only after the token count has been checked, which shows that waiting tasks are discarded
  // while the running one is still held, not after the join.
  release.set();
  stopper.join();

  EXPECT_TRUE(doneWhenStopReturned);
  // Probes accepted before stop() took effect queued up behind the held worker, so they were
  // discarded as well.
  EXPECT_EQ(waitingRan, 0);
  EXPECT_FALSE(executor.submit([] {}));
  executor.stop();  // nothing more
}

TEST_F(ExecutorTest, NoWorkersMeansTasksWaitUntilDiscarded) {
  auto token = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  Executor executor("none", 0, 0);
  executor.start();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(executor.submit([&, token] { ran = true; }));
  // Ten queued tasks hold a copy each, plus the local one: 11. Discarding them brings the count
  // back to 1.
  EXPECT_EQ(token.use_count(), 11);
  executor.stop();
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(ran);
}

TEST_F(ExecutorTest, ThrowingTasksAreLoggedAtErrorAndTheWorkerGoesOn) {
  CaptureGuard capture(log4cxx::Logger::getLogger("executor"));
  Log<std::thread::id> workers;  // outlives the workers
  auto record = [&] { workers.add(std::this_thread::get_id()); };
  Executor executor("throwing", 1, 0);
  executor.start();
  ASSERT_TRUE(executor.submit([&] {
    record();
    // The percent sign shows that the exception's text is inserted as it is and not read as a
    // format.
    throw std::runtime_error("bad 100% input");
  }));
  ASSERT_TRUE(executor.submit([&] {
    record();
    throw 42;
  }));
  // Calling an empty task throws std::bad_function_call. It records no thread id, so four tasks
  // leave three entries.
  ASSERT_TRUE(executor.submit(Executor::Task()));
  ASSERT_TRUE(executor.submit(record));
  // The last task runs after the three failures on the same worker, so by its entry all three
  // messages have been logged.
  ASSERT_TRUE(waitUntil([&] { return workers.size() == 3; }));
  executor.stop();

  auto ids = workers.items();
  EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), 1u);
  std::vector<std::string> messages;
  for (const auto& entry : capture.records()) {
    EXPECT_EQ(entry.level, log4cxx::Level::ERROR_INT);
    EXPECT_EQ(entry.message.rfind("executor.cpp:", 0), 0u) << entry.message;
    // Drops the leading part that starts with the source file name, up to the first space. Without
    // a space, npos + 1 wraps to 0 and the message stays whole.
    messages.push_back(entry.message.substr(entry.message.find(' ') + 1));
  }
  const std::string prefix = "Executor work item threw an exception: ";
  EXPECT_EQ(messages, (std::vector<std::string>{prefix + "bad 100% input",
                                                prefix + "exception of unknown type",
                                                prefix + std::bad_function_call().what()}));
}

TEST_F(ExecutorTest, ManyThreadsSubmitAndTasksSubmitMore) {
  constexpr int kSubmitters = 4;
  constexpr int kTasks = 2000;
  std::atomic<int> ran{0};  // outlives the workers
  Executor executor("busy", 4, 0);
  executor.start();
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&] {
      for (int i = 0; i < kTasks; ++i) {
        // Every task submits one follow-up from its worker.
        ASSERT_TRUE(executor.submit([&] {
          ++ran;
          EXPECT_TRUE(executor.submit([&] { ++ran; }));
        }));
      }
    });
  }
  for (auto& submitter : submitters) submitter.join();
  // Each of the 4 * 2000 tasks adds one follow-up, 16000 runs in total. The wait comes before
  // stop(), which would discard follow-ups still queued.
  ASSERT_TRUE(waitUntil([&] { return ran == 2 * kSubmitters * kTasks; }));
  executor.stop();
}

TEST_F(ExecutorTest, DestructorStopsARunningExecutor) {
  auto token = std::make_shared<int>(0);
  std::atomic<bool> done{false};
  Gate gate;  // outlives the executor's workers
  {
    Executor executor("owner", 1, 0);
    executor.start();
    ASSERT_TRUE(executor.submit(gate.task()));
    ASSERT_TRUE(gate.waitEntered());
    ASSERT_TRUE(executor.submit([&, token] { done = true; }));
    // Opened before the scope ends, because the destructor joins the worker held at the gate.
    gate.open();
  }
  // Either the task ran before the stop or was discarded; either way it is gone.
  EXPECT_EQ(token.use_count(), 1);
}

TEST_F(ExecutorTest, StopFromOwnWorkerEndsTheProcess) {
  // In this style the child process runs the test binary afresh up to the death test instead of
  // continuing from a bare fork, which matters where threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's main thread waits on an event that is never set, so the executor stays in scope
  // and the abort in its worker is what ends the process.
  EXPECT_DEATH(
      {
        Executor executor("selfstop", 1, 0);
        executor.start();
        executor.submit([&] { executor.stop(); });
        event never(event::kManualReset, false);
        never.wait();
      },
      "stopped from one of its own workers");
}

}  // namespace
}  // namespace kelda
