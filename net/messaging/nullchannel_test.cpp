/*
 * Drives a null channel through a real feeder, scheduler tree and queue, and watches it from
 * outside. The semaphore count tells how many messages are still queued, the captured log tells
 * how often a pass posted a continuation, and the I/O service is polled by hand so that each
 * continuation runs exactly when a test wants it. Shutdown, poison and the posted handler are
 * checked the same way.
 */
#include "net/messaging/nullchannel.h"

#include <thread>

#include <gtest/gtest.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/channelfeeder.h"
#include "net/messaging/prioscheduler.h"
#include "net/messaging/queue.h"
#include "net/messaging/rrscheduler.h"
#include "net/messaging/testing/testmessages.h"

namespace net {
namespace messaging {
namespace {

// A peer's feeder with one queue at priority 2 in clear mode, a null channel
// in slot (1, clear), and the log of the null channel captured at trace level.
class NullChannelTest : public ::testing::Test {
 protected:
  // The comma expression calls TestInstance::get() before the logger is asked for and keeps only
  // the logger. The tree is then built from the top down: feeder, priority scheduler, round robin
  // scheduler, queue. The channel is started here but registered only by the tests that need it,
  // so that a backlog can build up first.
  NullChannelTest()
      : instance_((TestInstance::get(), getLogger("net.messaging.nullchannel"))),
        capture_(log4cxx::Logger::getLogger("net.messaging.nullchannel")),
        pool_(32),
        semaphore_(new Semaphore(32, nullptr)),
        feeder_(new ChannelFeeder(&pool_)),
        peer_(Guid::generate()) {
    log4cxx::Logger::getLogger("net.messaging.nullchannel")->setLevel(log4cxx::Level::getTrace());
    feeder_->setEnabled(true);
    // The qualified name picks SchedulerTree's own setVerified().
    feeder_->SchedulerTree::setVerified();
    prio_ = new PrioScheduler;
    feeder_->attach(prio_.get(), 0);
    rr_ = new RRScheduler;
    EXPECT_FALSE(prio_->addProducer(rr_.get(), 2));
    queue_ = new Queue(7001, false, semaphore_, 2);
    EXPECT_FALSE(rr_->addProducer(queue_.get()));
    channel_.reset(new NullChannel(io_, pool_, peer_, kPriorityLow, kModeClear));
    channel_->start(nullptr, nullptr, feeder_.get(), boost::weak_ptr<IChannelListener>());
  }
  ~NullChannelTest() override {
    // Released from the leaf up, while the semaphore and the pool they use still exist.
    queue_.reset();
    rr_.reset();
    prio_.reset();
    feeder_.reset();
  }

  // Queues `count` messages while no channel is registered.
  void queueMessages(int count) {
    for (int i = 0; i < count; ++i) {
      boost::intrusive_ptr<BufferVector> message(new BufferVector);
      ASSERT_FALSE(queue_->enqueue(0, message, SendOptions()));
    }
  }

  // The semaphore starts at 32 and has one count less for each queued message, so a count of 25
  // means 7 are queued.
  int queued() const { return 32 - semaphore_->count(); }

  int logged(const std::string& text) const { return capture_.count(text); }

