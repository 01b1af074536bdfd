#pragma once

#include "raru/paxos/roles/types.h"

namespace raru {
namespace paxos {

// What the roles may ask about the node's links to its peers; the host's
// message dispatcher answers. Called on the replication's event loop.
class PeerLinks {
 public:
  virtual ~PeerLinks() = default;

  // Whether the node of `address` is a connected peer.
  virtual bool isConnected(const Address& address) = 0;
};

}  // namespace paxos
}  // namespace raru
