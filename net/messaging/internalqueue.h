#pragma once

#include <cstdint>

#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/counter.h"
#include "common/thriftio/buffervector.h"
#include "net/messaging/mpscqueue.h"
#include "net/messaging/queuenode.h"

namespace net {
namespace messaging {

// A channel's own queue (control and poison messages), outside any scheduler
// tree and without notification. Its nodes come from a reserve of its own,
// `capacity` of them made at construction, never from the process-wide pool
// that session messages use: a channel whose peer stops reading, or whose
// writes cannot go out any more, holds at most `capacity` messages here and
// refuses the next, instead of drawing on the nodes every other peer needs. A
// message refused for want of a node counts in the process-wide
// "net-messaging-queue-full".
//
// Thread-safety: enqueue() and release() from any thread; dequeue() by one
// thread at a time (the owning channel serialises it).
class InternalQueue : private boost::noncopyable {
 public:
  // Makes the reserve. Throws std::bad_alloc.
  explicit InternalQueue(std::uint32_t capacity);
  // Returns every node still queued to the reserve.
  ~InternalQueue();

  // Queues `message` with the frame's session id and flags. Fails with
  // queue_full (messaging category) when `capacity` messages are queued or
  // taken and not yet released.
  boost::system::error_code enqueue(int sessionId, int mflags,
                                    const boost::intrusive_ptr<BufferVector>& message);

  // The oldest node or null. The caller owns it and gives it back with
  // release().
  QueueNode* dequeue();

  // Gives a node that dequeue() returned back to the reserve (its message
  // released). REQUIRES: `node` came from this queue.
  void release(QueueNode* node) { reserve_.release(node); }

  // Whether nothing is queued (a push half done may still be missed). By the
  // thread that dequeues.
  bool empty() const { return queue_.peek() == nullptr; }

  std::uint32_t capacity() const { return reserve_.size(); }
  // Nodes neither queued nor taken; exact only while no other thread
  // enqueues or releases. Tests.
  std::uint32_t available() const { return reserve_.available(); }

 private:
  QueueNodePool reserve_;
  MpscQueue<QueueNode> queue_;
  boost::intrusive_ptr<Counter> queueFull_;
};

}  // namespace messaging
}  // namespace net
