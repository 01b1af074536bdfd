/*
 * Turns two signed settings into the unsigned bounds of a message service, replacing a value out
 * of range by its default before the cast, where -1 would become 4294967295.
 */
#include "net/messaging/acceptbounds.h"

#include "common/classlib/logger.h"
#include "common/classlib/settings.h"

namespace net::messaging {

AcceptBounds configuredAcceptBounds() {
  AcceptBounds bounds;
  const int pending = settings::kMaxPendingNegotiations.get();
  bounds.pendingNegotiations = static_cast<std::uint32_t>(
      pending < 1 ? settings::kMaxPendingNegotiations.defaultValue : pending);
  const int peers = settings::kMaxAcceptedPeers.get();
  if (peers < 0) {
    KELDA_LOG(getLogger("net.messaging.MessageService"), LogLevel::warn,
              "/Net/Messaging/MaxAcceptedPeers %1% is negative, using %2%", peers,
              settings::kMaxAcceptedPeers.defaultValue);
  }
  // Zero is kept here, unlike above: 0 accepted peers stays 0, while 0 pending negotiations gives
  // the default.
  bounds.acceptedPeers =
      static_cast<std::uint32_t>(peers < 0 ? settings::kMaxAcceptedPeers.defaultValue : peers);
  return bounds;
}

}  // namespace net::messaging
