#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/logger.h"
#include "common/classlib/singleton.h"
#include "net/proto/protocollayer.h"
#include "upgrade/featurelevel.h"

namespace net::proto {

class ForwardingProtocolConfigurator;

// The middle layer of a forwarding stack ("FWD"): lets a session reach a
// node through intermediate nodes. A send asks the route selector for the
// next hop; when that is the destination the message goes to the
// destination's plain session without a header; otherwise a 40-byte
// forwarding header goes in front and the frame is addressed to the next
// hop's relay session (0x8012). A received header is delivered upward with
// its source as sender when this node is the destination, else relayed on
// with one TTL step less (posted to the event loop).
//
// A relaying neighbour writes every header field, so a received header is
// checked before use: source and destination set, the source not this node,
// the destination session a forwarding id, and a relay never goes back to the
// neighbour, to the source or to this node. A header failing a check is
// dropped with a rate-limited warning.
//
// Threads: sendDownCall on the sender's, up-calls on the receiving thread,
// deferredSendDownCall on the event loop. No mutable state.
class ForwardingProtocolLayer : public ProtocolLayer {
 public:
  static constexpr std::uint16_t kRelaySessionId = 0x8012;
  static constexpr std::uint32_t kForwardingLevel = 524;

  // `configurator` is not owned and must outlive the layer.
  ForwardingProtocolLayer(const Guid& localNodeId, std::int32_t defaultPriority,
                          ForwardingProtocolConfigurator* configurator, kelda::EventLoop* eventLoop,
                          boost::shared_ptr<ProtocolLayer> layerBelow,
                          SingletonWrapper<FeatureLevel const> featureLevel);

  // Errors: required_parameter_missing without a composite session id in
  // `options`, else the layer below's. The caller's message is never
  // changed: a header goes on a new list sharing its buffers.
  bool sendDownCall(const MessagePtr& message, const Guid& destination, std::uint32_t mflags,
                    const net::messaging::SendOptions& options,
                    boost::system::error_code& error) override;
  // Reserves the header buffer in front of the body; false below 40 bytes.
  bool allocateUpCall(std::uint32_t mflags, std::uint64_t size, MessagePtr& message) override;
  void receiveUpCall(const MessagePtr& message, const Guid& neighbour,
                     std::uint32_t mflags) override;
  boost::system::error_code deferredSendDownCall(const boost::shared_ptr<ProtocolLayer>& keepAlive,
                                                 const MessagePtr& message, const Guid& nextHop,
                                                 std::uint32_t mflags,
                                                 net::messaging::SendOptions options) override;

  // True when the cluster's feature level is above 524.
  virtual bool isForwardingSupported(const Guid& destination);
  // False only for a TTL option of 0.
  virtual bool ttlAllowsForwarding(const net::messaging::SendOptions& options);

  // The process-wide default TTL (configuration, read once).
  static std::uint8_t defaultTtl();

 private:
  void dropMalformed(const Guid& neighbour, const char* why);

  const boost::shared_ptr<KeldaLogger> logger_;
  const Guid localNodeId_;
  const std::int32_t defaultPriority_;
  ForwardingProtocolConfigurator* const configurator_;
  const SingletonWrapper<FeatureLevel const> featureLevel_;
};

}  // namespace net::proto
