/*
 * Carries messages in nodes borrowed from a fixed reserve, so a full queue shows up as a failed
 * allocation in enqueue() and not as a length check.
 */
#include "net/messaging/internalqueue.h"

#include "common/classlib/perfstats.h"
#include "net/messaging/messagingerror.h"

namespace net {
namespace messaging {

InternalQueue::InternalQueue(std::uint32_t capacity)
    : reserve_(capacity), queueFull_(findOrMakeCounter("net-messaging-queue-full")) {}

// The members still exist while this body runs, so reserve_ can take the nodes back.
InternalQueue::~InternalQueue() {
  while (QueueNode* node = queue_.pop()) reserve_.release(node);
}

boost::system::error_code InternalQueue::enqueue(
    int sessionId, int mflags, const boost::intrusive_ptr<BufferVector>& message) {
  QueueNode* node = reserve_.allocate();
  if (node == nullptr) {
    queueFull_->increment();
    return makeErrorCode(queue_full);
  }
  node->message = message;
  node->flags = static_cast<std::uint32_t>(mflags);
  node->sessionId = static_cast<std::uint32_t>(sessionId);
  kelda::now(node->enqueueTime);
  // Pushed last: another thread may dequeue the node at once and must find its fields filled.
  queue_.push(node);
  return boost::system::error_code();
}

QueueNode* InternalQueue::dequeue() {
  return queue_.pop();
}

}  // namespace messaging
}  // namespace net
