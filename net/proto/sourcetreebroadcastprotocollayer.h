#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/logger.h"
#include "net/proto/protocollayer.h"

namespace net::proto {

class BroadcastTreeProviderInterface;
class SourceTreeBroadcastHeaderBuffer;
class SourceTreeBroadcastProtocolConfigurator;

// The middle layer of the two broadcast stacks of a session ("STBCAST"). A
// send delivers one message to every node of a distribution tree that the
// configurator's tree provider builds afresh for it: this node, the root,
// sends to its own children with the whole tree in a 1098-byte header, and
// every receiving node relays to its children (posted to the event loop) and
// delivers the body upward with the root as source. A failure-domain tree
// first distributes inside this node's failure domain, then to one messenger
// of each child failure domain.
//
// A relaying neighbour writes the header, so a node tree is used only when
// its members are distinct, its parent entries in range, this node's parent
// chain reaches the root, the neighbour is this node's parent and the root is
// a known peer other than this node; a failure-domain tree is relayed only
// with the same shape. Anything else is dropped with a rate-limited warning.
//
// Threads: sendDownCall on the sender's (several at once), up-calls on the
// receiving thread, deferred operations on the event loop. No mutable state.
class SourceTreeBroadcastProtocolLayer : public ProtocolLayer {
 public:
  // `configurator` is not owned and must outlive the layer.
  SourceTreeBroadcastProtocolLayer(const Guid& localNodeId,
                                   SourceTreeBroadcastProtocolConfigurator* configurator,
                                   kelda::EventLoop* eventLoop,
                                   boost::shared_ptr<ProtocolLayer> layerBelow);
  ~SourceTreeBroadcastProtocolLayer() override;

  // The broadcast send: true when every send of the first step was
  // accepted. Errors: required_parameter_missing (options not from the
  // multi-stack session, or an unknown tree type); full_broadcast_failure
  // without a tree provider or when every send was refused;
  // partial_broadcast_failure; queue_full; system error 134 for a node tree
  // whose root is not this node. The caller's message is never changed: the
  // header goes on a new list sharing its buffers.
  bool sendDownCall(const MessagePtr& message, const Guid& destination, std::uint32_t mflags,
                    const net::messaging::SendOptions& options,
                    boost::system::error_code& error) override;
  // Reserves the header buffer; false below 1098 bytes.
  bool allocateUpCall(std::uint32_t mflags, std::uint64_t size, MessagePtr& message) override;
  void receiveUpCall(const MessagePtr& message, const Guid& from, std::uint32_t mflags) override;
  boost::system::error_code deferredSendDownCall(const boost::shared_ptr<ProtocolLayer>& keepAlive,
                                                 const MessagePtr& message, const Guid& destination,
                                                 std::uint32_t mflags,
                                                 net::messaging::SendOptions options) override;

  virtual boost::system::error_code deferredSendToPeers(
      const boost::shared_ptr<ProtocolLayer>& keepAlive, const MessagePtr& message,
      std::uint32_t mflags, net::messaging::SendOptions options);
  virtual boost::system::error_code deferredSendToFailureDomain(
      const boost::shared_ptr<ProtocolLayer>& keepAlive, const MessagePtr& message,
      const Guid& domain, std::uint32_t mflags, net::messaging::SendOptions options);
  // Success when the composite id is set, the broadcast flag is non-zero and
  // the tree type (when set) is 0 or 1; else required_parameter_missing.
  virtual boost::system::error_code validateOptions(const net::messaging::SendOptions& options);
  virtual boost::system::error_code combineResults(bool queueFull, bool anyFailed,
                                                   bool someSucceeded);
  virtual bool sendViaNodeDistributionTree(
      const boost::shared_ptr<BroadcastTreeProviderInterface>& provider, const MessagePtr& message,
      const Guid& destination, std::uint32_t mflags, const net::messaging::SendOptions& options,
      boost::system::error_code& error);
  virtual bool sendViaFailureDomainDistributionTree(
      const boost::shared_ptr<BroadcastTreeProviderInterface>& provider, const MessagePtr& message,
      const Guid& destination, std::uint32_t mflags, const net::messaging::SendOptions& options,
      boost::system::error_code& error);
  virtual boost::system::error_code sendToPeers(
      const boost::shared_ptr<BroadcastTreeProviderInterface>& provider, const MessagePtr& message,
      std::uint32_t mflags, const net::messaging::SendOptions& options);
  virtual boost::system::error_code sendToFailureDomain(
      const boost::shared_ptr<BroadcastTreeProviderInterface>& provider, const MessagePtr& message,
      const Guid& domain, std::uint32_t mflags, const net::messaging::SendOptions& options);
  // True when the message is to be delivered here.
  virtual bool relayNodeTreeMessage(
      const boost::intrusive_ptr<SourceTreeBroadcastHeaderBuffer>& header,
      const MessagePtr& message, const Guid& from, std::uint32_t mflags);
  virtual bool relayFailureDomainTreeMessage(
      const boost::intrusive_ptr<SourceTreeBroadcastHeaderBuffer>& header,
      const MessagePtr& message, const Guid& from, std::uint32_t mflags);
  virtual void postSendToPeers(const MessagePtr& message, std::uint32_t mflags,
                               const net::messaging::SendOptions& options);
  virtual void postSendToFailureDomain(const MessagePtr& message, const Guid& domain,
                                       std::uint32_t mflags,
                                       const net::messaging::SendOptions& options);

 private:
  net::messaging::SendOptions relayOptions(const SourceTreeBroadcastHeaderBuffer& header) const;
  void dropMalformed(const Guid& from, const char* why);

  const boost::shared_ptr<KeldaLogger> logger_;
  const Guid localNodeId_;
  SourceTreeBroadcastProtocolConfigurator* const configurator_;
  const std::string statistics_;
};

}  // namespace net::proto
