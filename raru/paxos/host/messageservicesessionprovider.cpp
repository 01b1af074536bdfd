/*
 * Adapts the message service to the SessionProvider interface by forwarding each call through the
 * reference bound at construction, adding no locking, caching or error handling.
 */
#include "raru/paxos/host/messageservicesessionprovider.h"

#include "net/messaging/messageservice.h"

namespace raru {
namespace paxos {

MessageServiceSessionProvider::MessageServiceSessionProvider(
    net::messaging::MessageServiceInterface& service)
    : service_(service) {}

boost::shared_ptr<net::messaging::Session> MessageServiceSessionProvider::joinSession(
    std::uint32_t sessionId, const boost::shared_ptr<net::messaging::SessionCallback>& callback,
    const net::messaging::SessionOptions& options) {
  return service_.joinSession(sessionId, callback, options);
}

// The answer is not remembered here, so two calls in a row may differ.
bool MessageServiceSessionProvider::isPeerConnected(const Guid& node) {
  return service_.isPeerConnected(node);
}

}  // namespace paxos
}  // namespace raru
