#pragma once

#include <array>

#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include "net/messaging/messageproducer.h"

namespace net {
namespace messaging {

// The strict-priority level of a scheduler tree, one per destination and
// mode: serves its producer of priority 3, then 2, then 1. Its producers are
// the destination's round-robin schedulers, one per priority slot; slot 0 is
// served only by dequeueAt().
//
// A consumer of the level below and a producer of the level above (the
// peer's channel feeder). Reference counted through MessageConsumer; attached
// producers hold a reference each. Destroying it with producers still
// attached ends the process.
//
// Thread-safety: notify() on any thread under the tree lock held shared;
// dequeue() and dequeueAt() by the tree's one consumer under the shared lock;
// addProducer() takes the tree lock exclusively itself.
class PrioScheduler : public MessageConsumer, public MessageProducer, private boost::noncopyable {
 public:
  static constexpr int kSlots = 4;

  PrioScheduler();
  ~PrioScheduler() override;

  // Puts `producer` into slot `index` and attaches it. Error 22 (system
  // category) when the index is outside 0..3 or the slot is taken; nothing
  // changes then. REQUIRES: this scheduler is attached; the caller holds no
  // lock of the tree.
  boost::system::error_code addProducer(MessageProducer* producer, int index);

  // A node from the producer of slot `index` only; null (and `more` false)
  // when that slot is empty or outside 0..3.
  QueueNode* dequeueAt(int index, bool& more);

  // MessageConsumer
  SchedulerTree* root() override { return root_; }
  void detach(void* cookie, MessageProducer* producer) override;
  boost::shared_ptr<Channel> notify(void* cookie, MessageProducer* producer, int priority) override;

  // MessageProducer
  SchedulerTree* attach(const boost::intrusive_ptr<MessageConsumer>& consumer,
                        void* cookie) override;
  // Slot 3, then 2, then 1; `more` is that of the producer that gave the node.
  QueueNode* dequeue(bool& more) override;

 private:
  // Set by attach() before producers are added.
  SchedulerTree* root_ = nullptr;
  boost::intrusive_ptr<MessageConsumer> consumer_;
  void* cookie_ = nullptr;
  // Not owning. Changed under the tree lock held exclusively, read under it
  // held shared.
  std::array<MessageProducer*, kSlots> producers_ GUARDED_BY(root_->treeLock()){};
};

}  // namespace messaging
}  // namespace net
