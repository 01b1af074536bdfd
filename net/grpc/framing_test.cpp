/*
 * Pins the wire format of the outer header and the behaviour of the transport and protocol that
 * read it. The helpers build messages as byte vectors, run them through a fresh TBufferTransport
 * and hand back bytes or a header, so a test can compare against literal bytes or feed in damaged
 * ones. Failures are told apart by exception class and type, since a transport error and a
 * protocol error mean different things here.
 */
#include "net/grpc/framing.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

namespace net::grpc {
namespace {

using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const boost::intrusive_ptr<messaging::Buffer>& buffer) {
  return Bytes(buffer->data(), buffer->data() + buffer->size());
}

boost::intrusive_ptr<messaging::Buffer> bufferOf(const Bytes& bytes) {
  boost::intrusive_ptr<messaging::Buffer> buffer(new messaging::HeapBuffer(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), buffer->data());
  return buffer;
}

Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes written(const OuterHeader& header) {
  auto transport = std::make_shared<TBufferTransport>();
  header.write(transport);
  return bytesOf(transport->getOutputBuffer());
}

// Copies the bytes into a buffer that the transport holds, so a temporary vector may be passed.
// With keep set, the caller also gets the transport and can see where reading stopped; when the
// header is malformed the exception passes through and *keep stays unchanged.
OuterHeader readFrom(const Bytes& bytes, std::shared_ptr<TBufferTransport>* keep = nullptr) {
  auto transport = std::make_shared<TBufferTransport>();
  transport->setInput(bufferOf(bytes));
  OuterHeader header;
  header.read(transport);
  if (keep != nullptr) *keep = transport;
  return header;
}

TEST(GroupRpcFramingTest, OuterHeaderHasItsGoldenBytesAndReadsBack) {
  // Traced by bytes: 80 01 is the version, 00 01 the call type, and 0E the 14 letters of the name.
  // Then come the correlator's high half, 1, and its low half, 2.
  const Bytes twoWay = concat({{0x80, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0E},
                               text("ArbiterControl"),
                               {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02}});
  EXPECT_EQ(written({"ArbiterControl", (std::uint64_t{1} << 32) | 2}), twoWay);
  // A oneway header keeps the same shape: the zero correlator is still written as eight zero
  // bytes.
  const Bytes oneway =
      concat({{0x80, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04}, text("Raru"), Bytes(8, 0x00)});
  EXPECT_EQ(written({"Raru", 0}), oneway);

  // The inner message follows the header; the reader stops right before it.
  std::shared_ptr<TBufferTransport> transport;
  // The extra 0xAB plays the inner message. Reading must stop at offset 30, that is 8 bytes of
  // version and length, 14 of name and 8 of correlator.
  const OuterHeader header = readFrom(concat({twoWay, {0xAB}}), &transport);
  EXPECT_EQ(header.serviceName, "ArbiterControl");
  EXPECT_EQ(header.correlator, (std::uint64_t{1} << 32) | 2);
  EXPECT_EQ(transport->readOffset(), twoWay.size());

  // High bits of both halves survive (signed sequence id on the wire).
  const std::uint64_t high = 0xFEDCBA9876543210ull;
  // The high half 0xFEDCBA98 is negative as a sequence id and must come back bit for bit. The
  // empty name also covers a zero-length string.
  EXPECT_EQ(readFrom(written({"", high})).correlator, high);
}

TEST(GroupRpcFramingTest, UnversionedHeaderIsReadAndAnsweredVersioned) {
  // Old form: name length, name, one type byte, then the sequence id word.
  const Bytes old = concat({{0x00, 0x00, 0x00, 0x04},
                            text("Echo"),
                            {0x01},
                            {0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x09}});
  // The reader tells the forms apart by the first word: a versioned header has the top bit set and
  // so is negative, while here it is the name length, 4.
  const OuterHeader header = readFrom(old);
  EXPECT_EQ(header.serviceName, "Echo");
  EXPECT_EQ(header.correlator, (std::uint64_t{7} << 32) | 9);
  // The form that was read is not remembered, so writing the same header gives the versioned bytes
  // with the same correlator.
  EXPECT_EQ(written(header), concat({{0x80, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04},
                                     text("Echo"),
                                     {0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x09}}));
}

TEST(GroupRpcFramingTest, MalformedHeadersFailBeforeAllocatingTheirLengths) {
  enum Kind { kEndOfFile, kBadVersion, kNegativeSize, kSizeLimit };
  struct Case {
    const char* name;
    Bytes bytes;
    Kind kind;
  };
  // Valid base of 19 bytes: 8 for version and length, 3 for the name, 8 for the correlator.
  // Dropping 2 bytes leaves half of the low word; keeping 9 leaves one letter of the name.
  const Bytes good = written({"Svc", (std::uint64_t{3} << 32) | 4});
  // Which error comes depends on the length against the whole message. 0x7FFFFFFF exceeds a
  // 16-byte message and hits the size limit. In the last case the length 16 is under the limit of
  // 20, yet 12 bytes follow, so the read runs out of data instead.
  const Case cases[] = {
      {"empty message", {}, kEndOfFile},
      {"ends inside the correlator's low half", Bytes(good.begin(), good.end() - 2), kEndOfFile},
      {"ends inside the name", Bytes(good.begin(), good.begin() + 9), kEndOfFile},
      {"version 2", concat({{0x80, 0x02, 0x00, 0x01}, Bytes(good.begin() + 4, good.end())}),
       kBadVersion},
      {"negative name length", concat({{0x80, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE}, Bytes(8)}),
       kNegativeSize},
      {"2 GiB name length", concat({{0x80, 0x01, 0x00, 0x01, 0x7F, 0xFF, 0xFF, 0xFF}, Bytes(8)}),
       kSizeLimit},
      {"unversioned 2 GiB name length", concat({{0x7F, 0xFF, 0xFF, 0xF0}, Bytes(9)}), kSizeLimit},
      {"name length just beyond the end",
       concat({{0x80, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10}, Bytes(12)}), kEndOfFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      readFrom(c.bytes);
      ADD_FAILURE() << "read succeeded";
    } catch (const TTransportException& e) {
      // Running out of bytes surfaces as a transport exception, so every other kind arriving here
      // is a failure.
      EXPECT_EQ(c.kind, kEndOfFile);
      EXPECT_EQ(e.getType(), TTransportException::END_OF_FILE);
    } catch (const TProtocolException& e) {
      switch (c.kind) {
        case kBadVersion:
          EXPECT_EQ(e.getType(), TProtocolException::BAD_VERSION);
          EXPECT_STREQ(e.what(), "Bad version identifier");
          break;
        case kNegativeSize:
          EXPECT_EQ(e.getType(), TProtocolException::NEGATIVE_SIZE);
          break;
        case kSizeLimit:
          EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT);
          break;
        // Reached when a case that should run out of data was refused by the protocol instead.
        default:
          ADD_FAILURE() << "protocol exception " << e.what();
      }
    }
  }
}

