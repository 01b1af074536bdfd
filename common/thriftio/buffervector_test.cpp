/*
 * Checks order, sizes, sharing and release order of message lists built from short texts.
 * bufferOf() and textOf() turn strings into buffers and a list back into one string, so a whole
 * message is compared at once. ReleaseOrderBuffer reports its own destruction to a vector outside
 * the list, which shows when, and in what order, references are dropped.
 */
#include "common/thriftio/buffervector.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace net {
namespace messaging {
namespace {

boost::intrusive_ptr<Buffer> bufferOf(const std::string& text) {
  boost::intrusive_ptr<Buffer> buffer(new HeapBuffer(text.size()));
  // memcpy needs valid pointers even for zero bytes, so the empty case skips it.
  if (!text.empty()) std::memcpy(buffer->data(), text.data(), text.size());
  return buffer;
}

std::string textOf(const BufferVector& message) {
  std::string text;
  for (const auto& buffer : message) {
    text.append(reinterpret_cast<const char*>(buffer->data()), buffer->size());
    // The bar ends each buffer, which keeps boundaries and empty buffers visible: "one", "",
    // "three" gives "one||three|".
    text += '|';
  }
  return text;
}

class ReleaseOrderBuffer : public HeapBuffer {
 public:
  explicit ReleaseOrderBuffer(std::vector<int>& order, int id)
      : HeapBuffer(1), order_(order), id_(id) {}
  ~ReleaseOrderBuffer() override { order_.push_back(id_); }

 private:
  // A reference, so the vector must outlive the buffers; the tests declare it before the message.
  std::vector<int>& order_;
  int id_;
};

TEST(BufferVectorTest, TotalSizeAddsEveryBufferIncludingEmptyOnes) {
  struct Case {
    std::vector<std::string> parts;
    std::uint64_t size;
  };
  // No buffers and one empty buffer both sum to 0; the third case is 3 + 0 + 2 = 5.
  const Case cases[] = {{{}, 0}, {{""}, 0}, {{"abc", "", "de"}, 5}, {{"", ""}, 0}};
  for (const auto& c : cases) {
    BufferVector message;
    for (const auto& part : c.parts) message.append(bufferOf(part));
    EXPECT_EQ(message.totalSize(), c.size);
  }
}

TEST(BufferVectorTest, PrependThenPopFrontRestoresTheMessage) {
  boost::intrusive_ptr<BufferVector> message(new BufferVector);
  message->append(bufferOf("body"));
  message->append(bufferOf("tail"));
  auto header = bufferOf("hdr");
  message->prepend(header);
  EXPECT_EQ(textOf(*message), "hdr|body|tail|");
  // Compares pointers: the very buffer put in front comes back, not an equal one.
  EXPECT_EQ(message->popFront(), header);
  EXPECT_EQ(textOf(*message), "body|tail|");
  message->popBack();
  EXPECT_EQ(textOf(*message), "body|");
  message->popBack();
  message->popBack();  // nothing left: no effect
  EXPECT_FALSE(message->popFront());
  EXPECT_TRUE(message->empty());
}

TEST(BufferVectorTest, CloneCopiesEveryBufferInOrder) {
  boost::intrusive_ptr<BufferVector> source(new BufferVector);
  for (const char* part : {"one", "", "three"}) source->append(bufferOf(part));
  boost::intrusive_ptr<BufferVector> copy = source->clone();
  ASSERT_EQ(copy->bufferCount(), 3u);
  EXPECT_EQ(textOf(*copy), textOf(*source));
  auto s = source->begin();
  // Distinct buffer objects could still share storage, so the write through the copy afterwards
  // checks that the source's bytes stay as they were.
  for (auto c = copy->begin(); c != copy->end(); ++c, ++s) EXPECT_NE(c->get(), s->get());
  (*copy->begin())->data()[0] = 'X';
  EXPECT_EQ(textOf(*source), "one||three|");
}

TEST(BufferVectorTest, ShallowCopySharesTheBuffers) {
  BufferVector source;
  source.append(bufferOf("a"));
  BufferVector copy(source);
  EXPECT_EQ(copy.begin()->get(), source.begin()->get());
}

TEST(BufferVectorTest, LastReleaseDestroysTheBuffersFromLastToFirst) {
  std::vector<int> order;
  {
    boost::intrusive_ptr<BufferVector> message(new BufferVector);
    for (int id = 1; id <= 3; ++id) message->append(new ReleaseOrderBuffer(order, id));
    EXPECT_TRUE(order.empty());
  }
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
}

TEST(BufferVectorTest, ReleasedOnAnotherThreadThanTheFillingOne) {
  std::vector<int> order;
  boost::intrusive_ptr<BufferVector> message(new BufferVector);
  message->append(new ReleaseOrderBuffer(order, 1));
  // Eight holders plus `message` make nine references; the reset below leaves eight, so the last
  // release happens on one of the threads.
  std::vector<boost::intrusive_ptr<BufferVector>> holders(8, message);
  message.reset();
  std::vector<std::thread> threads;
  for (auto& holder : holders) {
    threads.emplace_back([&holder] { holder.reset(); });
  }
  // Joining first makes the destructor's write to `order` visible here and keeps the vector from
  // being read while it changes.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(order, std::vector<int>{1});
}

}  // namespace
}  // namespace messaging
}  // namespace net
