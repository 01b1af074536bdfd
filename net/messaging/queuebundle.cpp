#include "net/messaging/queuebundle.h"

#include <exception>
#include <new>
#include <utility>

namespace net {
namespace messaging {

QueueBundle::QueueBundle(boost::shared_ptr<MessageConsumerBundle> parent, AttachFunction attach,
                         int sessionId, bool allowUnverified,
                         boost::intrusive_ptr<Semaphore> semaphore, int priority)
    : Bundle<Queue>(std::move(parent), std::move(attach)),
      sessionId_(sessionId),
      allowUnverified_(allowUnverified),
      semaphore_(std::move(semaphore)),
      priority_(priority) {
  this->parent()->add(*this);
}

QueueBundle::~QueueBundle() {
  parent()->remove(*this);
  semaphore_.reset();
}

boost::system::error_code QueueBundle::enqueue(const Guid& destination, std::uint32_t mflags,
                                               const boost::intrusive_ptr<BufferVector>& message,
                                               const SendOptions& options) {
  boost::system::error_code error;
  // The reference keeps the queue alive through the enqueue even when the
  // destination's peer is removed meanwhile.
  boost::intrusive_ptr<Queue> queue = get(destination, error);
  if (!queue) return error;
  return queue->enqueue(mflags, message, options);
}

void QueueBundle::removeDestination(const Guid& destination) {
  Bundle::remove(destination);
}

Queue* QueueBundle::create(boost::system::error_code& error) {
  try {
    return new Queue(sessionId_, allowUnverified_, semaphore_, priority_);
  } catch (const std::exception&) {
    // Out of memory, or the queue's counters could not be made.
    error = boost::system::error_code(12, boost::system::system_category());
    return nullptr;
  }
}

}  // namespace messaging
}  // namespace net
