#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "raru/paxos/host/sessionprovider.h"

namespace net::messaging {
class MessageServiceInterface;
}  // namespace net::messaging

namespace raru {
namespace paxos {

// The SessionProvider of a running node: joins and peer questions go
// straight to the message service, which does the work and the checking.
//
// Thread-safety: any thread the message service allows for the same calls
// (the core service: any thread, including its I/O thread). Holds no state of
// its own.
class MessageServiceSessionProvider : public SessionProvider {
 public:
  // `service` (not owned) must outlive the provider and every session joined
  // through it.
  explicit MessageServiceSessionProvider(net::messaging::MessageServiceInterface& service);

  MessageServiceSessionProvider(const MessageServiceSessionProvider&) = delete;
  MessageServiceSessionProvider& operator=(const MessageServiceSessionProvider&) = delete;

  // The service's joinSession(sessionId, callback, options); throws what it
  // throws (for instance std::runtime_error "MessageService is not running",
  // RedundantSessionJoin for a session joined already).
  boost::shared_ptr<net::messaging::Session> joinSession(
      std::uint32_t sessionId, const boost::shared_ptr<net::messaging::SessionCallback>& callback,
      const net::messaging::SessionOptions& options) override;

  // The service's isPeerConnected(node); throws what it throws (the core
  // service: std::runtime_error when it is not running).
  bool isPeerConnected(const Guid& node) override;

 private:
  net::messaging::MessageServiceInterface& service_;
};

}  // namespace paxos
}  // namespace raru
