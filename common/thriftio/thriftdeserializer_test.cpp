/*
 * Feeds hand-built bytes and real serializer output to the reader and checks both the values and
 * the way bad input fails. Each case points the reader at its bytes with reset() and then reads in
 * wire order, since bare binary-protocol values carry no type of their own. Most tests reuse one
 * reader across several inputs, so they also show that a failed or finished read leaves nothing
 * behind for the next message. The byte vectors stay alive during the reads because a single range
 * is read in place.
 */
#include "common/thriftio/thriftdeserializer.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>
#include <boost/intrusive_ptr.hpp>

#include "common/thriftio/buffer.h"
#include "common/thriftio/buffervector.h"

namespace {

using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;
using net::messaging::BufferVector;
using net::messaging::HeapBuffer;
using net::messaging::ThriftBuffer;
using net::messaging::ThriftDeserializer;

boost::intrusive_ptr<HeapBuffer> bufferOf(const std::vector<std::uint8_t>& bytes) {
  boost::intrusive_ptr<HeapBuffer> buffer(new HeapBuffer(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), buffer->data());
  return buffer;
}

TEST(ThriftDeserializerTest, ReadsWhatTheSerializerWrote) {
  boost::intrusive_ptr<ThriftBuffer> written(new ThriftBuffer);
  written->serializer().writeString("ab");
  written->protocol().writeI64(-7);
  written->protocol().writeI32(42);
  written->protocol().writeBool(true);

  ThriftDeserializer reader;
  reader.reset(written->data(), written->size());
  EXPECT_EQ(reader.readString(), "ab");
  EXPECT_EQ(reader.readI64(), -7);
  EXPECT_EQ(reader.readI32(), 42);
  EXPECT_TRUE(reader.readBool());
  EXPECT_EQ(reader.remaining(), 0u);
  // All bytes are used up, so even a four-byte read must fail at the transport, not return a
  // default.
  EXPECT_THROW(reader.readI32(), TTransportException);
}

// A peer can announce any count; the count must never be allocated before
// the bytes are known to be there.
TEST(ThriftDeserializerTest, CountsBeyondThePayloadFailWithoutAllocating) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  // The cases fail at different points. 0x7fffffff exceeds the cap of 5 set by reset(); a count of
  // 2 passes that cap but only one byte follows; 0xfffffffe is -2; the last two end before the
  // four count bytes are complete.
  const Case cases[] = {
      {"2 GiB string in 5 bytes", {0x7f, 0xff, 0xff, 0xff, 0x61}},
      {"count one past the end", {0x00, 0x00, 0x00, 0x02, 0x61}},
      {"negative count", {0xff, 0xff, 0xff, 0xfe, 0x61}},
      {"short count", {0x00, 0x00}},
      {"nothing", {}},
  };
  ThriftDeserializer reader;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reader.reset(c.bytes.data(), c.bytes.size());
    // The base class is expected because a bad count raises a protocol error and missing bytes a
    // transport error.
    EXPECT_THROW(reader.readString(), std::exception);
  }
  // Still usable afterwards.
  const std::vector<std::uint8_t> good = {0x00, 0x00, 0x00, 0x01, 0x7a};
  reader.reset(good.data(), good.size());
  EXPECT_EQ(reader.readString(), "z");
}

TEST(ThriftDeserializerTest, ASetCountBeyondThePayloadIsRefused) {
  // set header: element type 12 (struct), count 2^31 - 1, then one stop byte
  const std::vector<std::uint8_t> bytes = {0x0c, 0x7f, 0xff, 0xff, 0xff, 0x00};
  ThriftDeserializer reader;
  reader.reset(bytes.data(), bytes.size());
  apache::thrift::protocol::TType type;
  std::uint32_t count = 0;
  // The message is 6 bytes long, so the container cap is 6 and readCount() refuses the count
  // before any element is read.
  EXPECT_THROW(reader.protocol().readSetBegin(type, count), TProtocolException);
}

