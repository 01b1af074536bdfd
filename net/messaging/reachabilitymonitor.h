#pragma once

#include <set>

#include <boost/asio/ip/address.hpp>

#include "common/classlib/guid.h"

namespace net::messaging {

// Finds out, apart from the TCP channels, over which pairs of addresses this
// node and each peer reach each other: it announces this node to every known
// peer over UDP and records on which local address it hears each peer from
// which remote address. A Peer asks it which local addresses to connect from.
//
// Only the part the peers use is declared here; the UDP announcer and
// receiver come with the message service. Held by boost::shared_ptr by the
// message service and every Peer.
//
// Thread-safety: both calls from any thread; they never call out while holding
// the monitor's lock, so a caller may hold its own.
class ReachabilityMonitor {
 public:
  virtual ~ReachabilityMonitor() = default;

  // Begins announcing this node to `peer`, or restarts the schedule when it
  // is announced already. Returns at once.
  virtual void startAnnouncements(const Guid& peer) = 0;

  // This node's addresses on which `peer` has recently been heard announcing
  // itself from `remoteAddress` (the port plays no part); empty when none.
  // Ordered IPv4 before IPv6, then by address bytes (and scope id).
  virtual std::set<boost::asio::ip::address> getLocalAddresses(
      const Guid& peer, const boost::asio::ip::address& remoteAddress) = 0;

 protected:
  ReachabilityMonitor() = default;
};

}  // namespace net::messaging
