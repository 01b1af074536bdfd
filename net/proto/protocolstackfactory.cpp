/*
 * Builds the protocol stacks that sit between a layered session and its underlying ordinary
 * session. A factory creates the bottom layer over the underlying session, puts its own protocol
 * layer on it and leaves the top and the links to linkStack. The stack's composite id joins the
 * factory's type with the session number. The factories also turn their protocol's performance
 * counters into named groups for display.
 */
#include "net/proto/protocolstackfactory.h"

#include <utility>

#include <boost/make_shared.hpp>

#include "common/classlib/logger.h"
#include "common/classlib/perfstats.h"
#include "common/classlib/singleton.h"
#include "net/proto/forwardingprotocollayer.h"
#include "net/proto/layeredprotocolsession.h"
#include "net/proto/sourcetreebroadcastprotocollayer.h"
#include "upgrade/featurelevel.h"

namespace net::proto {
namespace {

// Each row pairs a label with the counter's index inside the category. The output follows the
// order of the rows, not of the indexes, and the values are stored as text.
net::messaging::CounterGroup statisticsGroup(const char* name, int category,
                                             const std::vector<std::pair<const char*, int>>& rows) {
  net::messaging::CounterGroup group;
  group.name = name;
  for (const auto& [counter, index] : rows) {
    group.counters.emplace_back(counter, std::to_string(kelda::PerfStatsStub::elapsed(
                                             kelda::perfStatsGroupName(), category, 0, index)));
  }
  return group;
}

// Tops a bottom and middle layer with the user's callback and links the
// stack into its session: the session sends through the top, the relay
// callback delivers into the bottom.
boost::shared_ptr<ProtocolStack> linkStack(
    std::uint16_t compositeId, kelda::EventLoop* eventLoop,
    const boost::shared_ptr<BottomProtocolLayer>& bottom,
    const boost::shared_ptr<ProtocolLayer>& middle,
    const boost::shared_ptr<net::messaging::LayeredProtocolSession>& session,
    const boost::shared_ptr<net::messaging::LayeredProtocolSessionCallback>& callback) {
  // Constructing the top also registers it with the middle layer, which completes the upward
  // links. This has to precede setBottomLayer, because an up-call that meets a layer with nothing
  // above it ends the process.
  auto top = boost::make_shared<TopProtocolLayer>(eventLoop, middle, callback->getUserCallback());
  auto stack = boost::make_shared<ProtocolStack>();
  stack->compositeId = compositeId;
  // The middle layer is not stored: the top owns it through its layer below, so it lives as long
  // as the top does.
  stack->top = top;
  stack->bottom = bottom;
  callback->setBottomLayer(bottom);
  session->setTopLayer(top);
  return stack;
}

}  // namespace

// Bit 0x02 is tested first and wins when both are set: flags 0x06 give 3, 0x04 gives 1, and 0x00
// or 0x01 give 2.
std::int32_t priorityForFlags(std::uint32_t flags) {
  if ((flags & 0x02) != 0) return 3;
  if ((flags & 0x04) != 0) return 1;
  return 2;
}

ProtocolStackFactory::ProtocolStackFactory(std::string name, std::uint8_t stackType)
    : name_(std::move(name)), stackType_(stackType) {}

std::uint16_t ProtocolStackFactory::makeCompositeId(std::uint32_t sessionNumber) {
  // The number has just the low 8 bits of the id. With type 128, a number of 256 would set bit 8
  // and make the id read as type 129.
  if (sessionNumber > 255) {
    abortWithContext(__LINE__, __FILE__, "net::proto::ProtocolStackFactory::makeCompositeId",
                     "sessionId exceeds max id");
  }
  // Type 128 and session 5 give 128 * 256 + 5 = 32773. The shift is done in int, so the 8-bit type
  // loses nothing, and the largest result, 65535, still fits 16 bits.
  return static_cast<std::uint16_t>((stackType_ << 8) | sessionNumber);
}

// Adds no group by default, so a factory without counters need not override it.
void ProtocolStackFactory::collectCounters(std::vector<net::messaging::CounterGroup>&) {}

ForwardingProtocolStackFactory::ForwardingProtocolStackFactory(
    ForwardingProtocolConfigurator* configurator)
    : ProtocolStackFactory("[FWD]", 128), configurator_(configurator) {}

void ForwardingProtocolStackFactory::collectCounters(
    std::vector<net::messaging::CounterGroup>& groups) {
  // The indexes belong to category 11 and cannot be shared with the broadcast table: index 4 is
  // messages sent here but messages received there.
  groups.push_back(statisticsGroup("Forwarding Protocol", 11,
                                   {{"Messages Sent", 4},
                                    {"Messages Received", 3},
                                    {"Short Headers", 0},
                                    {"Malformed Messages", 1},
                                    {"Expired Messages", 2},
                                    {"Forwarded Messages", 5},
                                    {"Relayed Messages", 6},
                                    {"Failed Sends", 7},
                                    {"Failed Relay Sends", 8}}));
}

boost::shared_ptr<ProtocolStack> ForwardingProtocolStackFactory::createStack(
    const Guid& localNodeId, std::uint32_t sessionNumber, kelda::EventLoop* eventLoop,
    const boost::shared_ptr<net::messaging::LayeredProtocolSession>& session,
    const boost::shared_ptr<net::messaging::LayeredProtocolSessionCallback>& callback) {
  // Worked out once, when the stack is built, and handed to the forwarding layer as a plain
  // number.
  const std::int32_t priority = priorityForFlags(session->sessionFlags());
  // Takes the underlying session, not the layered one. The layered session sends through the top
  // of this stack, so using it here would lead each send back to where it started.
  auto bottom = boost::make_shared<BottomProtocolLayer>(eventLoop, session->getUnderlyingSession());
  auto middle =
      boost::make_shared<ForwardingProtocolLayer>(localNodeId, priority, configurator_, eventLoop,
                                                  bottom, SingletonWrapper<FeatureLevel const>());
  return linkStack(makeCompositeId(sessionNumber), eventLoop, bottom, middle, session, callback);
}

// Name and type come from the caller, unlike the forwarding factory with its fixed 128. Two
// factories given the same type would produce equal composite ids for equal session numbers.
SourceTreeBroadcastProtocolStackFactory::SourceTreeBroadcastProtocolStackFactory(
    SourceTreeBroadcastProtocolConfigurator* configurator, std::string name, std::uint8_t stackType)
    : ProtocolStackFactory(std::move(name), stackType), configurator_(configurator) {}

void SourceTreeBroadcastProtocolStackFactory::collectCounters(
    std::vector<net::messaging::CounterGroup>& groups) {
  groups.push_back(statisticsGroup("Source Tree Broadcast Protocol", 12,
                                   {{"Short Headers", 0},
                                    {"Malformed Messages", 1},
                                    {"Expired Messages", 2},
                                    {"Unsupported Messages", 3},
                                    {"Messages Received", 4},
                                    {"Messages Sent", 5},
                                    {"Relayed Messages", 6},
                                    {"Failed Sends", 7},
                                    {"Failed Distribution Sends", 8}}));
}

boost::shared_ptr<ProtocolStack> SourceTreeBroadcastProtocolStackFactory::createStack(
    const Guid& localNodeId, std::uint32_t sessionNumber, kelda::EventLoop* eventLoop,
    const boost::shared_ptr<net::messaging::LayeredProtocolSession>& session,
    const boost::shared_ptr<net::messaging::LayeredProtocolSessionCallback>& callback) {
  // Same construction as the forwarding stack, except that the session's flags are not consulted
  // and the middle layer gets no priority.
  auto bottom = boost::make_shared<BottomProtocolLayer>(eventLoop, session->getUnderlyingSession());
  auto middle = boost::make_shared<SourceTreeBroadcastProtocolLayer>(localNodeId, configurator_,
                                                                     eventLoop, bottom);
  return linkStack(makeCompositeId(sessionNumber), eventLoop, bottom, middle, session, callback);
}

// Messages that arrive through this callback are ignored without a log entry.
void RelaySessionCallback::handle(const MessagePtr&, const Guid&, std::uint32_t) {}

}  // namespace net::proto
