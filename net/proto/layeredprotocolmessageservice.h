#pragma once

#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "common/classlib/eventloop.h"
#include "common/classlib/guid.h"
#include "common/classlib/logger.h"
#include "net/messaging/messageservice.h"

namespace net::proto {
class ForwardingProtocolConfigurator;
class ForwardingProtocolStackFactory;
class ProtocolStackFactory;
class RelaySessionCallback;
class SourceTreeBroadcastProtocolConfigurator;
class SourceTreeBroadcastProtocolStackFactory;
}  // namespace net::proto

namespace net::messaging {

class MultiStackSession;

// Adds protocol stacks to the sessions that ask for them and passes every
// other call to the core service: a join with flag 0x08 gets a forwarding
// stack (composite id 0x8000 | n), one with 0x10 the broadcast source and
// distribution stacks (0x4000 | n, 0x2000 | n). Owns the event loop
// "msgprot" on which the layers relay, the three stack factories and the
// relay session 18 (joined with 0x08, so 0x8012) through which this node
// forwards other nodes' messages.
//
// Threads: start() and stop() from one controlling thread, never from
// "msgprot"; everything else from any thread.
class LayeredProtocolMessageServiceImpl : public MessageServiceInterface {
 public:
  static constexpr std::uint32_t kRelaySession = 18;
  static constexpr std::uint64_t kDefaultMaxMessageSize = 1048576;

  // The configurators are not owned and must outlive the service. Reads the
  // fan-out factor (/net/proto/broadcast/BroadcastFanoutFactor, default 16).
  LayeredProtocolMessageServiceImpl(const Guid& localNodeId,
                                    net::proto::ForwardingProtocolConfigurator* forwarding,
                                    net::proto::SourceTreeBroadcastProtocolConfigurator* broadcast,
                                    boost::shared_ptr<MessageServiceInterface> core);
  ~LayeredProtocolMessageServiceImpl() override;
  LayeredProtocolMessageServiceImpl(const LayeredProtocolMessageServiceImpl&) = delete;
  LayeredProtocolMessageServiceImpl& operator=(const LayeredProtocolMessageServiceImpl&) = delete;

  // Starts the core, hands its peer table to the capabilities provider,
  // starts "msgprot" and joins the relay session. 0 on success; 1 when the
  // core did not start, or when a later step threw: then logged at fatal
  // level "Exception during startup: <text>" and everything already running
  // is stopped again in reverse order, so that a later start begins afresh.
  int start() override;
  // The core's reason when the core did not start, else the text of what
  // the later step threw; empty after a successful start.
  std::string startFailure() override;
  std::exception_ptr startFailureCause() override;
  // Leaves the relay session, stops "msgprot", takes the peer table away,
  // stops the core. Harmless when not started.
  void stop() override;

  std::set<boost::asio::ip::tcp::endpoint> getLocalEndpoints() override;
  bool isPeerConnected(const Guid& node) override;
  bool isPeerVerified(const Guid& node) override;
  ConnectionStatus getPeerConnectionStatus(const Guid& node) override;
  std::int64_t getPeerLastResponseTime(const Guid& node) override;
  // The core's join; with 0x08 or 0x10 a MultiStackSession over it and the
  // stacks. What the core's joins throw passes to the caller, everything made
  // so far released. A number above 255 with either flag ends the process.
  boost::shared_ptr<Session> joinSession(std::uint32_t number,
                                         boost::shared_ptr<SessionCallback> callback,
                                         const SessionOptions& options) override;
  void addPeer(const Guid& node, const std::set<boost::asio::ip::tcp::endpoint>& endpoints,
               bool initiate) override;
  Guid discoverPeer(const boost::asio::ip::tcp::endpoint& endpoint, bool initiate) override;
  void dropPeer(const Guid& node) override;
  Guid testPeer(const boost::asio::ip::tcp::endpoint& endpoint) override;
  boost::shared_ptr<ChannelFactory> getChannelFactory() override;
  boost::shared_ptr<PeerTable> getPeerTable() override;
  boost::shared_ptr<SessionTable> getSessionTable() override;
  // The core's groups, then "Forwarding Protocol" and one "Source Tree
  // Broadcast Protocol".
  void collectCounters(std::vector<CounterGroup>& groups) override;

 private:
  template <class Factory>
  void addStack(Factory& factory, std::uint32_t number, const SessionOptions& options,
                const boost::shared_ptr<SessionCallback>& callback, MultiStackSession& session);
  void undoStart(bool loopStarted);

  const boost::shared_ptr<KeldaLogger> logger_;
  const Guid localNodeId_;
  const boost::shared_ptr<MessageServiceInterface> core_;
  kelda::EventLoop eventLoop_;
  boost::thread eventLoopThread_;
  net::proto::ForwardingProtocolConfigurator* const forwardingConfigurator_;
  const boost::shared_ptr<net::proto::ForwardingProtocolStackFactory> forwardingFactory_;
  const boost::shared_ptr<net::proto::SourceTreeBroadcastProtocolStackFactory> broadcastFactory_;
  const boost::shared_ptr<net::proto::SourceTreeBroadcastProtocolStackFactory> distributionFactory_;
  boost::shared_ptr<Session> relaySession_;
  const boost::shared_ptr<net::proto::RelaySessionCallback> relayCallback_;
  const std::uint32_t broadcastFanoutFactor_;
  bool started_ = false;
  // Written and read by the controlling thread only.
  std::string startFailure_;
  std::exception_ptr startFailureCause_;
};

}  // namespace net::messaging
