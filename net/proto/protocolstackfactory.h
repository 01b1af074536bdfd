#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/classlib/guid.h"
#include "net/messaging/messageservice.h"
#include "net/messaging/sessioncallback.h"
#include "net/proto/protocollayer.h"

namespace kelda {
class EventLoop;
}

namespace net::messaging {
class LayeredProtocolSession;
class LayeredProtocolSessionCallback;
}  // namespace net::messaging

namespace net::proto {

class ForwardingProtocolConfigurator;
class SourceTreeBroadcastProtocolConfigurator;

// Makes the composite ids of one kind of stack (stack type in the high
// byte, session number in the low byte) and reports its counters. No
// mutable state: any thread.
class ProtocolStackFactory {
 public:
  ProtocolStackFactory(std::string name, std::uint8_t stackType);
  virtual ~ProtocolStackFactory() = default;
  ProtocolStackFactory(const ProtocolStackFactory&) = delete;
  ProtocolStackFactory& operator=(const ProtocolStackFactory&) = delete;

  virtual std::string name() const { return name_; }
  // stackType << 8 | sessionNumber. Ends the process ("sessionId exceeds
  // max id") above 255.
  virtual std::uint16_t makeCompositeId(std::uint32_t sessionNumber);
  // Appends this factory's counter group; the base adds nothing.
  virtual void collectCounters(std::vector<net::messaging::CounterGroup>& groups);

 private:
  const std::string name_;
  const std::uint8_t stackType_;
};

// "[FWD]", stack type 128: bottom, forwarding and top layers.
class ForwardingProtocolStackFactory : public ProtocolStackFactory {
 public:
  // `configurator` is not owned and must outlive the factory and its stacks.
  explicit ForwardingProtocolStackFactory(ForwardingProtocolConfigurator* configurator);

  // "Forwarding Protocol", nine counters, each "0".
  void collectCounters(std::vector<net::messaging::CounterGroup>& groups) override;
  // Builds the stack over the layered session's underlying session and the
  // callback's user callback, and wires both ends in. Runs on the joining
  // thread; throws std::bad_alloc.
  boost::shared_ptr<ProtocolStack> createStack(
      const Guid& localNodeId, std::uint32_t sessionNumber, kelda::EventLoop* eventLoop,
      const boost::shared_ptr<net::messaging::LayeredProtocolSession>& session,
      const boost::shared_ptr<net::messaging::LayeredProtocolSessionCallback>& callback);

 private:
  ForwardingProtocolConfigurator* const configurator_;
};

// "[STBCAST]" (64) or "[STBDIST]" (32): bottom, broadcast and top layers.
class SourceTreeBroadcastProtocolStackFactory : public ProtocolStackFactory {
 public:
  SourceTreeBroadcastProtocolStackFactory(SourceTreeBroadcastProtocolConfigurator* configurator,
                                          std::string name, std::uint8_t stackType);

  // "Source Tree Broadcast Protocol", nine counters, each "0".
  void collectCounters(std::vector<net::messaging::CounterGroup>& groups) override;
  boost::shared_ptr<ProtocolStack> createStack(
      const Guid& localNodeId, std::uint32_t sessionNumber, kelda::EventLoop* eventLoop,
      const boost::shared_ptr<net::messaging::LayeredProtocolSession>& session,
      const boost::shared_ptr<net::messaging::LayeredProtocolSessionCallback>& callback);

 private:
  SourceTreeBroadcastProtocolConfigurator* const configurator_;
};

// The application callback of the relay session: what reaches it (a header
// addressed to this node but carried on the relay session) is dropped.
class RelaySessionCallback : public net::messaging::SessionCallback {
 public:
  void handle(const MessagePtr& message, const Guid& sender, std::uint32_t mflags) override;
  std::string name() const override { return "Relay"; }
};

// Default channel priority of a session's flags: 0x02 -> 3, else 0x04 -> 1,
// else 2.
std::int32_t priorityForFlags(std::uint32_t flags);

}  // namespace net::proto
