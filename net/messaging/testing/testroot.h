#pragma once

#include <atomic>
#include <mutex>

#include <boost/intrusive_ptr.hpp>

#include "net/messaging/messageproducer.h"
#include "net/messaging/queuenode.h"

namespace net {
namespace messaging {
namespace testing {

// A minimal root of a scheduler tree for tests: one producer, a dequeue that
// serialises consumers the way a peer's feeder does, and a count of the
// notifications that reached the top. Made with new and held by
// boost::intrusive_ptr.
class TestRoot : public MessageConsumer, public SchedulerTree {
 public:
  explicit TestRoot(QueueNodePool* pool, bool enabled = true, bool verified = true)
      : SchedulerTree(pool) {
    setEnabled(enabled);
    if (verified) setVerified();
  }

  // Attaches `producer` under the tree lock, as the feeder does.
  void attachProducer(MessageProducer* producer) {
    std::unique_lock<boost::shared_mutex> lock(treeLock());
    producer_ = producer;
    producer->attach(boost::intrusive_ptr<MessageConsumer>(this), this);
  }

  MessageProducer* producer() {
    boost::shared_lock<boost::shared_mutex> lock(treeLock());
    return producer_;
  }

  // The next node of the whole tree, or null.
  QueueNode* dequeue(bool& more) {
    boost::shared_lock<boost::shared_mutex> lock(treeLock());
    std::lock_guard<std::mutex> dequeueLock(dequeueMutex_);
    more = false;
    return producer_ ? producer_->dequeue(more) : nullptr;
  }
  QueueNode* dequeue() {
    bool more = false;
    return dequeue(more);
  }

  int notifications() const { return notifications_.load(); }
  int lastPriority() const { return lastPriority_.load(); }

  SchedulerTree* root() override { return this; }
  void detach(void* /*cookie*/, MessageProducer* producer) override {
    if (producer == producer_) producer_ = nullptr;
  }
  void notify(void* /*cookie*/, MessageProducer* /*producer*/, TreeSharedLock* lock,
              int priority) override {
    // Like the feeder: the caller's lock is released here.
    lock->unlock();
    lastPriority_ = priority;
    ++notifications_;
  }

 private:
  std::mutex dequeueMutex_;
  MessageProducer* producer_ = nullptr;  // guarded by treeLock()
  std::atomic<int> notifications_{0};
  std::atomic<int> lastPriority_{0};
};

}  // namespace testing
}  // namespace messaging
}  // namespace net
