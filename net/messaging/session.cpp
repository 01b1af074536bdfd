/*
 * Supplies the refusing defaults of a session and the convenience forms of send(). Those forms add
 * default options or wrap a buffer, and all end in the virtual send(), so an implementation
 * overrides just that one.
 */
#include "net/messaging/session.h"

#include "net/messaging/messagingerror.h"

namespace net {
namespace messaging {

bool Session::send(const boost::intrusive_ptr<BufferVector>& /*message*/,
                   const Guid& /*destination*/, std::uint32_t /*mflags*/,
                   const SendOptions& /*options*/, boost::system::error_code& error) {
  error = makeErrorCode(unknown_peer);
  return false;
}

bool Session::send(const boost::intrusive_ptr<BufferVector>& message, const Guid& destination,
                   std::uint32_t mflags, boost::system::error_code& error) {
  // Passing options selects the virtual overload, so a derived session's override runs.
  return send(message, destination, mflags, SendOptions(), error);
}

bool Session::send(const boost::intrusive_ptr<Buffer>& buffer, const Guid& destination,
                   std::uint32_t mflags, const SendOptions& options,
                   boost::system::error_code& error) {
  // The local reference ends on return; an implementation that queues the message must hold its
  // own.
  boost::intrusive_ptr<BufferVector> message(new BufferVector);
  message->append(buffer);
  return send(message, destination, mflags, options, error);
}

bool Session::send(const boost::intrusive_ptr<Buffer>& buffer, const Guid& destination,
                   std::uint32_t mflags, boost::system::error_code& error) {
  // Goes through the buffer form above, which does the wrapping.
  return send(buffer, destination, mflags, SendOptions(), error);
}

boost::posix_time::time_duration Session::estimate(const Guid& /*destination*/) {
  return boost::posix_time::pos_infin;
}

void Session::getOptions(SessionOptions& /*options*/) {}

}  // namespace messaging
}  // namespace net
