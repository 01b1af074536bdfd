#pragma once

#include <atomic>
#include <utility>

#include <boost/intrusive_ptr.hpp>

#include "net/messaging/messageproducer.h"
#include "net/messaging/queuenode.h"

namespace net {
namespace messaging {
namespace testing {

// A minimal root of a scheduler tree for tests, standing in for a peer's
// channel feeder: one producer slot per mode, a dequeue that serialises
// consumers the way the feeder does, and a count of the notifications that
// reached the top. Made with new and held by boost::intrusive_ptr.
class TestRoot : public MessageConsumer, public SchedulerTree {
 public:
  explicit TestRoot(QueueNodePool* pool, bool enabled = true, bool verified = true,
                    boost::intrusive_ptr<Semaphore> share = nullptr)
      : SchedulerTree(pool, std::move(share)) {
    setEnabled(enabled);
    if (verified) setVerified();
  }

  // Attaches `producer` in the slot of `mode` under the tree lock, as the
  // feeder does. False when the slot is taken.
  bool attachProducer(MessageProducer* producer, int mode = 0) {
    kelda::WriterLock lock(treeLock_);
    if (producers_[mode] != nullptr) return false;
    producers_[mode] = producer;
    producer->attach(boost::intrusive_ptr<MessageConsumer>(this), &producers_[mode]);
    return true;
  }

  MessageProducer* producer(int mode = 0) {
    kelda::ReaderLock lock(treeLock_);
    return producers_[mode];
  }

  // The next node of the whole tree (mode 0 first), or null.
  QueueNode* dequeue(bool& more) {
    kelda::ReaderLock lock(treeLock_);
    kelda::MutexLock dequeueLock(dequeueMutex_);
    more = false;
    for (MessageProducer* producer : producers_) {
      if (producer == nullptr) continue;
      if (QueueNode* node = producer->dequeue(more)) return node;
    }
    return nullptr;
  }
  QueueNode* dequeue() {
    bool more = false;
    return dequeue(more);
  }

  int notifications() const { return notifications_.load(); }
  int lastPriority() const { return lastPriority_.load(); }

  SchedulerTree* root() override { return this; }
  void detach(void* cookie, MessageProducer* /*producer*/) override {
    treeLock_.assertHeld();
    *static_cast<MessageProducer**>(cookie) = nullptr;
  }
  boost::shared_ptr<Channel> notify(void* /*cookie*/, MessageProducer* /*producer*/,
                                    int priority) override {
    lastPriority_ = priority;
    ++notifications_;
    return nullptr;
  }

 private:
  kelda::Mutex dequeueMutex_;
  MessageProducer* producers_[2] GUARDED_BY(treeLock_) = {nullptr, nullptr};
  std::atomic<int> notifications_{0};
  std::atomic<int> lastPriority_{0};
};

}  // namespace testing
}  // namespace messaging
}  // namespace net
