#include "common/classlib/mutex.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelda {
namespace {

class Counter {
 public:
  void add() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    ++count_;
    changed_.notifyAll();
  }

  // Waits until the count reaches `target`; false after `timeout`.
  bool waitFor(int target, std::chrono::milliseconds timeout) EXCLUDES(mutex_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mutex_);
    while (count_ < target) {
      if (!changed_.waitUntil(lock, deadline) && count_ < target) return false;
    }
    return true;
  }

  // Calls `outside` with the mutex given up, then reads the count again.
  template <class F>
  int countAround(F outside) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    {
      ScopedUnlock unlock(mutex_);
      outside();
    }
    return count_;
  }

 private:
  Mutex mutex_;
  CondVar changed_;
  int count_ GUARDED_BY(mutex_) = 0;
};

TEST(MutexTest, ConditionWaitSeesEveryIncrementFromManyThreads) {
  Counter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < 1000; ++i) counter.add();
    });
  }
  EXPECT_TRUE(counter.waitFor(4000, std::chrono::seconds(60)));
  for (auto& thread : threads) thread.join();
}

TEST(MutexTest, TimedWaitGivesUpAtItsDeadline) {
  Counter counter;
  EXPECT_FALSE(counter.waitFor(1, std::chrono::milliseconds(10)));
}

TEST(MutexTest, ScopedUnlockLetsAnotherThreadTakeTheMutex) {
  Counter counter;
  // add() from another thread would deadlock if the mutex were still held.
  const int seen =
      counter.countAround([&counter] { std::thread([&counter] { counter.add(); }).join(); });
  EXPECT_EQ(1, seen);
}

// Probes the lock's state with try-locks inside assertions, which the analysis
// cannot follow.
void probeSharedMutex() NO_THREAD_SAFETY_ANALYSIS {
  SharedMutex mutex;
  {
    ReaderLock first(mutex);
    EXPECT_TRUE(mutex.tryLockShared());
    mutex.unlockShared();
    EXPECT_FALSE(mutex.tryLock());
  }
  {
    WriterLock writer(mutex);
    EXPECT_FALSE(mutex.tryLockShared());
  }
  EXPECT_TRUE(mutex.tryLock());
  mutex.unlock();
}

TEST(MutexTest, SharedMutexAdmitsReadersTogetherAndWritersAlone) {
  probeSharedMutex();
}

}  // namespace
}  // namespace kelda
