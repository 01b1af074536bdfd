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

// A channel's own queue (control and poison messages) over the node pool,
// outside any scheduler tree: no depth limit, no notification. A node the
// pool cannot give counts in the process-wide "net-messaging-queue-full".
//
// Thread-safety: enqueue() from any thread; dequeue() by one thread at a time
// (the owning channel serialises it).
class InternalQueue : private boost::noncopyable {
 public:
  // `pool` is not owned and must outlive the queue.
  explicit InternalQueue(QueueNodePool& pool);
  // Returns every node still queued to the pool.
  virtual ~InternalQueue();

  // Queues `message` with the frame's session id and flags. Fails with
  // queue_full (messaging category) when the pool is empty.
  boost::system::error_code enqueue(int sessionId, int mflags,
                                    const boost::intrusive_ptr<BufferVector>& message);

  // The oldest node or null. The caller owns it and returns it with
  // QueueNodePool::release.
  QueueNode* dequeue();

  // Whether nothing is queued (a push half done may still be missed). By the
  // thread that dequeues.
  bool empty() const { return queue_.peek() == nullptr; }

 private:
  QueueNodePool& pool_;
  MpscQueue<QueueNode> queue_;
  boost::intrusive_ptr<Counter> queueFull_;
};

}  // namespace messaging
}  // namespace net
