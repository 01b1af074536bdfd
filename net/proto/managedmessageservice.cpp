/*
 * Offers the public message service on top of a chain it builds itself: a core service wrapped by
 * the layered protocol service. Calls go to the outer service, with the simpler public signatures
 * turned into the options and flags that its interface takes. The started state of the base class
 * guards start() and stop(), so that repeating either has no effect on the chain. The capabilities
 * provider and the configurators are kept here because the chain reaches them through plain
 * pointers, which makes the order of construction and destruction matter.
 */
#include "net/proto/managedmessageservice.h"

#include <utility>

#include <boost/make_shared.hpp>

#include "net/messaging/messageserviceimpl.h"
#include "net/proto/layeredprotocolmessageservice.h"
#include "net/proto/protocolconfigurators.h"

namespace net::messaging {

// Builds the real core and delegates to the constructor below. MessageServiceImpl takes acceptOnly
// before fastPathCapable, the reverse of the order here; both are bool, so a mix-up would compile
// without an error.
ManagedMessageService::ManagedMessageService(const Guid& nodeId,
                                             const std::vector<ListenEndpoint>& listenEndpoints,
                                             bool fastPathCapable, bool acceptOnly,
                                             std::optional<AcceptBounds> acceptBounds)
    : ManagedMessageService(nodeId, boost::make_shared<MessageServiceImpl>(
                                        nodeId, listenEndpoints, acceptOnly, fastPathCapable,
                                        kDefaultNegotiationTimeout, acceptBounds)) {}

// The configurators take a plain pointer to the provider, and the service plain pointers to the
// configurators. Members are initialised in the order of their declaration, so the header must
// keep provider, configurators, service in that order.
ManagedMessageService::ManagedMessageService(const Guid& nodeId,
                                             boost::shared_ptr<MessageServiceInterface> core)
    : ManagedService("Message Service"),
      peerCapabilitiesProvider_(boost::make_shared<net::proto::PeerCapabilitiesProvider>()),
      forwardingConfigurator_(boost::make_shared<net::proto::ForwardingProtocolConfigurator>(
          peerCapabilitiesProvider_.get())),
      broadcastConfigurator_(
          boost::make_shared<net::proto::SourceTreeBroadcastProtocolConfigurator>(
              peerCapabilitiesProvider_.get())),
      service_(boost::make_shared<LayeredProtocolMessageServiceImpl>(
          nodeId, forwardingConfigurator_.get(), broadcastConfigurator_.get(), std::move(core))) {}

// Users go before what they point to: first the running chain is stopped, then the service is
// released, then the configurators, and last the provider.
ManagedMessageService::~ManagedMessageService() {
  stop();
  service_.reset();
  broadcastConfigurator_.reset();
  forwardingConfigurator_.reset();
  peerCapabilitiesProvider_.reset();
}

// A second call while started returns 0 without reaching the chain. A failed start leaves the
// state at not started, so start() can be called again and a later stop() does nothing.
int ManagedMessageService::start() {
  if (isStarted()) return 0;
  const int result = service_->start();
  setStarted(result == 0);
  return result;
}

std::string ManagedMessageService::startFailure() {
  return service_->startFailure();
}

std::exception_ptr ManagedMessageService::startFailureCause() {
  return service_->startFailureCause();
}

int ManagedMessageService::stop() {
  if (isStarted()) {
    service_->stop();
    setStarted(false);
  }
  return 0;
}

std::set<boost::asio::ip::tcp::endpoint> ManagedMessageService::getLocalEndpoints() {
  return service_->getLocalEndpoints();
}

bool ManagedMessageService::isPeerConnected(const Guid& node) {
  return service_->isPeerConnected(node);
}

bool ManagedMessageService::isPeerVerified(const Guid& node) {
  return service_->isPeerVerified(node);
}

boost::shared_ptr<Session> ManagedMessageService::joinSession(
    std::uint32_t number, boost::shared_ptr<SessionCallback> callback,
    const SessionOptions& options) {
  return service_->joinSession(number, std::move(callback), options);
}

// Both values count as given, even when they are 0: with the broadcast flag, a queueDepth of 0
// gives the distribution stack a depth of 0 and not one based on the default setting.
boost::shared_ptr<Session> ManagedMessageService::joinSession(
    std::uint32_t number, boost::shared_ptr<SessionCallback> callback, std::uint32_t flags,
    std::uint32_t queueDepth) {
  SessionOptions options;
  options.flags = flags;
  options.queueDepth = queueDepth;
  return service_->joinSession(number, std::move(callback), options);
}

// The queue depth stays unset here, so with the broadcast flag the distribution stack multiplies
// the default depth from the settings.
boost::shared_ptr<Session> ManagedMessageService::joinSession(
    std::uint32_t number, boost::shared_ptr<SessionCallback> callback, std::uint32_t flags) {
  SessionOptions options;
  options.flags = flags;
  return service_->joinSession(number, std::move(callback), options);
}

// Empty options mean flags of 0 further down, so the caller gets the core's plain session without
// a stack.
boost::shared_ptr<Session> ManagedMessageService::joinSession(
    std::uint32_t number, boost::shared_ptr<SessionCallback> callback) {
  return service_->joinSession(number, std::move(callback), SessionOptions());
}

// Differs from addPeerAsInitiator() in nothing but the last argument, the initiate flag;
// discoverPeer() and discoverPeerAsInitiator() form the same kind of pair.
void ManagedMessageService::addPeer(const Guid& node,
                                    const std::set<boost::asio::ip::tcp::endpoint>& endpoints) {
  service_->addPeer(node, endpoints, false);
}

void ManagedMessageService::addPeerAsInitiator(
    const Guid& node, const std::set<boost::asio::ip::tcp::endpoint>& endpoints) {
  service_->addPeer(node, endpoints, true);
}

Guid ManagedMessageService::discoverPeer(const boost::asio::ip::tcp::endpoint& endpoint) {
  return service_->discoverPeer(endpoint, false);
}

Guid ManagedMessageService::discoverPeerAsInitiator(
    const boost::asio::ip::tcp::endpoint& endpoint) {
  return service_->discoverPeer(endpoint, true);
}

Guid ManagedMessageService::testPeer(const boost::asio::ip::tcp::endpoint& endpoint) {
  return service_->testPeer(endpoint);
}

void ManagedMessageService::dropPeer(const Guid& node) {
  service_->dropPeer(node);
}

// Returns the object the layered service and its forwarding factory were built with, not a copy,
// so a caller works on the same configurator as the stacks.
boost::shared_ptr<net::proto::ForwardingProtocolConfigurator>
ManagedMessageService::getForwardingConfigurator() {
  return forwardingConfigurator_;
}

boost::shared_ptr<net::proto::SourceTreeBroadcastProtocolConfigurator>
ManagedMessageService::getBroadcastConfigurator() {
  return broadcastConfigurator_;
}

// This is the provider both configurators point to. The chain gives it the core's peer table in
// start() and takes the table away again in stop().
boost::shared_ptr<net::proto::PeerCapabilitiesProvider>
ManagedMessageService::getPeerCapabilitiesProvider() {
  return peerCapabilitiesProvider_;
}

void ManagedMessageService::collectCounters(std::vector<CounterGroup>& groups) {
  service_->collectCounters(groups);
}

ConnectionStatus ManagedMessageService::getPeerConnectionStatus(const Guid& node) {
  return service_->getPeerConnectionStatus(node);
}

std::int64_t ManagedMessageService::getPeerLastResponseTime(const Guid& node) {
  return service_->getPeerLastResponseTime(node);
}

}  // namespace net::messaging
