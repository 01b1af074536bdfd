/*
 * Checks that one thread can name another by its kernel id and that an unknown id is reported. The
 * worker publishes its id under the mutex and stays alive until it has been named, then reads its
 * own name back.
 */
#include "platform/thread_id.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/thread_name.h"

namespace platform {
namespace {

TEST(ThreadId, NamesAnotherThreadOfTheProcess) {
  std::mutex mutex;
  std::condition_variable changed;
  int workerId = 0;    // guarded by mutex
  bool named = false;  // guarded by mutex
  std::string seenName;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(mutex);
    workerId = currentThreadId();
    changed.notify_all();
    changed.wait(lock, [&] { return named; });
    seenName = currentThreadName();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return workerId != 0; });
    EXPECT_NE(workerId, currentThreadId());
    EXPECT_FALSE(setThreadNameById(workerId, "NamedFromOutside"));
    named = true;
    changed.notify_all();
  }
  worker.join();
  // "NamedFromOutside" has 16 characters, so the last one is cut.
  EXPECT_EQ(seenName, "NamedFromOutsid");
}

TEST(ThreadId, UnknownThreadIsAnError) {
  // The two ids are equal only on the process's main thread, so this body has to run there.
  EXPECT_EQ(currentThreadId(), static_cast<int>(::getpid()));
  EXPECT_TRUE(setThreadNameById(-5, "nobody"));
}

}  // namespace
}  // namespace platform
