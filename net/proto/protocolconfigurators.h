#pragma once

#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/mutex.h"

namespace net::messaging {
class PeerTable;

// A distribution tree of a source-tree broadcast, as a tree provider builds
// it: member 0 is the root; parent entry i is the index of the parent of
// member i + 1; the children of each member, the root's first, occupy
// consecutive parent entries. Implementations must tolerate calls from
// several threads.
class BroadcastTree {
 public:
  virtual ~BroadcastTree() = default;
  // Never empty.
  virtual boost::shared_ptr<std::vector<Guid>> getMembers() = 0;
  // One entry fewer than members.
  virtual boost::shared_ptr<std::vector<std::uint8_t>> getParents() = 0;
};
}  // namespace net::messaging

namespace net::proto {

using net::messaging::BroadcastTree;

// Where a forwarded message for a destination goes next. Called on the
// threads that send and receive; must tolerate several at once.
class RouteSelectorInterface {
 public:
  virtual ~RouteSelectorInterface() = default;
  // The next hop towards `destination`; the destination itself means "send
  // directly, without a forwarding header".
  virtual Guid selectNextHop(const Guid& destination) = 0;
  // A send to `nextHop` failed with a no-path error; not awaited.
  virtual void reportUnreachable(const Guid& nextHop) = 0;
};

// The selector of a node without routes: every next hop is the destination.
class NullRouteSelector : public RouteSelectorInterface {
 public:
  Guid selectNextHop(const Guid& destination) override { return destination; }
  void reportUnreachable(const Guid&) override {}
};

// Answers whether a remote node understands the protocol stacks.
class PeerCapabilitiesProviderInterface {
 public:
  virtual ~PeerCapabilitiesProviderInterface() = default;
  virtual void setPeerTable(const boost::shared_ptr<net::messaging::PeerTable>& table) = 0;
  virtual void clearPeerTable() = 0;
  virtual bool supportsProtocolStacks(const Guid& node) = 0;
  virtual bool supportsForwarding(const Guid& node) = 0;
  virtual bool supportsSourceTreeBroadcast(const Guid& node) = 0;
  // Whether the message service has a Peer for `node`: a relayed broadcast
  // names its root, which must be a node this one knows.
  virtual bool isKnownPeer(const Guid& node) = 0;
};

// Answers from the message service's peer table, held weakly between the
// layered service's start and stop; outside that window every answer is
// false. Thread-safety: any thread; the table reference has its own lock, so
// an answer racing a start or stop sees the table or no table, never half.
class PeerCapabilitiesProvider : public PeerCapabilitiesProviderInterface {
 public:
  PeerCapabilitiesProvider() = default;
  PeerCapabilitiesProvider(const PeerCapabilitiesProvider&) = delete;
  PeerCapabilitiesProvider& operator=(const PeerCapabilitiesProvider&) = delete;

  void setPeerTable(const boost::shared_ptr<net::messaging::PeerTable>& table) override
      EXCLUDES(mutex_);
  void clearPeerTable() override EXCLUDES(mutex_);
  // True when the table lives, has a Peer for `node` and that Peer's
  // negotiated "sn:" value is 2 or more.
  bool supportsProtocolStacks(const Guid& node) override;
  // Both ask supportsProtocolStacks (so an override changes all three).
  bool supportsForwarding(const Guid& node) override;
  bool supportsSourceTreeBroadcast(const Guid& node) override;
  bool isKnownPeer(const Guid& node) override;

 private:
  boost::shared_ptr<net::messaging::PeerTable> table() EXCLUDES(mutex_);

  kelda::Mutex mutex_;
  boost::weak_ptr<net::messaging::PeerTable> peerTable_ GUARDED_BY(mutex_);
};

// How an application installs a route selector.
class ForwardingProtocolConfigurationInterface {
 public:
  virtual ~ForwardingProtocolConfigurationInterface() = default;
  virtual void setRouteSelector(const boost::shared_ptr<RouteSelectorInterface>& selector) = 0;
  virtual void resetRouteSelector() = 0;
};

// Holds the forwarding layers' route selector: the NullRouteSelector made at
// construction until an application installs another. Thread-safety: any
// thread; the getters share a reader/writer lock that changes take
// exclusively, and no selector code runs under it.
class ForwardingProtocolConfigurator : public ForwardingProtocolConfigurationInterface {
 public:
  // `provider` is not owned and must outlive the configurator.
  explicit ForwardingProtocolConfigurator(PeerCapabilitiesProviderInterface* provider);
  ForwardingProtocolConfigurator(const ForwardingProtocolConfigurator&) = delete;
  ForwardingProtocolConfigurator& operator=(const ForwardingProtocolConfigurator&) = delete;

