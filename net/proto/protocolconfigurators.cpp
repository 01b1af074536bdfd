/*
 * Holds what the protocol layers consult while running: the peer table, the route selector and the
 * broadcast tree provider. Getters copy a strong pointer under the lock, so a caller can go on
 * using its copy after a replacement. Setters swap the old pointer into a local declared before
 * the lock; locals die in reverse order, so the old object is released after unlocking.
 */
#include "net/proto/protocolconfigurators.h"

#include <stdexcept>

#include <boost/make_shared.hpp>

#include "net/messaging/peer.h"
#include "net/messaging/peertable.h"

namespace net::proto {

void PeerCapabilitiesProvider::setPeerTable(
    const boost::shared_ptr<net::messaging::PeerTable>& table) {
  kelda::MutexLock lock(mutex_);
  peerTable_ = table;
}

void PeerCapabilitiesProvider::clearPeerTable() {
  kelda::MutexLock lock(mutex_);
  peerTable_.reset();
}

boost::shared_ptr<net::messaging::PeerTable> PeerCapabilitiesProvider::table() {
  kelda::MutexLock lock(mutex_);
  // Empty when no table was set, when it was cleared, or when its owners have released it; callers
  // must test the result.
  return peerTable_.lock();
}

bool PeerCapabilitiesProvider::supportsProtocolStacks(const Guid& node) {
  // The strong reference keeps the table for the question's duration; the
  // Peer's own lock is taken without ours.
  const auto peers = table();
  if (!peers) return false;
  const auto peer = peers->find(node);
  if (!peer) return false;
  const int negotiation = peer->getSessionNegotiation();
  // 0 and 1 count as no support; a negotiated 2 is the first value that passes.
  return negotiation != 0 && negotiation != 1;
}

bool PeerCapabilitiesProvider::supportsForwarding(const Guid& node) {
  return supportsProtocolStacks(node);
}

bool PeerCapabilitiesProvider::supportsSourceTreeBroadcast(const Guid& node) {
  return supportsProtocolStacks(node);
}

bool PeerCapabilitiesProvider::isKnownPeer(const Guid& node) {
  const auto peers = table();
  return peers && peers->find(node);
}

// The default selector is declared ahead of routeSelector_ in the class, so it is already built
// when routeSelector_ copies it. Swapping those members would copy an empty pointer.
ForwardingProtocolConfigurator::ForwardingProtocolConfigurator(
    PeerCapabilitiesProviderInterface* provider)
    : defaultRouteSelector_(boost::make_shared<NullRouteSelector>()),
      routeSelector_(defaultRouteSelector_),
      provider_(provider) {}

void ForwardingProtocolConfigurator::setRouteSelector(
    const boost::shared_ptr<RouteSelectorInterface>& selector) {
  // Tested before anything changes, so a refused call leaves the current selector in force.
  if (!selector) throw std::invalid_argument("route selector");
  boost::shared_ptr<RouteSelectorInterface> previous;
  kelda::WriterLock lock(lock_);
  // The old selector is released after the lock (its destructor is not ours).
  previous.swap(routeSelector_);
  routeSelector_ = selector;
}

void ForwardingProtocolConfigurator::resetRouteSelector() {
  boost::shared_ptr<RouteSelectorInterface> previous;
  kelda::WriterLock lock(lock_);
  previous.swap(routeSelector_);
  routeSelector_ = defaultRouteSelector_;
}

boost::shared_ptr<RouteSelectorInterface> ForwardingProtocolConfigurator::getRouteSelector() {
  kelda::ReaderLock lock(lock_);
  return routeSelector_;
}

SourceTreeBroadcastProtocolConfigurator::SourceTreeBroadcastProtocolConfigurator(
    PeerCapabilitiesProviderInterface* provider)
    : provider_(provider) {}

void SourceTreeBroadcastProtocolConfigurator::setBroadcastTreeProvider(
    const boost::shared_ptr<BroadcastTreeProviderInterface>& provider) {
  // Unlike the route selector, an empty provider is accepted here and has the same effect as
  // clearing.
  boost::shared_ptr<BroadcastTreeProviderInterface> previous;
  kelda::WriterLock lock(lock_);
  previous.swap(broadcastTreeProvider_);
  broadcastTreeProvider_ = provider;
}

void SourceTreeBroadcastProtocolConfigurator::clearBroadcastTreeProvider() {
  boost::shared_ptr<BroadcastTreeProviderInterface> previous;
  kelda::WriterLock lock(lock_);
  // The swap leaves the member empty, so clearing twice does no harm.
  previous.swap(broadcastTreeProvider_);
}

boost::shared_ptr<BroadcastTreeProviderInterface>
SourceTreeBroadcastProtocolConfigurator::getBroadcastTreeProvider() {
  kelda::ReaderLock lock(lock_);
  return broadcastTreeProvider_;
}

}  // namespace net::proto
