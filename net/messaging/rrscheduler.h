#pragma once

#include <atomic>
#include <cstdint>

#include <boost/intrusive/list.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include "net/messaging/messageproducer.h"
#include "net/messaging/mpscqueue.h"

namespace net {
namespace messaging {

// The round-robin level of a scheduler tree, one per destination, mode and
// priority: each dequeue takes one message from the producer (a session's
// queue) at the front of its ready list; a producer that has more goes to the
// back, an empty one leaves and comes back at the end when it next notifies.
//
// A consumer of the queues and a producer of the destination's PrioScheduler.
// Reference counted through MessageConsumer; attached producers hold a
// reference each. Destroying it with producers still attached ends the
// process.
//
// Thread-safety: notify() on any thread, many at once, under the tree lock
// held shared; dequeue() by the tree's one consumer under the shared lock;
// addProducer() takes the tree lock exclusively itself; detach() is called
// under it.
class RRScheduler : public MessageConsumer, public MessageProducer, private boost::noncopyable {
 public:
  // One per attached producer.
  struct Entry {
    static constexpr std::uint32_t kQueued = 0x1;     // in the ready list or being served
    static constexpr std::uint32_t kNotified = 0x2;   // news since its service began
    static constexpr std::uint32_t kDetached = 0x80;  // producer gone; free when popped

    std::atomic<Entry*> next{nullptr};          // the ready list's link
    boost::intrusive::list_member_hook<> hook;  // the attached list
    MessageProducer* producer = nullptr;        // not owning
    std::atomic<std::uint32_t> state{0};
  };

  RRScheduler();
  ~RRScheduler() override;

  // Attaches `producer` at the end of the rotation. Error 12 (system
  // category) when its entry cannot be allocated. REQUIRES: this scheduler is
  // attached; the caller holds no lock of the tree.
  boost::system::error_code addProducer(MessageProducer* producer);

  // MessageConsumer
  SchedulerTree* root() override { return root_; }
  void detach(void* cookie, MessageProducer* producer) override;
  boost::shared_ptr<Channel> notify(void* cookie, MessageProducer* producer, int priority) override;

  // MessageProducer
  SchedulerTree* attach(const boost::intrusive_ptr<MessageConsumer>& consumer,
                        void* cookie) override;
  // `more` tells whether another producer is ready.
  QueueNode* dequeue(bool& more) override;

 private:
  using EntryList = boost::intrusive::list<
      Entry,
      boost::intrusive::member_hook<Entry, boost::intrusive::list_member_hook<>, &Entry::hook>,
      boost::intrusive::constant_time_size<false>>;

  SchedulerTree* root_ = nullptr;
  boost::intrusive_ptr<MessageConsumer> consumer_;
  void* cookie_ = nullptr;
  // Producers with messages, in the order they became ready; popped by the
  // tree's one consumer.
  MpscQueue<Entry> ready_;
  // Every attached producer's entry; changed under the tree lock held
  // exclusively.
  EntryList attached_ GUARDED_BY(root_->treeLock());
};

}  // namespace messaging
}  // namespace net
