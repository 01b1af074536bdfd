#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/managedservice.h"
#include "net/messaging/acceptbounds.h"
#include "net/messaging/channelfactory.h"
#include "net/messaging/messageservice.h"

namespace net::messaging {

// The message service the arbiter creates: the public MessageService and a
// ManagedService named "Message Service". It owns the process's peer
// capabilities provider and the two protocol configurators and the chain of
// services: the layered protocol service over the core service. Every public
// operation but the three configuration getters is passed on unchanged.
//
// Threads: start() and stop() from one controlling thread; the rest from any
// thread (ordered against start and stop by the core service's lock). What
// the chain throws passes unchanged ("MessageService is not running" before
// a successful start and after stop).
class ManagedMessageService : public MessageService, public ManagedService {
 public:
  // Builds the chain; nothing runs and no socket is open until start().
  // `acceptBounds`, when given, replaces the core service's bounds of the
  // settings (MessageServiceImpl).
  ManagedMessageService(const Guid& nodeId, const std::vector<ListenEndpoint>& listenEndpoints,
                        bool fastPathCapable, bool acceptOnly,
                        std::optional<AcceptBounds> acceptBounds = std::nullopt);
  // Stops the service when started.
  ~ManagedMessageService() override;

  // 0 when started (also when started already); 1 when the chain's start
  // failed, which leaves nothing running.
  int start() override;
  // Why the last start() failed ("cannot listen on <address>:<port>
  // (TCP|UDP): <reason>" for a listen endpoint); empty when it did not.
  std::string startFailure();
  // The exception behind that reason (the system_error of a listen endpoint,
  // with the system's code); null when it did not fail.
  std::exception_ptr startFailureCause();
  // Stops the chain when started; always 0.
  int stop() override;

  std::set<boost::asio::ip::tcp::endpoint> getLocalEndpoints() override;
  bool isPeerConnected(const Guid& node) override;
  bool isPeerVerified(const Guid& node) override;
  boost::shared_ptr<Session> joinSession(std::uint32_t number,
                                         boost::shared_ptr<SessionCallback> callback,
                                         const SessionOptions& options) override;
  boost::shared_ptr<Session> joinSession(std::uint32_t number,
                                         boost::shared_ptr<SessionCallback> callback,
                                         std::uint32_t flags, std::uint32_t queueDepth) override;
  boost::shared_ptr<Session> joinSession(std::uint32_t number,
                                         boost::shared_ptr<SessionCallback> callback,
                                         std::uint32_t flags) override;
  boost::shared_ptr<Session> joinSession(std::uint32_t number,
                                         boost::shared_ptr<SessionCallback> callback) override;
  void addPeer(const Guid& node,
               const std::set<boost::asio::ip::tcp::endpoint>& endpoints) override;
  void addPeerAsInitiator(const Guid& node,
                          const std::set<boost::asio::ip::tcp::endpoint>& endpoints) override;
  Guid discoverPeer(const boost::asio::ip::tcp::endpoint& endpoint) override;
  Guid discoverPeerAsInitiator(const boost::asio::ip::tcp::endpoint& endpoint) override;
  Guid testPeer(const boost::asio::ip::tcp::endpoint& endpoint) override;
  void dropPeer(const Guid& node) override;
  boost::shared_ptr<net::proto::ForwardingProtocolConfigurator> getForwardingConfigurator()
      override;
  boost::shared_ptr<net::proto::SourceTreeBroadcastProtocolConfigurator> getBroadcastConfigurator()
      override;
  boost::shared_ptr<net::proto::PeerCapabilitiesProvider> getPeerCapabilitiesProvider() override;
  void collectCounters(std::vector<CounterGroup>& groups) override;
  ConnectionStatus getPeerConnectionStatus(const Guid& node) override;
  std::int64_t getPeerLastResponseTime(const Guid& node) override;

  // The outer service of the chain, for components written against the
  // internal interface (and tests). Start and stop it only through this
  // object.
  MessageServiceInterface& service() { return *service_; }

 protected:
  // For tests: the chain over a given core service.
  ManagedMessageService(const Guid& nodeId, boost::shared_ptr<MessageServiceInterface> core);

 private:
  boost::shared_ptr<net::proto::PeerCapabilitiesProvider> peerCapabilitiesProvider_;
  boost::shared_ptr<net::proto::ForwardingProtocolConfigurator> forwardingConfigurator_;
  boost::shared_ptr<net::proto::SourceTreeBroadcastProtocolConfigurator> broadcastConfigurator_;
  boost::shared_ptr<MessageServiceInterface> service_;
};

}  // namespace net::messaging