  // Throws std::invalid_argument "route selector" for an empty selector: the
  // layers call through the selector without a test.
  void setRouteSelector(const boost::shared_ptr<RouteSelectorInterface>& selector) override
      EXCLUDES(lock_);
  // Back to the very NullRouteSelector made at construction.
  void resetRouteSelector() override EXCLUDES(lock_);
  // The selector in force; the copy stays usable when it is replaced.
  boost::shared_ptr<RouteSelectorInterface> getRouteSelector() EXCLUDES(lock_);
  PeerCapabilitiesProviderInterface* getPeerCapabilitiesProvider() const { return provider_; }

 private:
  kelda::SharedMutex lock_;
  const boost::shared_ptr<RouteSelectorInterface> defaultRouteSelector_;
  boost::shared_ptr<RouteSelectorInterface> routeSelector_ GUARDED_BY(lock_);
  PeerCapabilitiesProviderInterface* const provider_;
};

// Builds the distribution trees of the broadcast layer. None exists in the
// product; the layer fixes only what it calls. Must tolerate calls from
// several threads.
class BroadcastTreeProviderInterface {
 public:
  virtual ~BroadcastTreeProviderInterface() = default;
  virtual boost::shared_ptr<BroadcastTree> getNodeDistributionTree() = 0;
  virtual boost::shared_ptr<BroadcastTree> getFailureDomainDistributionTree() = 0;
  virtual boost::shared_ptr<BroadcastTree> getFailureDomainDistributionTreeForAll() = 0;
  virtual boost::shared_ptr<std::vector<Guid>> getLocalFailureDomainPeers() = 0;
  virtual Guid getLocalFailureDomain() = 0;
  // Empty pointer: none.
  virtual boost::shared_ptr<std::vector<Guid>> getMessengerCandidates(const Guid& domain) = 0;
  virtual void reportMessengerFailure() = 0;
  virtual void reportUnreachable(const Guid& node) = 0;
};

// How an application installs a tree provider.
class SourceTreeBroadcastProtocolConfigurationInterface {
 public:
  virtual ~SourceTreeBroadcastProtocolConfigurationInterface() = default;
  virtual void setBroadcastTreeProvider(
      const boost::shared_ptr<BroadcastTreeProviderInterface>& provider) = 0;
  virtual void clearBroadcastTreeProvider() = 0;
};

// Holds the broadcast layers' tree provider; none at construction. Locking as
// the forwarding configurator's.
class SourceTreeBroadcastProtocolConfigurator
    : public SourceTreeBroadcastProtocolConfigurationInterface {
 public:
  // `provider` is not owned and must outlive the configurator.
  explicit SourceTreeBroadcastProtocolConfigurator(PeerCapabilitiesProviderInterface* provider);
  SourceTreeBroadcastProtocolConfigurator(const SourceTreeBroadcastProtocolConfigurator&) = delete;
  SourceTreeBroadcastProtocolConfigurator& operator=(
      const SourceTreeBroadcastProtocolConfigurator&) = delete;

  void setBroadcastTreeProvider(
      const boost::shared_ptr<BroadcastTreeProviderInterface>& provider) override EXCLUDES(lock_);
  void clearBroadcastTreeProvider() override EXCLUDES(lock_);
  // Empty when none is established.
  boost::shared_ptr<BroadcastTreeProviderInterface> getBroadcastTreeProvider() EXCLUDES(lock_);
  PeerCapabilitiesProviderInterface* getPeerCapabilitiesProvider() const { return provider_; }

 private:
  kelda::SharedMutex lock_;
  boost::shared_ptr<BroadcastTreeProviderInterface> broadcastTreeProvider_ GUARDED_BY(lock_);
  PeerCapabilitiesProviderInterface* const provider_;
};

}  // namespace net::proto
