/*
 * Drives SmartSessionCallback from real threads and from a loop the test runs by hand, checking
 * what it admits, what it posts and when the load comes back. Messages enter through handle(),
 * wait as items in HeldLoop and can reach Target only when the test calls runAll(), so admission
 * and delivery are observed apart. The callback's load is compared with the loop's count of posts,
 * and after the last runAll() no load may remain.
 */
#include "net/messaging/smartsessioncallback.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/mutex.h"
#include "common/classlib/testing/test_instance.h"

namespace net {
namespace messaging {
namespace impl {
namespace {

// A loop that keeps what is posted until the test runs it; thread-safe.
class HeldLoop {
 public:
  void post(std::function<void()> item) EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    items_.push_back(std::move(item));
    ++posted_;
  }
  void runAll() EXCLUDES(mutex_) {
    // Taking the list out under the lock lets the items run unlocked, so an item may post again
    // without a deadlock; what it posts waits for the next runAll().
    std::vector<std::function<void()>> items;
    {
      kelda::MutexLock lock(mutex_);
      items.swap(items_);
    }
    for (auto& item : items) item();
  }
  std::uint64_t posted() const EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    return posted_;
  }
  const kelda::Clock& clock() const { return clock_; }

 private:
  kelda::ManualClock clock_;
  mutable kelda::Mutex mutex_;
  std::vector<std::function<void()>> items_ GUARDED_BY(mutex_);
  // Counts posts since construction; runAll() does not lower it.
  std::uint64_t posted_ GUARDED_BY(mutex_) = 0;
};

struct Target {
  void deliver(const boost::intrusive_ptr<BufferVector>&, const Guid&, std::uint32_t) {
    ++delivered;
  }
  std::uint64_t delivered = 0;  // loop (test) thread
};

using Callback = SmartSessionCallback<Target, HeldLoop, DefaultHandler, DefaultAlloc>;

// One message with a single buffer of `size` bytes. A size of 0 still makes a message, which
// counts as one with no bytes.
boost::intrusive_ptr<BufferVector> message(std::uint64_t size) {
  boost::intrusive_ptr<BufferVector> chain(new BufferVector);
  chain->append(new HeapBuffer(size));
  return chain;
}

class SmartSessionCallbackTest : public ::testing::Test {
 protected:
  TestInstance& instance_ = TestInstance::get();
  HeldLoop loop_;
  boost::shared_ptr<Target> target_ = boost::make_shared<Target>();
};

// Receive threads admit at once; together they never pass the limits, and
// every admitted message's load comes back once it is delivered.
TEST_F(SmartSessionCallbackTest, ConcurrentAdmissionStaysWithinTheLimits) {
  // The threads offer 8000 messages of 0 to 19 bytes, 9.5 on average. A hundred of them come to
  // about 950 bytes, so both limits are within reach.
  const auto callback =
      boost::make_shared<Callback>("test", target_, loop_, QueueLoad{100, 1000}, "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&callback] {
      for (int i = 0; i < 2000; ++i) {
        callback->handle(message(static_cast<std::uint64_t>(i % 20)), Guid(), 1);
        const QueueLoad load = callback->load();
        // Checked while the other threads are admitting, so that even a brief overshoot can show.
        EXPECT_FALSE(load.exceeds(QueueLoad{100, 1000}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(loop_.posted(), 100u);  // nothing ran meanwhile: at most the limit admitted
  // The threads have ended and no item has run, so every admitted message is still counted in the
  // load.
  const QueueLoad admitted = callback->load();
  EXPECT_EQ(admitted.messages, loop_.posted());
  loop_.runAll();
  EXPECT_EQ(target_->delivered, admitted.messages);
  EXPECT_EQ(callback->load(), (QueueLoad{0, 0}));
}

// Once detach() has returned, receive threads still inside or entering
// handle() post nothing more.
TEST_F(SmartSessionCallbackTest, NothingIsPostedAfterDetachReturns) {
  const auto callback =
      boost::make_shared<Callback>("test", target_, loop_, QueueLoad{1u << 30, 1u << 30}, "");
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        callback->handle(message(1), Guid(), 1);
        ++calls;
      }
    });
  }
  // One deadline bounds both waiting loops; if the threads are too slow, the count check below
  // fails instead.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (calls < 1000 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  callback->detach();
  const std::uint64_t postedAtDetach = loop_.posted();
  const std::uint64_t callsAtDetach = calls;
  // Waits for 1000 more finished calls. With four threads at most four of them began before
  // detach() returned; the others entered a detached callback.
  while (calls < callsAtDetach + 1000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_GE(calls.load(), callsAtDetach + 1000);
  EXPECT_EQ(loop_.posted(), postedAtDetach);
  boost::intrusive_ptr<BufferVector> chain(new BufferVector);
  // The target still lives here, so the refusal comes from the detach.
  EXPECT_FALSE(callback->allocate(1, 8, chain));
  loop_.runAll();
  EXPECT_EQ(callback->load(), (QueueLoad{0, 0}));
}

// A task that outlives its target gives its load back and touches nothing.
TEST_F(SmartSessionCallbackTest, ATargetGoneBeforeDeliveryIsNotReached) {
  const auto callback = boost::make_shared<Callback>("test", target_, loop_, QueueLoad{10, 10}, "");
  callback->handle(message(4), Guid(), 1);
  EXPECT_EQ(callback->load(), (QueueLoad{1, 4}));
  // The test gives up its reference between the post and the run, so the item finds the target
  // gone. The load of 1 message and 4 bytes must still fall to zero.
  target_.reset();
  boost::intrusive_ptr<BufferVector> chain(new BufferVector);
  EXPECT_FALSE(callback->allocate(1, 8, chain));
  loop_.runAll();
  EXPECT_EQ(callback->load(), (QueueLoad{0, 0}));
}

}  // namespace
}  // namespace impl
}  // namespace messaging
}  // namespace net
