#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "common/classlib/guid.h"
#include "net/messaging/session.h"
#include "net/messaging/sessioncallback.h"

namespace raru {
namespace paxos {

// What the message dispatcher needs of the message service, and nothing
// more: joining its session and asking whether a peer is connected. The
// production form adapts the message service; a simulated network implements
// it to run several nodes in one thread.
//
// Implementations say which threads may call them; the dispatcher calls both
// from its event loop's thread (joinSession also from the thread that starts
// it).
class SessionProvider {
 public:
  virtual ~SessionProvider() = default;

  // Joins session `sessionId`: received messages go to `callback` (allocate,
  // then handle, as the transport does). Returns the session to send on.
  // Throws what the message service throws for a join it refuses (a reserved
  // or already joined id, invalid options).
  virtual boost::shared_ptr<net::messaging::Session> joinSession(
      std::uint32_t sessionId, const boost::shared_ptr<net::messaging::SessionCallback>& callback,
      const net::messaging::SessionOptions& options) = 0;

  // Whether node `node` is a connected peer.
  virtual bool isPeerConnected(const Guid& node) = 0;
};

}  // namespace paxos
}  // namespace raru