TEST(GroupRpcFramingTest, TransportReadsInPlaceAndRefusesToConsumePastTheEnd) {
  auto transport = std::make_shared<TBufferTransport>();
  transport->setInput(bufferOf({1, 2, 3, 4, 5}));
  // The length goes in as the least number of bytes wanted and comes out as the number available.
  std::uint32_t length = 2;
  const std::uint8_t* borrowed = transport->borrow(nullptr, &length);
  ASSERT_NE(borrowed, nullptr);
  EXPECT_EQ(length, 5u);  // all that remains, nothing consumed
  // Three bytes remain after this, so borrowing 4 gives null and consuming 4 throws.
  transport->consume(2);
  length = 4;
  EXPECT_EQ(transport->borrow(nullptr, &length), nullptr);
  try {
    transport->consume(4);
    ADD_FAILURE() << "consumed past the end";
  } catch (const TTransportException& e) {
    EXPECT_EQ(e.getType(), TTransportException::BAD_ARGS);
    EXPECT_STREQ(e.what(), "Attempt to consume() past end of buffer");
  }
  std::uint8_t rest[8] = {};
  EXPECT_EQ(transport->read(rest, sizeof(rest)), 3u);  // the failed consume did not move
  EXPECT_EQ(rest[0], 3);
  EXPECT_EQ(transport->read(rest, sizeof(rest)), 0u);
  try {
    // Where read() reports the end by returning 0, readAll() must deliver the full count and
    // throws instead.
    transport->readAll(rest, 1);
    ADD_FAILURE() << "read past the end";
  } catch (const TTransportException& e) {
    EXPECT_EQ(e.getType(), TTransportException::END_OF_FILE);
    EXPECT_STREQ(e.what(), "No more data to read.");
  }

  // Output keeps growing in one buffer; truncation keeps the first bytes.
  transport->write(reinterpret_cast<const std::uint8_t*>("abcdef"), 6);
  transport->truncateOutput(2);
  EXPECT_EQ(bytesOf(transport->getOutputBuffer()), text("ab"));
}

TEST(GroupRpcFramingTest, ReceiveProtocolRefusesAnythingButTheFourMessageTypes) {
  // The type goes into the low byte of the version word. Values 1 to 4 are accepted; 0 and 5 to 9
  // cover both sides of that range.
  for (std::uint8_t type = 0; type < 10; ++type) {
    SCOPED_TRACE(static_cast<int>(type));
    auto transport = std::make_shared<TBufferTransport>();
    transport->setInput(
        bufferOf(concat({{0x80, 0x01, 0x00, type, 0x00, 0x00, 0x00, 0x01}, text("m"), Bytes(4)})));
    std::string name;
    apache::thrift::protocol::TMessageType read;
    std::int32_t sequence = 0;
    if (type >= 1 && type <= 4) {
      makeReceiveProtocol(transport)->readMessageBegin(name, read, sequence);
      EXPECT_EQ(name, "m");
    } else {
      try {
        // After a refusal `read` may hold a value that is no message type, so just the exception
        // is examined.
        makeReceiveProtocol(transport)->readMessageBegin(name, read, sequence);
        ADD_FAILURE() << "accepted";
      } catch (const TProtocolException& e) {
        EXPECT_EQ(e.getType(), TProtocolException::INVALID_DATA);
      }
    }
  }
}

}  // namespace
}  // namespace net::grpc
