#pragma once

#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/guid.h"
#include "net/messaging/peer.h"
#include "net/messaging/session.h"
#include "net/messaging/sessioncallback.h"

namespace net::proto {
class ForwardingProtocolConfigurator;
class SourceTreeBroadcastProtocolConfigurator;
class PeerCapabilitiesProvider;
}  // namespace net::proto

namespace net::messaging {

class ChannelFactory;
class PeerTable;
class SessionTable;

// A named, ordered list of (counter name, value text) pairs that counter
// collection appends to.
struct CounterGroup {
  std::string name;
  std::vector<std::pair<std::string, std::string>> counters;
};

// How the rest of the process reaches the cluster's nodes: join numbered
// sessions, name, discover, test and drop peers, ask for their status. Each
// implementation says which threads may call it and what it throws.
class MessageService {
 public:
  MessageService() = default;
  MessageService(const MessageService&) = delete;
  MessageService& operator=(const MessageService&) = delete;
  virtual ~MessageService() = default;

  virtual std::set<boost::asio::ip::tcp::endpoint> getLocalEndpoints() = 0;
  virtual bool isPeerConnected(const Guid& node) = 0;
  // Whether `node` is a peer whose identity this service trusts (its channels
  // are marked verified): what a receiver checks before acting on a sender's
  // claimed identifier.
  virtual bool isPeerVerified(const Guid& node) = 0;
  virtual boost::shared_ptr<Session> joinSession(std::uint32_t number,
                                                 boost::shared_ptr<SessionCallback> callback,
                                                 const SessionOptions& options) = 0;
  virtual boost::shared_ptr<Session> joinSession(std::uint32_t number,
                                                 boost::shared_ptr<SessionCallback> callback,
                                                 std::uint32_t flags, std::uint32_t queueDepth) = 0;
  virtual boost::shared_ptr<Session> joinSession(std::uint32_t number,
                                                 boost::shared_ptr<SessionCallback> callback,
                                                 std::uint32_t flags) = 0;
  virtual boost::shared_ptr<Session> joinSession(std::uint32_t number,
                                                 boost::shared_ptr<SessionCallback> callback) = 0;
  virtual void addPeer(const Guid& node,
                       const std::set<boost::asio::ip::tcp::endpoint>& endpoints) = 0;
  virtual void addPeerAsInitiator(const Guid& node,
                                  const std::set<boost::asio::ip::tcp::endpoint>& endpoints) = 0;
  // The node found at `endpoint`; the nil Guid when none.
  virtual Guid discoverPeer(const boost::asio::ip::tcp::endpoint& endpoint) = 0;
  virtual Guid discoverPeerAsInitiator(const boost::asio::ip::tcp::endpoint& endpoint) = 0;
  // The node answering at `endpoint`; the nil Guid on failure.
  virtual Guid testPeer(const boost::asio::ip::tcp::endpoint& endpoint) = 0;
  virtual void dropPeer(const Guid& node) = 0;
  virtual boost::shared_ptr<net::proto::ForwardingProtocolConfigurator>
  getForwardingConfigurator() = 0;
  virtual boost::shared_ptr<net::proto::SourceTreeBroadcastProtocolConfigurator>
  getBroadcastConfigurator() = 0;
  virtual boost::shared_ptr<net::proto::PeerCapabilitiesProvider> getPeerCapabilitiesProvider() = 0;
  // Appends the service's counter groups to `groups`.
  virtual void collectCounters(std::vector<CounterGroup>& groups) = 0;
  // notConnected also when the service has no Peer for the node.
  virtual ConnectionStatus getPeerConnectionStatus(const Guid& node) = 0;
  // Monotonic milliseconds of the node's last response; 0 without a Peer.
  virtual std::int64_t getPeerLastResponseTime(const Guid& node) = 0;
};

// The chain of services inside the message service: the layered service
// wraps the core service (MessageServiceImpl) through this interface.
class MessageServiceInterface {
 public:
  // 0 started, 1 failed (the service is then stopped again).
  virtual int start() = 0;
  virtual void stop() = 0;
  // Why the last start() failed, as one line for an operator (for a listen
  // endpoint that cannot be bound: "cannot listen on <address>:<port>
  // (TCP|UDP): <reason>"); empty after a successful start and before any.
  // The thread that starts and stops the service.
  virtual std::string startFailure() { return std::string(); }
  // The exception behind that reason (for a listen endpoint, the
  // boost::system::system_error that carries the system's code), for the
  // owner to tell whether a restart may mend it; null when none. The same
  // thread.
  virtual std::exception_ptr startFailureCause() { return nullptr; }
  virtual std::set<boost::asio::ip::tcp::endpoint> getLocalEndpoints() = 0;
  virtual bool isPeerConnected(const Guid& node) = 0;
  // Whether `node` is a peer whose identity this service trusts (its channels
  // are marked verified); false for a node without a Peer.
  virtual bool isPeerVerified(const Guid& node) = 0;
  virtual ConnectionStatus getPeerConnectionStatus(const Guid& node) = 0;
  virtual std::int64_t getPeerLastResponseTime(const Guid& node) = 0;
  virtual boost::shared_ptr<Session> joinSession(std::uint32_t number,
                                                 boost::shared_ptr<SessionCallback> callback,
                                                 const SessionOptions& options) = 0;
  virtual void addPeer(const Guid& node, const std::set<boost::asio::ip::tcp::endpoint>& endpoints,
                       bool initiate) = 0;
  virtual Guid discoverPeer(const boost::asio::ip::tcp::endpoint& endpoint, bool initiate) = 0;
  virtual void dropPeer(const Guid& node) = 0;
  virtual Guid testPeer(const boost::asio::ip::tcp::endpoint& endpoint) = 0;
  // Empty before the first start and after stop.
  virtual boost::shared_ptr<ChannelFactory> getChannelFactory() = 0;
  virtual boost::shared_ptr<PeerTable> getPeerTable() = 0;
  virtual boost::shared_ptr<SessionTable> getSessionTable() = 0;
  virtual void collectCounters(std::vector<CounterGroup>& groups) = 0;
  virtual ~MessageServiceInterface() = default;
};

}  // namespace net::messaging
