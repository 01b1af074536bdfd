#pragma once

#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/logger.h"
#include "net/messaging/channel.h"
#include "net/messaging/peercapabilities.h"
#include "net/messaging/queuenode.h"
#include "net/messaging/syscallwrapper.h"

namespace net::messaging {

// One address the message service listens on, and whether peers should
// prefer it.
struct ListenEndpoint {
  boost::asio::ip::tcp::endpoint endpoint;
  bool preferred = false;
};

// Decides what a freshly negotiated TCP connection becomes and builds it: a
// framed channel (KeldapV0Channel) over a TLS or a clear stream, or the
// FastPath channel (StreamChannel). It also states this node's capabilities
// for the negotiation, and owns the node's two TLS contexts (TLS 1.2 only,
// compression off): one for the connections it accepted, one for those it
// made.
//
// The connecting side's capabilities decide: its requested priority, and
// whether it asked for a secure channel (honoured when the other side
// supports secure mode and the priority is not 5). An accepting node loads
// its Diffie-Hellman parameters, certificate chain and private key from the
// files that "ControlPlane/Security/DhFile", "ControlPlane/Security/Certificate"
// and "ControlPlane/Security/Key" name, again for every secure connection it
// accepts. Neither side verifies the other's certificate: a node is known by
// the identifier exchanged in the negotiation. "Net/Federation/SecureChannels"
// set to "disabled" makes secure requests clear connections (still counted as
// secure mode by the peer).
//
// Held by boost::shared_ptr by the message service, its negotiators and its
// listening servers. Channels are built unstarted; the negotiator prepares
// them (postHandler) and the peer starts them.
//
// Thread-safety: localCapabilities() and createChannel() run on the message
// service's I/O thread, one at a time; the factory takes no lock (the TLS
// contexts change only there).
class ChannelFactory {
 public:
  // `io` (every channel built runs on it) and `pool` are not owned and must
  // outlive the factory and its channels; `endpoints` is copied. Initialises
  // OpenSSL. Throws boost::system::system_error ("context") when a TLS
  // context cannot be made.
  ChannelFactory(boost::asio::io_context& io, QueueNodePool& pool,
                 std::vector<ListenEndpoint> endpoints);
  virtual ~ChannelFactory();

  ChannelFactory(const ChannelFactory&) = delete;
  ChannelFactory& operator=(const ChannelFactory&) = delete;

  // This node's capabilities: the listen endpoints (preferred or not), the
  // protocol "keldapv0://", 3 sockets (1 when
  // "Net/PeerMsgMultiSocketSupport/Enable" is "0" or "false"), session
  // negotiation 2 and secure mode supported. Throws KeldaConfig::BadValue (a
  // boost::bad_lexical_cast naming the key and the text) when that key holds
  // anything but a boolean.
  virtual PeerCapabilities localCapabilities();

  // The channel for the connection `socket` to node `peer`, given both sides'
  // capabilities; `accepted` is true on the side that accepted the
  // connection. Empty when no channel can be built: the two sides have no
  // protocol in common, or the accepting side's TLS files cannot be loaded
  // (logged "Failed to create a secure channel <reason>:" at error level;
  // for a file that fails to load, followed by " \"<file>\": " and OpenSSL's
  // reasons).
  virtual boost::shared_ptr<Channel> createChannel(
      const Guid& peer, const boost::shared_ptr<boost::asio::ip::tcp::socket>& socket,
      const PeerCapabilities& local, const PeerCapabilities& remote, bool accepted);

 private:
  // A TLS framed channel in the server role, the node's files loaded anew.
  boost::shared_ptr<Channel> createAcceptedSecureChannel(
      const Guid& peer, const boost::shared_ptr<boost::asio::ip::tcp::socket>& socket,
      ChannelPriority priority);

  const boost::shared_ptr<KeldaLogger> logger_;
  boost::asio::io_context& io_;
  QueueNodePool& pool_;
  const std::vector<ListenEndpoint> endpoints_;
  // Changed only by createChannel(), on the I/O thread.
  boost::asio::ssl::context serverContext_;
  boost::asio::ssl::context clientContext_;
  SyscallWrapperImpl syscallWrapper_;
};

}  // namespace net::messaging
