#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/counter.h"
#include "common/thriftio/buffervector.h"
#include "net/messaging/messageproducer.h"
#include "net/messaging/mpscqueue.h"
#include "net/messaging/queuenode.h"
#include "net/messaging/semaphore.h"
#include "net/messaging/sendoptions.h"

namespace net {
namespace messaging {

class Channel;

// While one is open on a thread, the channel wake-ups that the messages this
// thread queues would make wait for its end, where each channel is woken
// once. A burst queued in one go (the sends that a group commit releases)
// then costs the I/O thread one hand-off and one gathered write instead of
// a hand-off per message. Every kWakeEvery messages the channels noted so
// far are woken at once, so that a burst larger than a session's queue
// drains while it is queued instead of running into the queue's depth.
// What is sent and its order are unchanged; the burst only starts out once
// it is queued (or kWakeEvery of it), so a scope must not wait on anything
// that waits for these messages to leave. Scopes nest: the outermost one
// wakes. Used on one thread: made and destroyed on the thread that queues.
// A wake-up that throws (only an allocation can fail there) is not thrown
// out of the destructor; the other channels are still woken.
class WakeBatch : private boost::noncopyable {
 public:
  // As many as one gathered write of a channel takes.
  static constexpr std::size_t kWakeEvery = 64;

  WakeBatch();
  ~WakeBatch();

  // Counts a message queued on this thread and keeps `channel` (null: none
  // to wake) for the end of its open batch; false when none is open (the
  // caller wakes it at once). Any thread.
  static bool defer(const boost::shared_ptr<Channel>& channel);

 private:
  // Wakes every channel noted and forgets them.
  void wakeAll();

  WakeBatch* const outer_;
  std::vector<boost::shared_ptr<Channel>> channels_;
  std::size_t deferred_ = 0;
};

// The queue of one session, priority and destination: a leaf of the
// destination's scheduler tree. Messages come out first in, first out.
//
// The queues of one session share its semaphore (its queue depth) and three
// counters, "session-<id>-queued-messages", "-queued-bytes" and "-queue-full".
//
// Reference counted (boost::intrusive_ptr, atomic, 0 at construction). Made
// and attached once by its bundle before anyone enqueues; detached by its
// destructor, which discards the messages still queued.
//
// Thread-safety: enqueue() from any thread, many at once; dequeue() by the
// tree's one consumer at a time, holding the tree lock shared.
class Queue : public MessageProducer, private boost::noncopyable {
 public:
  // `semaphore` may be null (no depth limit). Throws what making the counters
  // throws.
  Queue(int sessionId, bool allowUnverified, boost::intrusive_ptr<Semaphore> semaphore,
        int priority);
  ~Queue() override;

  SchedulerTree* attach(const boost::intrusive_ptr<MessageConsumer>& consumer,
                        void* cookie) override;

  // Queues `message` and notifies the consumer. Errors (messaging category):
  // no_channel when the tree is disabled; unverified_peer when the peer is not
  // verified and the queue does not allow that; queue_full when the session's
  // depth or the tree's share of the pool (SchedulerTree::share) is used up
  // (and "-queue-full" rises) or the pool has no node left. Nothing is taken
  // on an error. Never waits. REQUIRES: attached.
  boost::system::error_code enqueue(std::uint32_t mflags,
                                    const boost::intrusive_ptr<BufferVector>& message,
                                    const SendOptions& options);

  QueueNode* dequeue(bool& more) override;

  // "session-<id>".
  const std::string& name() const { return name_; }

 private:
  friend void intrusive_ptr_add_ref(Queue* queue) noexcept;
  friend void intrusive_ptr_release(Queue* queue) noexcept;

  const int sessionId_;
  const bool allowUnverified_;
  const boost::intrusive_ptr<Semaphore> semaphore_;
  const int priority_;
  const std::string name_;
  MpscQueue<QueueNode> queue_;
  // Set once by attach(), under the tree lock held exclusively, before anyone
  // enqueues.
  SchedulerTree* root_ = nullptr;
  boost::intrusive_ptr<MessageConsumer> consumer_;
  void* cookie_ = nullptr;
  std::atomic<std::uint32_t> references_{0};
  boost::intrusive_ptr<Counter> queuedMessages_;
  boost::intrusive_ptr<Counter> queuedBytes_;
  boost::intrusive_ptr<Counter> queueFull_;
};

void intrusive_ptr_add_ref(Queue* queue) noexcept;
void intrusive_ptr_release(Queue* queue) noexcept;

}  // namespace messaging
}  // namespace net
