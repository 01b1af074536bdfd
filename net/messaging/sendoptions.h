#pragma once

#include <cstdint>
#include <optional>

#include <boost/shared_ptr.hpp>

#include "net/messaging/channeltypes.h"

namespace net {
namespace messaging {

// A distribution tree of a source-tree broadcast; only held here.
class BroadcastTree;

// Which tree a source-tree broadcast follows.
enum BroadcastTreeType : std::int32_t {
  NodeDistributionTree = 0,
  FailureDomainDistributionTree = 1,
};

// The options that travel with one send, through sessions, protocol layers
// and into the send queue. Every member but `broadcast` is optional; an unset
// member means the layer's default. A plain value: copy it freely (a copy
// holds the same broadcast tree).
struct SendOptions {
  // Channel priority 1..3; unset or 0 means the session's default.
  std::optional<ChannelPriority> priority;
  // Hop budget of forwarding and broadcast headers.
  std::optional<std::uint8_t> ttl;
  // Non-zero asks for a source-tree broadcast instead of a unicast.
  std::uint8_t broadcast = 0;
  // Unset means FailureDomainDistributionTree.
  std::optional<BroadcastTreeType> treeType;
  // The tree to broadcast along instead of asking the tree provider; empty
  // when unset.
  boost::shared_ptr<BroadcastTree> broadcastTree;
  // The 16-bit composite session id the queue writes into the frame header
  // instead of the session's own id.
  std::optional<std::uint32_t> compositeSessionId;

  SendOptions() = default;
  SendOptions(const SendOptions&) = default;
  // A set source member sets the target member; an unset one unsets it.
  SendOptions& operator=(const SendOptions&) = default;
  ~SendOptions() { resetBroadcastTree(); }

  // Releases the broadcast tree reference and marks it unset.
  void resetBroadcastTree() { broadcastTree.reset(); }
};

}  // namespace messaging
}  // namespace net
