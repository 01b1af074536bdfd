#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/intrusive_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/thriftio/buffer.h"

// The frames of the "keldapv0" protocol: every byte on a framed channel
// connection belongs to a frame, a fixed 14-byte header followed by a body of
// the length the header gives.
//
//   offset 0  u16 magic        0xB0CA
//   offset 2  u16 kind         0 session message, 1 peer control, 2 poison
//   offset 4  u32 totalLength  14 + body length
//   offset 8  u32 mflags       the session message's flags, or the control type
//   offset 12 u16 sessionId    0 for control, poison and negotiation frames
//
// All fields big-endian on the wire. A receiver classifies a frame by the low
// two bits of `kind` only, so kind 5 is a peer control frame and kind 4 a
// session message.
//
// Headers arrive from the network: decode() checks the magic, that the total
// length covers the header, and that a control frame's body stays within what
// its kind allows, before anyone sizes a read by it.
//
// Plain values without locking; one thread at a time per object.
namespace net::messaging {

// Values of TransportHeader::kind; senders produce only these three.
enum FrameKind : std::uint16_t {
  kSessionFrame = 0,
  kPeerControlFrame = 1,
  kPoisonFrame = 2,
};

// mflags of control frames and of the negotiation frame.
inline constexpr std::uint32_t kPingFlags = 1;
inline constexpr std::uint32_t kPongFlags = 3;
inline constexpr std::uint32_t kPoisonFlags = 1;
inline constexpr std::uint32_t kNegotiationFlags = 2;
// The keep-alive compares only these bits of a peer control frame's mflags.
inline constexpr std::uint32_t kControlTypeMask = 0xFFF;

// What a received frame is, from the low two bits of its kind (and, for kind
// 2, its mflags).
enum class FrameClass {
  session,      // kind & 3 == 0: a session message
  peerControl,  // kind & 3 == 1: ping or pong, for the peer's keep-alive
  poison,       // kind & 3 == 2 and mflags == 1
  otherControl  // any other control frame: read, counted and dropped
};

// The 12-byte body of a ping or pong, as numbers in host order.
struct PingMessage {
  static constexpr std::size_t kWireSize = 12;

  std::uint64_t sendTime = 0;  // the pinging node's monotonic clock, milliseconds
  std::uint32_t sequence = 0;  // the pinging node's ping counter

  // Byte-swap both fields in place between host and network order (the same
  // operation in both directions).
  void toNetworkOrder();
  void toHostOrder();

  // The 12 big-endian wire bytes of this value (in host order) to `out`.
  void writeTo(std::uint8_t* out) const;
  // The value whose 12 big-endian wire bytes start at `in`.
  static PingMessage readFrom(const std::uint8_t* in);
};

// Bounds the body of a peer control frame (ping or pong) and of a control
// frame that is neither ping, pong nor poison: such a body is read whole; a
// ping or pong body shorter than 12 bytes is handed on and ignored by the
// keep-alive (no pong, no round-trip time), the others are dropped. No valid
// control body is longer.
inline constexpr std::uint32_t kMaxControlBodySize = PingMessage::kWireSize;

struct TransportHeader {
  static constexpr std::uint16_t kMagic = 0xB0CA;
  static constexpr std::size_t kWireSize = 14;

  // magic 0xB0CA, every other field 0.
  TransportHeader();
  // magic 0xB0CA and the given fields, in host order (note the argument order).
  TransportHeader(std::uint32_t totalLength, std::uint16_t sessionId, std::uint32_t mflags,
                  std::uint16_t kind);

  // Converts all five fields, magic included, to network order in place; the
  // 14 bytes at bytes() are then the wire form.
  void encode();

  // Validates the 14 bytes just received into bytes() and converts them to
  // host order in place. On success `ec` is cleared. Errors (messaging
  // category):
  //   3 "bad magic number in protocol header": the first two bytes are not
  //     B0 CA; every field stays exactly as read (network order).
  //   1 "malformed message": totalLength below 14, a poison frame with a
  //     body, or another control frame (ping and pong included) with a body
  //     over kMaxControlBodySize; the fields are then in host order, for the
  //     caller's log line.
  void decode(boost::system::error_code& ec);

  // The header's 14 wire bytes, read or written in place.
  std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(this); }
  const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(this); }

  // REQUIRES: host order and totalLength >= 14 (a decoded header).
  std::uint32_t bodyLength() const { return totalLength - static_cast<std::uint32_t>(kWireSize); }
  // REQUIRES: host order.
  FrameClass frameClass() const;

  std::uint16_t magic;
  std::uint16_t kind;
  std::uint32_t totalLength;
  std::uint32_t mflags;
  std::uint16_t sessionId;
};

// The header of an outgoing frame in host order: totalLength 14 + bodyLength,
// sessionId the low 16 bits of `sessionId` (a composite session id may carry
// more), and the given mflags and kind. Returns messaging error 6 "message too
// large" in `ec`, and a default header, when the frame would not fit the
// 32-bit total length; clears `ec` otherwise.
TransportHeader makeFrameHeader(std::uint16_t kind, std::uint32_t sessionId, std::uint32_t mflags,
                                std::uint64_t bodyLength, boost::system::error_code& ec);

// The headers of the control frames, in host order: a ping (kind 1, mflags 1,
// session 0), the pong answering a ping received with `pingSessionId` (kind 1,
// mflags 3) and a poison (kind 2, mflags 1, session 0, no body).
TransportHeader makePingHeader();
TransportHeader makePongHeader(std::uint16_t pingSessionId);
TransportHeader makePoisonHeader();

// A new 12-byte HeapBuffer holding `ping` in wire form: the body of a ping
// frame, or of a pong, which carries the ping's body back unchanged. Throws
// std::bad_alloc.
boost::intrusive_ptr<Buffer> makePingBody(const PingMessage& ping);

// Reads a received ping or pong body. Returns messaging error 1 "malformed
// message" unless `body` holds exactly 12 bytes.
boost::system::error_code readPingBody(const Buffer& body, PingMessage& ping);

// Checks a decoded negotiation frame header: sessionId 0, mflags 2 and
// 31 <= totalLength <= 65536 (a node identifier and a capabilities text of at
// least one byte); messaging error 1 "malformed message" otherwise. The kind
// is not examined.
inline constexpr std::uint32_t kMinNegotiationFrameSize = 31;
inline constexpr std::uint32_t kMaxNegotiationFrameSize = 65536;
boost::system::error_code checkNegotiationHeader(const TransportHeader& header);

// The buffer through which a framed channel sends the header of each frame:
// a Buffer of 14 bytes holding one TransportHeader (default at first). The
// channel rebuilds and encodes the header for every frame it sends.
class TransportHeaderBuffer : public Buffer {
 public:
  TransportHeaderBuffer() = default;

  std::uint64_t size() const override { return TransportHeader::kWireSize; }
  std::uint8_t* data() override { return header_.bytes(); }

  TransportHeader& header() { return header_; }

 private:
  TransportHeader header_;
};

}  // namespace net::messaging
