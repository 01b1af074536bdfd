/*
 * Pins down the inherited allocate through a minimal subclass that implements just the two pure
 * virtual methods.
 */
#include "net/messaging/sessioncallback.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/thriftio/buffer.h"
#include "common/thriftio/buffervector.h"

namespace net {
namespace messaging {
namespace {

TEST(SessionCallbackTest, DefaultAllocateAppendsExactlyOneHeapBufferOfTheAskedSize) {
  struct Callback : SessionCallback {
    void handle(const boost::intrusive_ptr<BufferVector>&, const Guid&, std::uint32_t) override {}
    std::string name() const override { return "test"; }
  } callback;
  // Size 0 checks that an empty body still gets a buffer instead of an empty chain.
  for (std::uint64_t size : {0u, 17u}) {
    boost::intrusive_ptr<BufferVector> message(new BufferVector);
    // Sets every flag bit to show that flags do not sway the default.
    EXPECT_TRUE(callback.allocate(0xFFFFFFFF, size, message));
    ASSERT_EQ(message->bufferCount(), 1u);
    EXPECT_EQ(message->totalSize(), size);
    EXPECT_NE(dynamic_cast<HeapBuffer*>(message->begin()->get()), nullptr);
  }
}

}  // namespace
}  // namespace messaging
}  // namespace net
