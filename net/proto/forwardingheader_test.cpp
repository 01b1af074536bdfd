/*
 * Pins the header's byte layout and its round trip between host and network order, then checks the
 * default form, the length limits of decode and that a clone has the same bytes.
 */
#include "net/proto/forwardingheader.h"

#include <string>

#include <gtest/gtest.h>

namespace net::proto {
namespace {

Guid guidOf(std::uint8_t first) {
  Guid::Bytes bytes{};
  // Consecutive values make a shifted or overlapping copy visible: 0x10 gives a run starting 0x10,
  // 0x11, and 0x40 one that shares no value with it.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return Guid(bytes);
}

TEST(ForwardingHeaderTest, WireBytesAreExact) {
  const Guid source = guidOf(0x10);
  const Guid destination = guidOf(0x40);
  ForwardingHeaderBuffer header(4, 2, 0x8005, source, destination);
  header.toNetworkOrder();
  ASSERT_EQ(header.size(), 40u);
  // Session id 0x8005 has two different bytes, so a missing swap on a little-endian host would
  // show as 05 80 here.
  const std::uint8_t start[] = {0x00, 0x00, 0x04, 0x02, 0x80, 0x05, 0x00, 0x00};
  EXPECT_EQ(std::string(header.data(), header.data() + 8), std::string(start, start + 8));
  EXPECT_EQ(Guid::fromBytes(header.data() + 8), source);
  EXPECT_EQ(Guid::fromBytes(header.data() + 24), destination);

  header.toHostOrder();
  EXPECT_EQ(header.destinationSessionId(), 0x8005);
  EXPECT_EQ(header.ttl(), 4);
  EXPECT_EQ(header.priority(), 2);
  EXPECT_EQ(header.source(), source);
  EXPECT_EQ(header.destination(), destination);
}

TEST(ForwardingHeaderTest, ReceiveFormAndDecoding) {
  ForwardingHeaderBuffer empty;
  EXPECT_EQ(empty.ttl(), 0);
  EXPECT_EQ(empty.priority(), 2);
  EXPECT_TRUE(empty.source().isNil());

  ForwardingHeaderBuffer header(9, 3, 0x800b, guidOf(1), guidOf(2));
  header.toNetworkOrder();
  EXPECT_FALSE(ForwardingHeaderBuffer::decode(header.data(), 39));
  EXPECT_FALSE(ForwardingHeaderBuffer::decode(nullptr, 40));
  // Claiming 41 bytes for a 40-byte buffer reads nothing past its end, because decode copies kSize
  // bytes whatever larger length it is given.
  auto decoded = ForwardingHeaderBuffer::decode(header.data(), 41);
  ASSERT_TRUE(decoded);
  decoded->toHostOrder();
  EXPECT_EQ(decoded->destinationSessionId(), 0x800b);
  EXPECT_EQ(decoded->ttl(), 9);
  EXPECT_EQ(decoded->destination(), guidOf(2));
  // A clone is a plain copy of the bytes.
  auto copy = header.clone();
  EXPECT_EQ(std::string(copy->data(), copy->data() + 40),
            std::string(header.data(), header.data() + 40));
}

}  // namespace
}  // namespace net::proto