  boost::shared_ptr<KeldaLogger> instance_;
  CaptureGuard capture_;
  boost::asio::io_context io_;
  QueueNodePool pool_;
  boost::intrusive_ptr<Semaphore> semaphore_;
  boost::intrusive_ptr<ChannelFeeder> feeder_;
  boost::intrusive_ptr<PrioScheduler> prio_;
  boost::intrusive_ptr<RRScheduler> rr_;
  boost::intrusive_ptr<Queue> queue_;
  const Guid peer_;
  boost::shared_ptr<NullChannel> channel_;
};

TEST_F(NullChannelTest, AnswersAsAPlaceholder) {
  EXPECT_FALSE(channel_->ready());
  EXPECT_FALSE(channel_->isUsable());
  EXPECT_FALSE(channel_->isPoisoned());
  EXPECT_EQ(channel_->lastError(), 0u);
  EXPECT_EQ(channel_->preferredStatus(), 0u);
  boost::intrusive_ptr<BufferVector> message(new BufferVector);
  EXPECT_FALSE(channel_->sendControlMessage(0, 1, message));
  EXPECT_EQ(channel_->priority(), kPriorityLow);
  EXPECT_EQ(channel_->mode(), kModeClear);
  EXPECT_EQ(channel_->identity(), peer_);
  channel_->setPreferredStatus(2);
  EXPECT_EQ(channel_->preferredStatus(), 2u);
}

TEST_F(NullChannelTest, ASmallBacklogIsDiscardedOnTheWakingThread) {
  queueMessages(3);
  feeder_->setChannel(channel_, 1, kModeClear);  // wakes it
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(pool_.available(), 32u);
  EXPECT_EQ(logged("requeue"), 0);
  // The third node is followed by an empty queue, so the pass ended idle below its limit of five.
  EXPECT_EQ(io_.poll(), 0u);  // nothing was posted
  // Idle again: the next message is discarded at once.
  queueMessages(1);
  EXPECT_EQ(queued(), 0);
}

TEST_F(NullChannelTest, ALongBacklogIsDiscardedFiveAtATimeOnTheIoService) {
  const std::uint64_t discardedBefore = testing::counterValue("net-messaging-discarded-messages");
  queueMessages(12);
  feeder_->setChannel(channel_, 1, kModeClear);
  // 12 messages less the 5 of the first pass, which ran inside setChannel().
  EXPECT_EQ(queued(), 7);
  EXPECT_EQ(logged("requeue"), 1);
  channel_->wakeSender();  // a continuation is pending: nothing
  EXPECT_EQ(queued(), 7);
  EXPECT_EQ(io_.poll_one(), 1u);
  EXPECT_EQ(queued(), 2);
  // The second pass also stopped at its limit and posted again; the third frees the last 2, finds
  // the queue empty and posts nothing.
  EXPECT_EQ(logged("requeue"), 2);
  EXPECT_EQ(io_.poll_one(), 1u);
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(logged("requeue"), 2);
  EXPECT_EQ(io_.poll(), 0u);  // idle, nothing more posted
  // Each message discarded is counted.
  EXPECT_EQ(testing::counterValue("net-messaging-discarded-messages"), discardedBefore + 12);
}

TEST_F(NullChannelTest, ShutDownOnceAndDrainsNoMore) {
  queueMessages(8);
  feeder_->setChannel(channel_, 1, kModeClear);
  // 8 messages less 5, with a continuation pending for the other 3.
  EXPECT_EQ(queued(), 3);
  channel_->shutdown();
  EXPECT_TRUE(channel_->isPoisoned());
  channel_->shutdown();
  EXPECT_TRUE(channel_->poison());
  EXPECT_EQ(logged("] Shutting down: "), 1);
  EXPECT_EQ(logged("[" + peer_.toString() + "] Shutting down: shutdown() invoked from outside"), 1);
  io_.poll();  // the pending continuation frees nothing
  EXPECT_EQ(queued(), 3);
  channel_->wakeSender();
  EXPECT_EQ(queued(), 3);
  // Empties the slot before the fixture takes the feeder down.
  feeder_->takeChannel(1, kModeClear);
}

TEST_F(NullChannelTest, PoisonReportsTheReasonAndReturnsTrue) {
  EXPECT_TRUE(channel_->poison());
  EXPECT_TRUE(channel_->isPoisoned());
  EXPECT_EQ(logged("] Shutting down: channel poisoned"), 1);
}

TEST_F(NullChannelTest, PostHandlerRunsTheHandlerLaterOnTheIoThreadWithSuccess) {
  std::thread::id ranOn;
  // Starts as an error, so that the check for success below can pass only if the handler stored
  // its own result.
  boost::system::error_code outcome = boost::asio::error::operation_aborted;
  channel_->postHandler([&](const boost::system::error_code& error) {
    ranOn = std::this_thread::get_id();
    outcome = error;
  });
  // A default id shows that the handler did not run inside postHandler().
  EXPECT_EQ(ranOn, std::thread::id());
  std::thread ioThread([this] { io_.run(); });
  // Read before join(), after which the thread object reports the default id.
  const std::thread::id ioThreadId = ioThread.get_id();
  ioThread.join();
  EXPECT_EQ(ranOn, ioThreadId);
  EXPECT_FALSE(outcome);
}

}  // namespace
}  // namespace messaging
}  // namespace net
