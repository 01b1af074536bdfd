/*
 * Checks that heap, stream and Thrift buffers report exactly the bytes put into them, that clone()
 * yields independent storage, and that a block shared by messages is deleted with its last
 * reference. The serializer is also tested alone, for its string format, its reuse of storage
 * after reset() and its growth.
 */
#include "common/thriftio/buffer.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/thriftio/buffervector.h"

namespace net {
namespace messaging {
namespace {

// The length comes from size(), so zero bytes inside the block are kept.
std::string bytesOf(Buffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

// A buffer that reports its destruction.
class WatchedBuffer : public HeapBuffer {
 public:
  WatchedBuffer(std::uint64_t size, bool& destroyed) : HeapBuffer(size), destroyed_(destroyed) {}
  ~WatchedBuffer() override { destroyed_ = true; }

 private:
  // Refers to a flag outside the buffer, which can still be read after the deletion and must
  // outlive the buffer.
  bool& destroyed_;
};

TEST(BufferTest, HeapBufferCloneCopiesTheBytesIntoANewBuffer) {
  // Size 0 covers the clone that copies nothing. At 4096 the pattern wraps at a byte: i = 37 gives
  // 259, stored as 3.
  for (std::uint64_t size : {0u, 1u, 4096u}) {
    boost::intrusive_ptr<Buffer> source(new HeapBuffer(size));
    for (std::uint64_t i = 0; i < size; ++i) source->data()[i] = static_cast<std::uint8_t>(i * 7);
    boost::intrusive_ptr<Buffer> copy = source->clone();
    ASSERT_EQ(copy->size(), size);
    EXPECT_EQ(bytesOf(*copy), bytesOf(*source));
    if (size > 0) {
      EXPECT_NE(copy->data(), source->data());
      copy->data()[0] ^= 0xFF;
      EXPECT_NE(copy->data()[0], source->data()[0]);
    }
  }
}

TEST(BufferTest, OStreamBufferShowsWhatWasWritten) {
  boost::intrusive_ptr<OStreamBuffer> buffer(new OStreamBuffer);
  EXPECT_EQ(buffer->size(), 0u);
  buffer->stream() << "abc";
  EXPECT_EQ(buffer->size(), 3u);
  EXPECT_EQ(bytesOf(*buffer), "abc");
  buffer->stream() << 42;
  EXPECT_EQ(bytesOf(*buffer), "abc42");
  EXPECT_EQ(bytesOf(*buffer->clone()), "abc42");
}

TEST(BufferTest, ThriftSerializerWritesBinaryStringsAndResets) {
  ThriftSerializer serializer;
  serializer.writeString(std::string());
  ASSERT_EQ(serializer.size(), 4u);
  EXPECT_EQ(std::memcmp(serializer.data(), "\0\0\0\0", 4), 0);

  serializer.reset();
  EXPECT_EQ(serializer.size(), 0u);
  std::uint8_t* start = serializer.data();
  serializer.writeString("hi");
  ASSERT_EQ(serializer.size(), 6u);
  EXPECT_EQ(serializer.data(), start);  // the same storage is reused
  EXPECT_EQ(std::memcmp(serializer.data(), "\0\0\0\2hi", 6), 0);

  // Larger than the first storage: it grows.
  serializer.writeString(std::string(5000, 'x'));
  // The 6 bytes already there, a 4-byte length and 5000 characters make 5010, beyond the initial
  // 1024.
  EXPECT_EQ(serializer.size(), 6u + 4u + 5000u);
}

TEST(BufferTest, ThriftBufferHoldsWhatItsProtocolWrote) {
  boost::intrusive_ptr<ThriftBuffer> buffer(new ThriftBuffer);
  buffer->protocol().writeI64(0x0102030405060708LL);
  buffer->protocol().writeBool(true);
  ASSERT_EQ(buffer->size(), 9u);
  // Eight big-endian bytes and one for the bool; \10 is octal for 8.
  EXPECT_EQ(std::memcmp(buffer->data(), "\1\2\3\4\5\6\7\10\1", 9), 0);
  EXPECT_EQ(bytesOf(*buffer->clone()), bytesOf(*buffer));
}

TEST(BufferTest, ABufferSharedByTwoMessagesLivesUntilBothReleaseIt) {
  bool destroyed = false;
  boost::intrusive_ptr<BufferVector> first(new BufferVector);
  boost::intrusive_ptr<BufferVector> second(new BufferVector);
  {
    boost::intrusive_ptr<Buffer> shared(new WatchedBuffer(8, destroyed));
    first->append(shared);
    second->append(shared);
  }
  // The local pointer is gone by now, so only the two messages keep the buffer alive.
  first.reset();
  EXPECT_FALSE(destroyed);
  second.reset();
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace messaging
}  // namespace net
