#pragma once

#include <cstdint>

// The two bounds on what connects in to a message service, each of which
// holds descriptors of the process: the accepted negotiations in flight
// ("/Net/Messaging/MaxPendingNegotiations"), one socket each, and the Peers
// made by accepting ("/Net/Messaging/MaxAcceptedPeers"), each with up to two
// channels (one socket per channel; one channel per mode where multi-socket
// support is off, as quorumd has it). A channel a Peer replaced stays open
// until the other side ends it; such a Peer keeps those within its two
// sockets too (Peer::setSocketBound). Within the bounds, a flood cannot keep
// a real node out only if the process can hold every socket they let in.
namespace net::messaging {

struct AcceptBounds {
  std::uint32_t pendingNegotiations = 0;
  std::uint32_t acceptedPeers = 0;

  bool operator==(const AcceptBounds& other) const {
    return pendingNegotiations == other.pendingNegotiations && acceptedPeers == other.acceptedPeers;
  }
  bool operator!=(const AcceptBounds& other) const { return !(*this == other); }
};

// Sockets of one accepted Peer at most.
inline constexpr std::uint64_t kSocketsPerAcceptedPeer = 2;

// The sockets that `bounds` let in at once. Pure.
inline std::uint64_t socketsWithin(const AcceptBounds& bounds) {
  return bounds.pendingNegotiations + kSocketsPerAcceptedPeer * bounds.acceptedPeers;
}

// The bounds as the settings give them, read now, as the message service
// takes them: a MaxPendingNegotiations below 1, and a negative
// MaxAcceptedPeers (with a warning), give the default. Any thread.
AcceptBounds configuredAcceptBounds();

}  // namespace net::messaging
