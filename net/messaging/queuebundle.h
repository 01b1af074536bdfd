#pragma once

#include <cstdint>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/thriftio/buffervector.h"
#include "net/messaging/bundle.h"
#include "net/messaging/queue.h"
#include "net/messaging/semaphore.h"
#include "net/messaging/sendoptions.h"

namespace net {
namespace messaging {

// The queues of one session at one priority, by destination; each is a
// producer of the destination's round-robin scheduler of the session's mode
// and that priority. A session owns three, one per priority, and sends
// through enqueue().
//
// Thread-safety: enqueue() from any thread, many at once.
class QueueBundle : public MessageProducerBundle, public Bundle<Queue> {
 public:
  // Registers with `parent`, the RRSchedulerBundle of the session's mode and
  // `priority`; `attach` is that bundle's bindAddProducer(). The queues it
  // makes get `sessionId`, `allowUnverified`, the session's `semaphore` (may
  // be null) and `priority`.
  QueueBundle(boost::shared_ptr<MessageConsumerBundle> parent, AttachFunction attach, int sessionId,
              bool allowUnverified, boost::intrusive_ptr<Semaphore> semaphore, int priority);
  // Unregisters from the parent, then drops the queues with their messages.
  ~QueueBundle() override;

  // Queues `message` for `destination`, building the destination's queue and
  // the missing schedulers above it on first use. Errors: unknown_peer
  // (messaging category) while the message service knows no such peer, 12
  // and 22 (system category) from building the tree, and those of
  // Queue::enqueue. Never waits for space.
  boost::system::error_code enqueue(const Guid& destination, std::uint32_t mflags,
                                    const boost::intrusive_ptr<BufferVector>& message,
                                    const SendOptions& options);

  void removeDestination(const Guid& destination) override;

 private:
  Queue* create(boost::system::error_code& error) override;

  const int sessionId_;
  const bool allowUnverified_;
  boost::intrusive_ptr<Semaphore> semaphore_;
  const int priority_;
};

}  // namespace messaging
}  // namespace net
