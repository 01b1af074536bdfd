/*
 * Pins the wire format and the acceptance rules of the frame headers and ping bodies with literal
 * bytes and boundary values. Two helpers move between the forms: wire() encodes a header and
 * returns its bytes, and received() puts raw bytes into a header as a socket read would, ready for
 * decode(). A round trip alone would still pass if encode() and decode() shared a mistake, so the
 * golden frames spell out the bytes. Tables of cases then probe the limits, such as 12 body bytes
 * accepted and 13 refused for a control frame.
 */
#include "net/messaging/transportheader.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/messaging/messagingerror.h"

namespace net::messaging {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes the header by value because encode() converts in place: the caller's header stays in host
// order.
Bytes wire(TransportHeader header) {
  header.encode();
  return Bytes(header.bytes(), header.bytes() + TransportHeader::kWireSize);
}

// Copies 14 bytes without looking at the vector's size, so `bytes` must hold at least that many.
// The fields stay in network order until decode() runs.
TransportHeader received(const Bytes& bytes) {
  TransportHeader header;
  std::memcpy(header.bytes(), bytes.data(), TransportHeader::kWireSize);
  return header;
}

TEST(TransportHeaderTest, GoldenFrames) {
  EXPECT_EQ(wire(makePoisonHeader()), (Bytes{0xB0, 0xCA, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0E, 0x00,
                                             0x00, 0x00, 0x01, 0x00, 0x00}));
  // Total length 0x1A is 26: the 14-byte header plus the 12-byte ping body that has to follow it.
  EXPECT_EQ(wire(makePingHeader()), (Bytes{0xB0, 0xCA, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1A, 0x00,
                                           0x00, 0x00, 0x01, 0x00, 0x00}));
  // A pong differs only in its flags and repeats the ping's session id.
  EXPECT_EQ(wire(makePongHeader(0)), (Bytes{0xB0, 0xCA, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1A, 0x00,
                                            0x00, 0x00, 0x03, 0x00, 0x00}));
  // Byte 12 is the first byte of sessionId, and big-endian order puts the high byte 0x12 of 0x1234
  // there.
  EXPECT_EQ(wire(makePongHeader(0x1234))[12], 0x12);

  // A session frame for composite session id 65543 carries session 7.
  boost::system::error_code ec = makeErrorCode(MessagingError::unknown_error);
  // `ec` enters as an error, so the check below also proves that success clears it. 65543 is
  // 0x10007, whose low 16 bits are 7, and 14 + 100 is 114, or 0x72.
  TransportHeader session = makeFrameHeader(kSessionFrame, 65543, 0xDEADBEEF, 100, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(wire(session), (Bytes{0xB0, 0xCA, 0x00, 0x00, 0x00, 0x00, 0x00, 0x72, 0xDE, 0xAD, 0xBE,
                                  0xEF, 0x00, 0x07}));
}

TEST(TransportHeaderTest, PingBodyIsBigEndian) {
  PingMessage ping;
  ping.sendTime = 0x0102030405060708ULL;
  ping.sequence = 0x0A0B0C0D;
  auto body = makePingBody(ping);
  ASSERT_EQ(body->size(), 12u);
  EXPECT_EQ(Bytes(body->data(), body->data() + 12),
            (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0x0C, 0x0D}));

  PingMessage back;
  EXPECT_FALSE(readPingBody(*body, back));
  EXPECT_EQ(back.sendTime, ping.sendTime);
  EXPECT_EQ(back.sequence, ping.sequence);

  // The in-place conversions are one byte swap, the same both ways.
  PingMessage swapped = ping;
  swapped.toNetworkOrder();
  // Compares raw memory rather than numbers, so the expectation holds on hosts of either byte
  // order.
  EXPECT_EQ(std::memcmp(&swapped.sendTime, body->data(), 8), 0);
  swapped.toHostOrder();
  EXPECT_EQ(swapped.sendTime, ping.sendTime);
  EXPECT_EQ(swapped.sequence, ping.sequence);

  // One byte short of the exact 12 that readPingBody() demands.
  HeapBuffer shortBody(11);
  EXPECT_EQ(readPingBody(shortBody, back), makeErrorCode(MessagingError::malformed_message));
}

TEST(TransportHeaderTest, EncodeThenDecodeGivesTheConstructedValues) {
  // Kind 4 has low bits 0 and so is a session frame; a control kind with this total length would
  // be refused for its body size.
  TransportHeader header(0x01020304, 0xFFFF, 0x80000001, 4);
  header.encode();
  boost::system::error_code ec;
  header.decode(ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(header.magic, TransportHeader::kMagic);
  EXPECT_EQ(header.kind, 4);
  EXPECT_EQ(header.totalLength, 0x01020304u);
  EXPECT_EQ(header.mflags, 0x80000001u);
  EXPECT_EQ(header.sessionId, 0xFFFF);
  EXPECT_EQ(header.bodyLength(), 0x01020304u - 14);

  TransportHeader fresh;
  EXPECT_EQ(fresh.magic, 0xB0CA);
  EXPECT_EQ(fresh.kind, 0);
  EXPECT_EQ(fresh.totalLength, 0u);
  EXPECT_EQ(fresh.mflags, 0u);
  EXPECT_EQ(fresh.sessionId, 0);
}

TEST(TransportHeaderTest, DecodeClassifiesByTheLowTwoBitsOfKind) {
  struct Case {
    std::uint16_t kind;
    std::uint32_t mflags;
    std::uint32_t body;
    FrameClass expected;
  };
  // Kind 6 has low bits 2, so with mflags 1 it is poison, while kind 2 with mflags 2 is
  // otherControl. For peer control the flags play no part: 0x1001 gives the same class as 1.
  const Case cases[] = {
      {0, 7, 1000000, FrameClass::session},
      {4, 7, 0, FrameClass::session},
      {1, 1, 12, FrameClass::peerControl},
      {5, 3, 12, FrameClass::peerControl},
      {1, 0x1001, 12, FrameClass::peerControl},
      // Short keep-alive bodies are read (and then ignored by the Peer).
      {1, 1, 0, FrameClass::peerControl},
      {1, 1, 11, FrameClass::peerControl},
      {5, 3, 4, FrameClass::peerControl},
      {2, 1, 0, FrameClass::poison},
      {6, 1, 0, FrameClass::poison},
      {2, 2, 0, FrameClass::otherControl},
      {2, 2, 12, FrameClass::otherControl},
      {3, 1, 5, FrameClass::otherControl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " mflags " << c.mflags);
    // Only a header is built; the body length is just a number in it, so the million-byte case
    // needs no such memory.
    TransportHeader header = received(wire(TransportHeader(14 + c.body, 9, c.mflags, c.kind)));
    boost::system::error_code ec;
    header.decode(ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(header.frameClass(), c.expected);
    EXPECT_EQ(header.bodyLength(), c.body);
  }
}

TEST(TransportHeaderTest, HostileHeadersAreRefused) {
  struct Case {
    const char* what;
    Bytes bytes;
    MessagingError error;
  };
  // Goes through wire() to get a valid magic, so these cases reach the length checks instead of
  // stopping at the magic.
  auto header = [](std::uint32_t total, std::uint16_t kind, std::uint32_t mflags) {
    return wire(TransportHeader(total, 0, mflags, kind));
  };
  // Total 27 means 13 body bytes, one over the control limit, and total 15 gives poison a single
  // byte. Session frames have no upper limit here, so totals 0 and 13 must fail for being shorter
  // than the header.
  const Case cases[] = {
      {"little-endian magic",
       {0xCA, 0xB0, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00},
       MessagingError::bad_magic},
      {"zero bytes", Bytes(14, 0), MessagingError::bad_magic},
      {"half a magic",
       {0xB0, 0x00, 0, 0, 0, 0, 0, 14, 0, 0, 0, 0, 0, 0},
       MessagingError::bad_magic},
      {"total length 0", header(0, 0, 0), MessagingError::malformed_message},
      {"total length 13", header(13, 0, 0), MessagingError::malformed_message},
      {"pong with 13 bytes", header(27, 1, 3), MessagingError::malformed_message},
      {"control of 4 GiB", header(0xFFFFFFFF, 5, 1), MessagingError::malformed_message},
      {"poison with a body", header(15, 2, 1), MessagingError::malformed_message},
      {"other control, 13 bytes", header(27, 2, 2), MessagingError::malformed_message},
      {"kind 3 with 1 MiB", header(14 + (1 << 20), 3, 0), MessagingError::malformed_message},
      {"control, short total", header(5, 1, 1), MessagingError::malformed_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TransportHeader header = received(c.bytes);
    boost::system::error_code ec;
    header.decode(ec);
    EXPECT_EQ(ec, makeErrorCode(c.error));
    if (c.error == MessagingError::bad_magic) {
      EXPECT_EQ(ec.message(), "bad magic number in protocol header");
      // Nothing was converted.
      EXPECT_EQ(Bytes(header.bytes(), header.bytes() + 14), c.bytes);
    }
  }
}

TEST(TransportHeaderTest, FrameHeaderBounds) {
  boost::system::error_code ec;
  TransportHeader largest = makeFrameHeader(kSessionFrame, 1, 0, 0xFFFFFFFFull - 14, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(largest.totalLength, 0xFFFFFFFFu);
  // One byte more makes the total 2^32, which would wrap to 0 in the 32-bit field. The next case
  // has a length whose low 32 bits are 0, so it fails only if all 64 bits are examined.
  makeFrameHeader(kSessionFrame, 1, 0, 0xFFFFFFFFull - 13, ec);
  EXPECT_EQ(ec, makeErrorCode(MessagingError::msg_too_large));
  makeFrameHeader(kSessionFrame, 1, 0, 1ull << 40, ec);
  EXPECT_EQ(ec, makeErrorCode(MessagingError::msg_too_large));
}

TEST(TransportHeaderTest, NegotiationHeaderLimits) {
  struct Case {
    std::uint32_t total;
    std::uint16_t session;
    std::uint32_t mflags;
    std::uint16_t kind;
    bool ok;
  };
  // Both limits are inclusive: 31 and 65536 pass, 30 and 65537 do not. The last case passes with
  // kind 7 because the kind is not examined.
  const Case cases[] = {
      {30, 0, 2, 0, false},  {31, 0, 2, 0, true},   {65536, 0, 2, 0, true}, {65537, 0, 2, 0, false},
      {100, 1, 2, 0, false}, {100, 0, 1, 0, false}, {100, 0, 2, 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    auto error = checkNegotiationHeader(TransportHeader(c.total, c.session, c.mflags, c.kind));
    EXPECT_EQ(!error, c.ok);
    if (!c.ok) {
      EXPECT_EQ(error, makeErrorCode(MessagingError::malformed_message));
    }
  }
}

TEST(TransportHeaderBufferTest, HoldsOneHeaderAsFourteenBytes) {
  boost::intrusive_ptr<TransportHeaderBuffer> buffer(new TransportHeaderBuffer);
  EXPECT_EQ(buffer->size(), 14u);
  EXPECT_EQ(buffer->header().magic, 0xB0CA);
  EXPECT_EQ(buffer->header().totalLength, 0u);

  // encode() converts in place, so a host-order header is assigned first; data() then shows those
  // same 14 bytes.
  buffer->header() = makePoisonHeader();
  buffer->header().encode();
  EXPECT_EQ(Bytes(buffer->data(), buffer->data() + buffer->size()), wire(makePoisonHeader()));

  boost::intrusive_ptr<Buffer> copy = buffer->clone();
  EXPECT_EQ(copy->size(), 14u);
  EXPECT_EQ(std::memcmp(copy->data(), buffer->data(), 14), 0);
}

}  // namespace
}  // namespace net::messaging
