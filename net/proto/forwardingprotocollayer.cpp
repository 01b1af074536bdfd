/*
 * Sends messages straight to their destination or through a next hop, and delivers or relays what
 * comes back up. On the way down, the route selector's answer decides between a plain frame and
 * one with a header in front. On the way up, allocateUpCall must have put a 40-byte buffer first,
 * which receiveUpCall takes off, checks and, for a relay, puts back before posting the send. The
 * outcome of that send is first seen in deferredSendDownCall, on the event loop.
 */
#include "net/proto/forwardingprotocollayer.h"

#include <utility>

#include "common/classlib/logratelimiter.h"
#include "common/classlib/perfstats.h"
#include "common/classlib/settings.h"
#include "net/messaging/messagingerror.h"
#include "net/proto/forwardingheader.h"
#include "net/proto/protocolconfigurators.h"

namespace net::proto {
namespace {

using net::messaging::makeErrorCode;
using net::messaging::SendOptions;

// Statistics indexes of category 11.
enum Stat : int {
  kShortHeaders = 0,
  kMalformed = 1,
  kExpired = 2,
  kReceived = 3,
  kSent = 4,
  kForwarded = 5,
  kRelayed = 6,
  kFailedSends = 7,
  kFailedRelaySends = 8,
};

void record(Stat stat) {
  kelda::PerfStatsStub::record(kelda::perfStatsGroupName(), 0, 11, 0, stat, 1);
}

// A neighbour that keeps sending bad headers must not flood the log.
net::messaging::LogRateLimiter& faultLimiter() {
  // One limiter for the process: the layers in it and the different header faults draw on the same
  // allowance.
  static net::messaging::LogRateLimiter limiter(20, 60ull * 1000 * 1000);
  return limiter;
}

bool allowFaultLine(const boost::shared_ptr<KeldaLogger>& logger, LogLevel level) {
  std::uint64_t now = 0;
  kelda::now(now);
  return faultLimiter().allowLine(logger, level, now, "forwarding headers");
}

const char* outcome(bool ok) {
  return ok ? "succeeded" : "failed";
}

}  // namespace

ForwardingProtocolLayer::ForwardingProtocolLayer(const Guid& localNodeId,
                                                 std::int32_t defaultPriority,
                                                 ForwardingProtocolConfigurator* configurator,
                                                 kelda::EventLoop* eventLoop,
                                                 boost::shared_ptr<ProtocolLayer> layerBelow,
                                                 SingletonWrapper<FeatureLevel const> featureLevel)
    : ProtocolLayer("FWD", eventLoop, std::move(layerBelow)),
      logger_(getLogger(__FILE__)),
      localNodeId_(localNodeId),
      defaultPriority_(defaultPriority),
      configurator_(configurator),
      featureLevel_(std::move(featureLevel)) {}

std::uint8_t ForwardingProtocolLayer::defaultTtl() {
  // The first call fixes the value, so a later change of the setting has no effect here. The mask
  // keeps the low eight bits: a setting of 260 would give 4.
  static const std::uint8_t ttl =
      static_cast<std::uint8_t>(settings::kForwardingDefaultTtl.get() & 0xFF);
  return ttl;
}

bool ForwardingProtocolLayer::isForwardingSupported(const Guid&) {
  return featureLevel_->current() > kForwardingLevel;
}

bool ForwardingProtocolLayer::ttlAllowsForwarding(const SendOptions& options) {
  // An absent TTL passes and is replaced by the default later. An explicit 0 has to go direct,
  // since the first intermediate node would drop the message as expired.
  return !(options.ttl && *options.ttl == 0);
}

bool ForwardingProtocolLayer::sendDownCall(const MessagePtr& message, const Guid& destination,
                                           std::uint32_t mflags, const SendOptions& options,
                                           boost::system::error_code& error) {
  if (!options.compositeSessionId) {
    error = makeErrorCode(net::messaging::required_parameter_missing);
    return false;
  }
  const std::uint32_t compositeId = *options.compositeSessionId;
  // The low byte is the plain session number at the destination: composite id 0x8005 gives session
  // 5.
  const std::uint32_t sessionNumber = compositeId & 0xFF;
  SendOptions copy(options);
  Guid nextHop = destination;
  if (isForwardingSupported(destination) && ttlAllowsForwarding(options)) {
    nextHop = configurator_->getRouteSelector()->selectNextHop(destination);
    KELDA_LOG(logger_, LogLevel::trace, "Session %1%(%2%): send: next hop for %3% is %4%",
              compositeId, sessionNumber, destination, nextHop);
  }
  MessagePtr outgoing = message;
  // Reached with equal ids in three cases: forwarding is not supported, the TTL option is 0, or
  // the selector named the destination itself.
  if (nextHop == destination) {
    copy.compositeSessionId = sessionNumber;
  } else {
    // Counts messages that start at this node and take a detour; those passed on for other nodes
    // count under kRelayed.
    record(kForwarded);
    copy.compositeSessionId = kRelaySessionId;
    const std::uint8_t ttl = options.ttl ? *options.ttl : defaultTtl();
    const std::uint8_t priority = options.priority
                                      ? static_cast<std::uint8_t>(*options.priority & 0xFF)
                                      : static_cast<std::uint8_t>(defaultPriority_);
    // The header carries the composite id, 0x8005 and not 5, because the last relay uses it as the
    // frame's session id and receivers test its upper byte.
    boost::intrusive_ptr<ForwardingHeaderBuffer> header(new ForwardingHeaderBuffer(
        ttl, priority, static_cast<std::uint16_t>(compositeId), localNodeId_, destination));
    header->toNetworkOrder();
    // A list of our own: once queued, the caller's list may be sent again
    // or elsewhere, and must not carry our header then.
    outgoing = new net::messaging::BufferVector(*message);
    outgoing->prepend(header);
  }
  const bool sent = ProtocolLayer::sendDownCall(outgoing, nextHop, mflags, copy, error);
  // Counts attempts: a failed send adds to this and to kFailedSends.
  record(kSent);
  KELDA_LOG(logger_, LogLevel::trace, "Session %1%(%2%): send to %3% (dest: %4%) %5% with %6%",
            compositeId, sessionNumber, nextHop, destination, outcome(sent), error);
  if (!sent) record(kFailedSends);
  // Only errors that mean there is no path affect routing; a full queue, for example, leaves the
  // route alone. The hop is reported, not the final destination, as the hop is what could not be
  // reached.
  if (net::messaging::isNoPathError(error)) {
    configurator_->getRouteSelector()->reportUnreachable(nextHop);
  }
  return sent;
}

bool ForwardingProtocolLayer::allocateUpCall(std::uint32_t mflags, std::uint64_t size,
                                             MessagePtr& message) {
  // Also protects the unsigned subtraction below, which would wrap to a huge body size: 39 - 40
  // has no valid result. Exactly 40 is accepted and asks for a body of 0 bytes.
  if (size < ForwardingHeaderBuffer::kSize) {
    if (allowFaultLine(logger_, LogLevel::warn)) {
      KELDA_LOG(logger_, LogLevel::warn,
                "expected allocation request of at least %1% bytes, got request for %2% bytes "
                "instead",
                ForwardingHeaderBuffer::kSize, size);
    }
    record(kShortHeaders);
    return false;
  }
  // Appended before the layers above add theirs, because buffers are filled in list order and the
  // header comes first on the wire.
  message->append(new ForwardingHeaderBuffer);
  return ProtocolLayer::allocateUpCall(mflags, size - ForwardingHeaderBuffer::kSize, message);
}

// Logs and counts only. The drop itself is the caller returning without passing the message on.
void ForwardingProtocolLayer::dropMalformed(const Guid& neighbour, const char* why) {
  if (allowFaultLine(logger_, LogLevel::warn)) {
    KELDA_LOG(logger_, LogLevel::warn, "dropping forwarded message from %1%: %2%", neighbour, why);
  }
  record(kMalformed);
}

void ForwardingProtocolLayer::receiveUpCall(const MessagePtr& message, const Guid& neighbour,
                                            std::uint32_t mflags) {
  record(kReceived);
  // Taking the header off leaves just the body in the list, which is what a delivery passes
  // upward. A null result counts as size 0 and ends in the size check, before the pointer is used.
  const boost::intrusive_ptr<net::messaging::Buffer> first = message->popFront();
  const std::uint64_t size = first ? first->size() : 0;
  if (size != ForwardingHeaderBuffer::kSize) {
    if (allowFaultLine(logger_, LogLevel::warn)) {
      KELDA_LOG(logger_, LogLevel::warn,
                "expected header with buffer size %1%, got %2% instead, dropping message",
                ForwardingHeaderBuffer::kSize, size);
    }
    record(kShortHeaders);
    return;
  }
  // The buffer allocateUpCall supplied is reused for the relay; anything
  // else is read into one.
  boost::intrusive_ptr<ForwardingHeaderBuffer> header(
      dynamic_cast<ForwardingHeaderBuffer*>(first.get()));
  if (!header) header = ForwardingHeaderBuffer::decode(first->data(), size);
  // Must come before the session check: on a little-endian host a wire id of 0x8005 would
  // otherwise read as 0x0580 and be rejected.
  header->toHostOrder();
  const Guid source = header->source();
  const Guid destination = header->destination();
  if (source.isNil() || destination.isNil()) return dropMalformed(neighbour, "nil node id");
  if (source == localNodeId_) return dropMalformed(neighbour, "source is this node");
  // Compares upper bytes only, so the session number is free: 0x8005 matches the 0x80 of 0x8012,
  // while 0x4005 does not. Messages for this node are tested too.
  if ((header->destinationSessionId() >> 8) != (kRelaySessionId >> 8)) {
    return dropMalformed(neighbour, "destination session is not a forwarding session");
  }

  // Precedes the TTL test because an arrived message needs no further hop. One relayed with TTL 1
  // gets here with 0 and is still delivered.
  if (destination == localNodeId_) {
    KELDA_LOG(logger_, LogLevel::trace, "Delivering message from %1% (via %2%)", source, neighbour);
    ProtocolLayer::receiveUpCall(message, source, mflags);
    return;
  }
  if (header->ttl() == 0) {
    KELDA_LOG(logger_, LogLevel::debug, "not forwarding message from %1% due to TTL expiry",
              source);
    record(kExpired);
    return;
  }
  const Guid nextHop = configurator_->getRouteSelector()->selectNextHop(destination);
  // A relay back to where the message came from, to its source or to
  // ourselves would circle until the TTL ends.
  if (nextHop.isNil() || nextHop == neighbour || nextHop == source || nextHop == localNodeId_) {
    return dropMalformed(neighbour, "relay would go back or loop");
  }
  record(kRelayed);
  // Cannot wrap to 255, since a TTL of 0 has returned above.
  header->setTtl(static_cast<std::uint8_t>(header->ttl() - 1));
  const std::uint16_t destinationSessionId = header->destinationSessionId();
  // On the last hop the frame goes to the destination's own forwarding session, such as 0x8005;
  // before that, to the next node's relay session. The header travels along in both cases. The id
  // has to be read before toNetworkOrder swaps it.
  const std::uint32_t relayId = nextHop == destination ? destinationSessionId : kRelaySessionId;
  KELDA_LOG(logger_, LogLevel::trace, "Session %1%(%2%): relay send: next hop for %3% is %4%",
            relayId, destinationSessionId & 0xFF, destination, nextHop);
  header->toNetworkOrder();
  message->prepend(header);
  SendOptions relayOptions;
  const std::uint8_t priority = header->priority();
  // A priority outside 1 to 3 is sent as 0 from here, but the header keeps the received byte, so 7
  // travels on as 7.
  relayOptions.priority =
      static_cast<net::messaging::ChannelPriority>((priority >= 1 && priority <= 3) ? priority : 0);
  relayOptions.compositeSessionId = relayId;
  asyncSendDownCall(message, nextHop, mflags, relayOptions);
}

boost::system::error_code ForwardingProtocolLayer::deferredSendDownCall(
    const boost::shared_ptr<ProtocolLayer>& keepAlive, const MessagePtr& message,
    const Guid& nextHop, std::uint32_t mflags, SendOptions options) {
  // Needed for the trace line only; the options go down unchanged.
  const std::uint32_t relayId = options.compositeSessionId.value_or(0);
  const boost::system::error_code error =
      ProtocolLayer::deferredSendDownCall(keepAlive, message, nextHop, mflags, options);
  const bool ok = !error;
  KELDA_LOG(logger_, LogLevel::trace, "Session %1%(%2%): relayed send to %3% %4% with %5%", relayId,
            relayId & 0xFF, nextHop, outcome(ok), error);
  // receiveUpCall has returned by now, so a failed relay can be counted only here.
  if (!ok) record(kFailedRelaySends);
  return error;
}

}  // namespace net::proto
