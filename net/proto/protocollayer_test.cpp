/*
 * Exercises a three-layer stack between a fake session and a recording callback. Traffic is pushed
 * in at the top or the bottom and checked at the opposite end, while posted jobs wait until a test
 * runs the loop. The shutdown tests cover an idle stack, an up-call held open on another thread,
 * and shutdowns issued from inside the stack's own up-call or job.
 */
#include "net/proto/protocollayer.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "common/classlib/eventloop.h"
#include "common/classlib/testing/test_instance.h"
#include "net/proto/testing/fakes.h"
#include "testsupport/temp_dir.h"

namespace net::proto {
namespace {

using testing::FakeSession;
using testing::messageOf;
using testing::node;
using testing::RecordingCallback;

// A middle layer that counts the sends passing through its own sendDownCall.
class CountingLayer : public ProtocolLayer {
 public:
  CountingLayer(kelda::EventLoop* loop, boost::shared_ptr<ProtocolLayer> below)
      : ProtocolLayer("MID", loop, std::move(below)) {}
  bool sendDownCall(const MessagePtr& message, const Guid& destination, std::uint32_t mflags,
                    const net::messaging::SendOptions& options,
                    boost::system::error_code& error) override {
    // Raised just by sends that enter through this override, which lets a test tell a normal send
    // from a deferred one that skips it.
    ++ownSends;
    return ProtocolLayer::sendDownCall(message, destination, mflags, options, error);
  }
  std::atomic<int> ownSends{0};
};

class ProtocolLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestInstance::get();
    session = boost::make_shared<FakeSession>();
    callback = boost::make_shared<RecordingCallback>();
    // Built from the bottom up, because each constructor takes the layer below and registers
    // itself there as the layer above.
    bottom = boost::make_shared<BottomProtocolLayer>(&loop, session);
    middle = boost::make_shared<CountingLayer>(&loop, bottom);
    top = boost::make_shared<TopProtocolLayer>(&loop, middle, callback);
  }

  // The loop needs the process set-up before it is made.
  const bool instance_ = (TestInstance::get(), true);
  // Declared before the layers so that it is destroyed after them: they keep a plain pointer to
  // it.
  kelda::EventLoop loop{"layertest", 10, 11};
  boost::shared_ptr<FakeSession> session;
  boost::shared_ptr<RecordingCallback> callback;
  boost::shared_ptr<BottomProtocolLayer> bottom;
  boost::shared_ptr<CountingLayer> middle;
  boost::shared_ptr<TopProtocolLayer> top;
};

TEST_F(ProtocolLayerTest, LinksBothWaysAndCarriesTrafficThroughEveryLayer) {
  EXPECT_EQ(top->name(), "TOP");
  EXPECT_EQ(bottom->name(), "BOT");
  EXPECT_EQ(bottom->layerAbove(), middle.get());
  EXPECT_EQ(middle->layerAbove(), top.get());

  boost::system::error_code error;
  EXPECT_TRUE(top->sendDownCall(messageOf("down"), node(2), 7, {}, error));
  ASSERT_EQ(session->sent().size(), 1u);
  EXPECT_EQ(session->sent()[0].bytes, "down");
  EXPECT_EQ(session->sent()[0].mflags, 7u);

  // Plays the transport's part: ask the stack for room for a 2-byte body, fill the buffer, then
  // deliver the same message.
  MessagePtr incoming(new net::messaging::BufferVector);
  ASSERT_TRUE(bottom->allocateUpCall(9, 2, incoming));
  std::copy_n("up", 2, (*incoming->begin())->data());
  bottom->receiveUpCall(incoming, node(3), 9);
  ASSERT_EQ(callback->delivered().size(), 1u);
  EXPECT_EQ(callback->delivered()[0].bytes, "up");
  EXPECT_EQ(callback->delivered()[0].source, node(3));
  EXPECT_EQ(callback->delivered()[0].mflags, 9u);
}

TEST_F(ProtocolLayerTest, IdleShutdownClosesAtOnceAndRefusesLaterUpCalls) {
  // No call is in progress, so close() compares 0 with 0 and goes from Closing to Closed without
  // sleeping.
  top->shutdown();
  EXPECT_EQ(bottom->state(), ProtocolLayer::Closed);
  MessagePtr message(new net::messaging::BufferVector);
  EXPECT_FALSE(bottom->allocateUpCall(0, 4, message));
  EXPECT_TRUE(message->empty());
  bottom->receiveUpCall(messageOf("late"), node(3), 0);
  EXPECT_TRUE(callback->delivered().empty());
  // Refused calls are counted on entry as well, so this shows that they also gave their count
  // back.
  EXPECT_EQ(bottom->activeCalls(), 0);
}

