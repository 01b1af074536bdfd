#include "net/messaging/transportheader.h"

#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

#include <boost/endian/conversion.hpp>

#include "net/messaging/messagingerror.h"

namespace net::messaging {

// The in-memory header is read and written as its 14 wire bytes, so its
// fields must lie exactly where the wire puts them.
static_assert(std::is_standard_layout_v<TransportHeader>);
static_assert(offsetof(TransportHeader, magic) == 0);
static_assert(offsetof(TransportHeader, kind) == 2);
static_assert(offsetof(TransportHeader, totalLength) == 4);
static_assert(offsetof(TransportHeader, mflags) == 8);
static_assert(offsetof(TransportHeader, sessionId) == 12);
static_assert(sizeof(TransportHeader) >= TransportHeader::kWireSize);

namespace {

using boost::endian::big_to_native_inplace;
using boost::endian::native_to_big_inplace;

constexpr std::uint8_t kMagicBytes[2] = {0xB0, 0xCA};

}  // namespace

void PingMessage::toNetworkOrder() {
  native_to_big_inplace(sendTime);
  native_to_big_inplace(sequence);
}

void PingMessage::toHostOrder() {
  big_to_native_inplace(sendTime);
  big_to_native_inplace(sequence);
}

void PingMessage::writeTo(std::uint8_t* out) const {
  const std::uint64_t time = boost::endian::native_to_big(sendTime);
  const std::uint32_t seq = boost::endian::native_to_big(sequence);
  std::memcpy(out, &time, sizeof time);
  std::memcpy(out + sizeof time, &seq, sizeof seq);
}

PingMessage PingMessage::readFrom(const std::uint8_t* in) {
  PingMessage ping;
  std::memcpy(&ping.sendTime, in, sizeof ping.sendTime);
  std::memcpy(&ping.sequence, in + sizeof ping.sendTime, sizeof ping.sequence);
  ping.toHostOrder();
  return ping;
}

TransportHeader::TransportHeader() : TransportHeader(0, 0, 0, 0) {}

TransportHeader::TransportHeader(std::uint32_t totalLength, std::uint16_t sessionId,
                                 std::uint32_t mflags, std::uint16_t kind)
    : magic(kMagic), kind(kind), totalLength(totalLength), mflags(mflags), sessionId(sessionId) {}

void TransportHeader::encode() {
  native_to_big_inplace(magic);
  native_to_big_inplace(kind);
  native_to_big_inplace(totalLength);
  native_to_big_inplace(mflags);
  native_to_big_inplace(sessionId);
}

void TransportHeader::decode(boost::system::error_code& ec) {
  if (std::memcmp(bytes(), kMagicBytes, sizeof kMagicBytes) != 0) {
    ec = makeErrorCode(MessagingError::bad_magic);
    return;
  }
  magic = kMagic;
  big_to_native_inplace(kind);
  big_to_native_inplace(totalLength);
  big_to_native_inplace(mflags);
  big_to_native_inplace(sessionId);

  // Every later step sizes a read or an allocation by the body length: a
  // total length below the header's own would wrap it to nearly 4 GiB.
  bool valid = totalLength >= kWireSize;
  if (valid) {
    switch (frameClass()) {
      case FrameClass::session:
        break;
      case FrameClass::poison:
        valid = bodyLength() == 0;
        break;
      case FrameClass::peerControl:
        // A short ping or pong is read and then ignored by the keep-alive; the
        // connection stays.
      case FrameClass::otherControl:
        valid = bodyLength() <= kMaxControlBodySize;
        break;
    }
  }
  ec = valid ? boost::system::error_code() : makeErrorCode(MessagingError::malformed_message);
}

FrameClass TransportHeader::frameClass() const {
  switch (kind & 3) {
    case kSessionFrame:
      return FrameClass::session;
    case kPeerControlFrame:
      return FrameClass::peerControl;
    case kPoisonFrame:
      return mflags == kPoisonFlags ? FrameClass::poison : FrameClass::otherControl;
    default:
      return FrameClass::otherControl;
  }
}

TransportHeader makeFrameHeader(std::uint16_t kind, std::uint32_t sessionId, std::uint32_t mflags,
                                std::uint64_t bodyLength, boost::system::error_code& ec) {
  constexpr std::uint64_t kMaxBody =
      std::numeric_limits<std::uint32_t>::max() - TransportHeader::kWireSize;
  if (bodyLength > kMaxBody) {
    ec = makeErrorCode(MessagingError::msg_too_large);
    return TransportHeader();
  }
  ec = boost::system::error_code();
  // Only the low 16 bits of a composite session id name the frame's session.
  return TransportHeader(static_cast<std::uint32_t>(TransportHeader::kWireSize + bodyLength),
                         static_cast<std::uint16_t>(sessionId & 0xFFFF), mflags, kind);
}

TransportHeader makePingHeader() {
  return TransportHeader(TransportHeader::kWireSize + PingMessage::kWireSize, 0, kPingFlags,
                         kPeerControlFrame);
}

TransportHeader makePongHeader(std::uint16_t pingSessionId) {
  return TransportHeader(TransportHeader::kWireSize + PingMessage::kWireSize, pingSessionId,
                         kPongFlags, kPeerControlFrame);
}

TransportHeader makePoisonHeader() {
  return TransportHeader(TransportHeader::kWireSize, 0, kPoisonFlags, kPoisonFrame);
}

boost::intrusive_ptr<Buffer> makePingBody(const PingMessage& ping) {
  boost::intrusive_ptr<Buffer> body(new HeapBuffer(PingMessage::kWireSize));
  ping.writeTo(body->data());
  return body;
}

boost::system::error_code readPingBody(const Buffer& body, PingMessage& ping) {
  if (body.size() != PingMessage::kWireSize) {
    return makeErrorCode(MessagingError::malformed_message);
  }
  ping = PingMessage::readFrom(body.data());
  return boost::system::error_code();
}

boost::system::error_code checkNegotiationHeader(const TransportHeader& header) {
  if (header.sessionId != 0 || header.mflags != kNegotiationFlags ||
      header.totalLength < kMinNegotiationFrameSize ||
      header.totalLength > kMaxNegotiationFrameSize) {
    return makeErrorCode(MessagingError::malformed_message);
  }
  return boost::system::error_code();
}

}  // namespace net::messaging