// A type byte is a TType only when it names one: anything else would be a
// value outside the enumeration.
TEST(ThriftDeserializerTest, TypeBytesThatNameNoTypeAreRefused) {
  apache::thrift::protocol::TType type;
  std::int16_t id = 0;
  std::string name;
  std::uint32_t count = 0;
  ThriftDeserializer reader;
  // Thrift's types run from 0 to 17, and the byte is read as signed: 0x12 is 18, just past the
  // top, while 0x80 and 0xff become -128 and -1 and fail the lower bound.
  for (const std::uint8_t bad : {0x46, 0x80, 0x12, 0xff}) {
    SCOPED_TRACE(static_cast<int>(bad));
    const std::vector<std::uint8_t> field = {bad, 0x00, 0x01};
    reader.reset(field.data(), field.size());
    EXPECT_THROW(reader.protocol().readFieldBegin(name, type, id), TProtocolException);
    const std::vector<std::uint8_t> set = {bad, 0x00, 0x00, 0x00, 0x00};
    reader.reset(set.data(), set.size());
    EXPECT_THROW(reader.protocol().readSetBegin(type, count), TProtocolException);
    // The refused read has already consumed the type byte, so the same bytes need a fresh reset().
    reader.reset(set.data(), set.size());
    EXPECT_THROW(reader.protocol().readListBegin(type, count), TProtocolException);
    // The key type 0x0b is a valid string type, so the refusal must come from the value type.
    const std::vector<std::uint8_t> map = {0x0b, bad, 0x00, 0x00, 0x00, 0x00};
    apache::thrift::protocol::TType valueType;
    reader.reset(map.data(), map.size());
    EXPECT_THROW(reader.protocol().readMapBegin(type, valueType, count), TProtocolException);
  }
  // Known types pass, and skipping an unknown field still works.
  const std::vector<std::uint8_t> good = {0x08, 0x00, 0x07, 0x00, 0x00, 0x00, 0x05, 0x00};
  // Type 8 with id 7 takes three bytes, the value 5 takes four, and the final 0 is the stop byte.
  // If skip() consumed anything but those four, the second header would not read as T_STOP.
  reader.reset(good.data(), good.size());
  reader.protocol().readFieldBegin(name, type, id);
  EXPECT_EQ(type, apache::thrift::protocol::T_I32);
  EXPECT_EQ(id, 7);
  reader.protocol().skip(type);
  reader.protocol().readFieldBegin(name, type, id);
  EXPECT_EQ(type, apache::thrift::protocol::T_STOP);
}

TEST(ThriftDeserializerTest, AChainIsReadWhole) {
  ThriftDeserializer reader;

  BufferVector empty;
  // A chain without buffers takes the joining path with a total of 0.
  reader.reset(empty);
  EXPECT_EQ(reader.remaining(), 0u);
  EXPECT_THROW(reader.readString(), TTransportException);

  // The string's count in the first buffer, its bytes split over two more.
  BufferVector split;
  split.append(bufferOf({0x00, 0x00, 0x00, 0x03}));
  split.append(bufferOf({'a', 'b'}));
  split.append(bufferOf({'c', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09}));
  // The 4 + 2 + 9 bytes are joined into 15 in order. The last buffer holds both the end of the
  // string and the whole integer, so neither value depends on where a buffer ends.
  reader.reset(split);
  EXPECT_EQ(reader.readString(), "abc");
  EXPECT_EQ(reader.readI64(), 9);
  EXPECT_EQ(reader.remaining(), 0u);
}

// Thrift counts what one transport has read against 100 MiB; a reader that
// serves every message of a node must start afresh with each.
TEST(ThriftDeserializerTest, ALongLivedReaderIsNotLimitedByWhatItReadBefore) {
  const std::uint32_t size = 1024 * 1024;
  std::vector<std::uint8_t> message(4 + size, 'x');
  // The count goes out big-endian: 1 MiB is 0x00100000, giving the bytes 00 10 00 00.
  message[0] = static_cast<std::uint8_t>(size >> 24);
  message[1] = static_cast<std::uint8_t>(size >> 16);
  message[2] = static_cast<std::uint8_t>(size >> 8);
  message[3] = static_cast<std::uint8_t>(size);
  ThriftDeserializer reader;
  // 110 messages of just over 1 MiB pass the 100 MiB limit in total, though each is far below it;
  // without the readEnd() in reset() the later ones would fail.
  for (int i = 0; i < 110; ++i) {
    reader.reset(message.data(), message.size());
    ASSERT_EQ(reader.readString().size(), size) << "message " << i;
  }
}

}  // namespace