TEST_F(ProtocolLayerTest, ShutdownWaitsForAnUpCallOfAnotherThread) {
  // The first promise reports that the up-call has reached the callback, the second keeps it there
  // until the test lets go.
  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  callback->onHandle = [&] {
    inside.set_value();
    released.wait();
  };
  std::thread receiver([&] { bottom->receiveUpCall(messageOf("first"), node(3), 0); });
  inside.get_future().wait();
  std::atomic<bool> shutDown{false};
  std::thread closer([&] {
    top->shutdown();
    shutDown = true;
  });
  // Without this wait the second message could arrive while the layer is still open and be
  // delivered.
  testsupport::waitUntil([&] { return bottom->state() == ProtocolLayer::Closing; },
                         std::chrono::seconds(30));
  // Arrives after the shutdown began: not delivered.
  callback->onHandle = nullptr;
  // Raises the count from 1 to 2 and back to 1, so the closer still finds the first call inside
  // and keeps waiting.
  bottom->receiveUpCall(messageOf("second"), node(3), 0);
  EXPECT_FALSE(shutDown);
  release.set_value();
  receiver.join();
  closer.join();
  EXPECT_TRUE(shutDown);
  EXPECT_EQ(bottom->state(), ProtocolLayer::Closed);
  // The first message counts as delivered although it finished during the shutdown, because it had
  // entered while the layer was open.
  ASSERT_EQ(callback->delivered().size(), 1u);
  EXPECT_EQ(callback->delivered()[0].bytes, "first");
}

TEST_F(ProtocolLayerTest, ShutdownInsideItsOwnUpCallDoesNotWaitForItself) {
  // The shutdown runs on the thread that made the up-call, so count and own calls are both 1 and
  // close() does not wait. The count reaches 0 once receiveUpCall returns.
  callback->onHandle = [&] { top->shutdown(); };
  bottom->receiveUpCall(messageOf("last"), node(3), 0);
  EXPECT_EQ(bottom->state(), ProtocolLayer::Closed);
  EXPECT_EQ(bottom->activeCalls(), 0);
}

TEST_F(ProtocolLayerTest, DeferredSendSkipsTheMiddleLayerAndReleasesItsCount) {
  middle->asyncSendDownCall(messageOf("later"), node(4), 3, {});
  EXPECT_TRUE(session->sent().empty());
  loop.runUntilIdle();
  ASSERT_EQ(session->sent().size(), 1u);
  EXPECT_EQ(session->sent()[0].destination, node(4));
  EXPECT_EQ(session->sent()[0].mflags, 3u);
  // The job calls the base pass-down, which goes straight to the bottom layer, so the override of
  // the middle layer is not entered.
  EXPECT_EQ(middle->ownSends, 0);
  EXPECT_EQ(middle->activeCalls(), 0);
}

TEST_F(ProtocolLayerTest, AThrowingDeferredSendIsDroppedWithoutLeavingItsJob) {
  session->throws = true;
  middle->asyncSendDownCall(messageOf("doomed"), node(4), 0, {});
  EXPECT_NO_THROW(loop.runUntilIdle());
  // The exception was caught in runPosted, and the guard there still released the call.
  EXPECT_EQ(middle->activeCalls(), 0);
  session->throws = false;
  middle->asyncSendDownCall(messageOf("next"), node(4), 0, {});
  loop.runUntilIdle();
  // One entry, from the second send: the failed one left no record and did not stop later jobs.
  EXPECT_EQ(session->sent().size(), 1u);
}

TEST_F(ProtocolLayerTest, ShutdownInsideAJobOfTheBottomLayerAndJobsAfterItAreDropped) {
  int ran = 0;
  bottom->post([&] {
    ++ran;
    top->shutdown();
  });
  // Queued before the loop runs, so it is already waiting when the first job closes the layer. It
  // then finds the state Closed and leaves ran at 1.
  bottom->post([&] { ++ran; });
  loop.runUntilIdle();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(bottom->state(), ProtocolLayer::Closed);
  EXPECT_EQ(bottom->activeCalls(), 0);
}

}  // namespace
}  // namespace net::proto
