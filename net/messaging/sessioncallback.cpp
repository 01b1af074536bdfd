/*
 * Gives receive callbacks their default storage: one heap buffer for the whole body, with the
 * message flags ignored.
 */
#include "net/messaging/sessioncallback.h"

namespace net {
namespace messaging {

bool SessionCallback::allocate(std::uint32_t /*mflags*/, std::uint64_t size,
                               boost::intrusive_ptr<BufferVector>& message) {
  message->append(boost::intrusive_ptr<Buffer>(new HeapBuffer(size)));
  return true;
}

}  // namespace messaging
}  // namespace net
