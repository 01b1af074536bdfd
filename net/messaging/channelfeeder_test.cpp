#include "net/messaging/channelfeeder.h"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "common/classlib/testing/test_instance.h"
#include "net/messaging/channellistener.h"
#include "net/messaging/keldapv0channel.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/prioscheduler.h"
#include "net/messaging/queue.h"
#include "net/messaging/rrscheduler.h"
#include "net/messaging/streamchannel.h"
#include "net/messaging/tcpsocketdeleter.h"
#include "net/messaging/testing/fakechannel.h"
#include "net/messaging/testing/memorystream.h"

namespace net {
namespace messaging {
namespace {

using testing::FakeChannel;

// Flags of a test message: its mode, priority and number.
std::uint32_t flagsOf(int mode, int priority, int number) {
  return static_cast<std::uint32_t>(mode * 100 + priority * 10 + number);
}

// A peer's feeder with a full tree per mode: a priority scheduler, three
// round-robin schedulers and one queue per priority.
class ChannelFeederTest : public ::testing::Test {
 protected:
  ChannelFeederTest() : pool_(64), feeder_(new ChannelFeeder(&pool_)) {
    TestInstance::get();
    // Which mode is tried first is process-wide: start from the program's
    // first value whatever ran before.
    ChannelFeeder::resetModeTurnForTesting();
    feeder_->setEnabled(true);
    feeder_->SchedulerTree::setVerified();
    for (int mode = 0; mode < 2; ++mode) {
      prio_[mode] = new PrioScheduler;
      feeder_->attach(prio_[mode].get(), mode);
      for (int priority = 1; priority <= 3; ++priority) {
        rr_[mode][priority] = new RRScheduler;
        EXPECT_FALSE(prio_[mode]->addProducer(rr_[mode][priority].get(), priority));
        queues_[mode][priority] = new Queue(6000 + mode, false, nullptr, priority);
        EXPECT_FALSE(rr_[mode][priority]->addProducer(queues_[mode][priority].get()));
      }
    }
  }
  ~ChannelFeederTest() override {
    for (int mode = 0; mode < 2; ++mode) {
      for (int priority = 1; priority <= 3; ++priority) {
        queues_[mode][priority].reset();
        rr_[mode][priority].reset();
      }
      prio_[mode].reset();
    }
  }

  void send(int mode, int priority, int number) {
    boost::intrusive_ptr<BufferVector> message(new BufferVector);
    ASSERT_FALSE(
        queues_[mode][priority]->enqueue(flagsOf(mode, priority, number), message, SendOptions()));
  }

  // Flags of the next message for the channel of (priority, mode); -1 if none.
  int next(int priority, int mode) {
    QueueNode* node = feeder_->dequeueForChannel(priority, mode);
    if (node == nullptr) return -1;
    const int flags = static_cast<int>(node->flags);
    pool_.release(node);
    return flags;
  }

  boost::shared_ptr<FakeChannel> registerChannel(int priority, int mode) {
    boost::shared_ptr<FakeChannel> channel(
        new FakeChannel(static_cast<ChannelPriority>(priority), static_cast<ChannelMode>(mode)));
    feeder_->setChannel(channel, priority, mode);
    return channel;
  }

  QueueNodePool pool_;
  boost::intrusive_ptr<ChannelFeeder> feeder_;
  boost::intrusive_ptr<PrioScheduler> prio_[2];
  boost::intrusive_ptr<RRScheduler> rr_[2][4];
  boost::intrusive_ptr<Queue> queues_[2][4];
};

TEST_F(ChannelFeederTest, WithoutSecureModeDequeuesAlternateBetweenTheModes) {
  for (int i = 1; i <= 3; ++i) {
    send(0, 2, i);
    send(1, 2, i);
  }
  std::vector<int> modes;
  for (int i = 0; i < 6; ++i) modes.push_back(next(1, 0) / 100);
  for (int i = 1; i < 6; ++i) EXPECT_NE(modes[i], modes[i - 1]) << i;
  // One mode empty: the other is used whichever turn it is.
  send(1, 2, 4);
  send(1, 2, 5);
  EXPECT_EQ(next(1, 0), flagsOf(1, 2, 4));
  EXPECT_EQ(next(1, 0), flagsOf(1, 2, 5));
  EXPECT_EQ(next(1, 0), -1);
  EXPECT_EQ(next(0, 0), -1);  // priority 0 is no channel
}

TEST_F(ChannelFeederTest, SecureModeKeepsTheModesApart) {
  feeder_->setSecureMode(true);
  auto clear = registerChannel(1, 0);
  auto secure = registerChannel(1, 1);
  const int wakesBefore[2] = {clear->wakes, secure->wakes};
  send(1, 2, 1);
  EXPECT_EQ(secure->wakes - wakesBefore[1], 1);
  EXPECT_EQ(clear->wakes - wakesBefore[0], 0);
  EXPECT_EQ(next(1, 0), -1);  // a clear channel never takes secure messages
  send(0, 3, 1);
  EXPECT_EQ(next(1, 0), flagsOf(0, 3, 1));
  EXPECT_EQ(next(1, 1), flagsOf(1, 2, 1));
}

TEST_F(ChannelFeederTest, NotificationWakesTheChannelOfTheModeAndSlot) {
  struct Case {
    bool multiSocket;
    bool secure;
    int mode;  // of the queue that receives the message
    int priority;
    int wokenPriority;
    int wokenMode;
  };
  const Case cases[] = {
      {false, false, 1, 3, 1, 0}, {false, false, 0, 2, 1, 0}, {true, false, 1, 2, 2, 0},
      {true, true, 1, 3, 3, 1},   {false, true, 1, 2, 1, 1},  {true, true, 0, 1, 1, 0},
  };
  boost::shared_ptr<FakeChannel> channels[2][4];
  for (int mode = 0; mode < 2; ++mode) {
    for (int priority = 1; priority <= 3; ++priority) {
      channels[mode][priority] = registerChannel(priority, mode);
    }
  }
  int number = 0;
  for (const auto& c : cases) {
    feeder_->setMultiSocket(c.multiSocket);
    feeder_->setSecureMode(c.secure);
    int before[2][4] = {};
    for (int mode = 0; mode < 2; ++mode) {
      for (int priority = 1; priority <= 3; ++priority)
        before[mode][priority] = channels[mode][priority]->wakes;
    }
    send(c.mode, c.priority, ++number);
    for (int mode = 0; mode < 2; ++mode) {
      for (int priority = 1; priority <= 3; ++priority) {
        const bool woken = mode == c.wokenMode && priority == c.wokenPriority;
        EXPECT_EQ(channels[mode][priority]->wakes - before[mode][priority], woken ? 1 : 0)
            << "case " << number << " channel " << priority << "/" << mode;
      }
    }
    QueueNode* node = feeder_->dequeueForChannel(c.priority, c.mode);
    ASSERT_NE(node, nullptr);
    pool_.release(node);
  }
}

TEST_F(ChannelFeederTest, AWakeBatchWakesEachChannelOnceAtItsEndWithTheOrderKept) {
  feeder_->setMultiSocket(true);
  auto two = registerChannel(2, 0);
  auto three = registerChannel(3, 0);
  const int before[2] = {two->wakes, three->wakes};
  {
    const WakeBatch outer;
    {
      const WakeBatch inner;
      send(0, 2, 1);
      send(0, 3, 1);
    }
    send(0, 2, 2);
    // Another thread's sends are not this thread's batch: woken at once.
    std::thread([this] { send(1, 3, 1); }).join();
    EXPECT_EQ(three->wakes - before[1], 1);
    send(0, 2, 3);
    EXPECT_EQ(two->wakes - before[0], 0) << "the inner batch ended inside the outer one";
  }
  EXPECT_EQ(two->wakes - before[0], 1);
  EXPECT_EQ(three->wakes - before[1], 2);
  for (int number = 1; number <= 3; ++number) EXPECT_EQ(next(2, 0), flagsOf(0, 2, number));
  const std::multiset<int> onThree = {next(3, 0), next(3, 0)};
  EXPECT_EQ(onThree, (std::multiset<int>{static_cast<int>(flagsOf(0, 3, 1)),
                                         static_cast<int>(flagsOf(1, 3, 1))}));
  // With no batch open, a send wakes its channel at once again.
  send(0, 2, 4);
  EXPECT_EQ(two->wakes - before[0], 2);
  EXPECT_EQ(next(2, 0), flagsOf(0, 2, 4));
}

// A burst longer than one gathered write does not wait for the batch's end:
// every kWakeEvery messages the channels are woken, so that a burst larger
// than a session's queue drains while it is queued.
TEST_F(ChannelFeederTest, AWakeBatchWakesEveryKWakeEveryMessages) {
  feeder_->setMultiSocket(true);
  auto two = registerChannel(2, 0);
  const int before = two->wakes;
  {
    const WakeBatch burst;
    const int every = static_cast<int>(WakeBatch::kWakeEvery);
    for (int number = 1; number < every; ++number) send(0, 2, number % 10);
    EXPECT_EQ(two->wakes - before, 0);
    send(0, 2, 0);
    EXPECT_EQ(two->wakes - before, 1);
    for (int number = 1; number <= every; ++number) EXPECT_NE(next(2, 0), -1);
    send(0, 2, 1);
    EXPECT_EQ(two->wakes - before, 1);
  }
  EXPECT_EQ(two->wakes - before, 2);
  EXPECT_EQ(next(2, 0), flagsOf(0, 2, 1));
}

TEST_F(ChannelFeederTest, WithoutMultiSocketOnlyThePriorityOneChannelIsWoken) {
  auto two = registerChannel(2, 0);
  auto three = registerChannel(3, 0);
  const int before = two->wakes + three->wakes;
  send(0, 3, 1);
  EXPECT_EQ(two->wakes + three->wakes, before);
  EXPECT_EQ(next(3, 0), flagsOf(0, 3, 1));
}

TEST_F(ChannelFeederTest, MultiSocketChannelsTakeOnlyTheirPriority) {
  for (int priority = 1; priority <= 3; ++priority) send(0, priority, 1);
  feeder_->setMultiSocket(true);
  EXPECT_EQ(next(2, 0), flagsOf(0, 2, 1));
  EXPECT_EQ(next(2, 0), -1);
  feeder_->setMultiSocket(false);
  send(0, 2, 2);
  EXPECT_EQ(next(1, 0), flagsOf(0, 3, 1));
  EXPECT_EQ(next(1, 0), flagsOf(0, 2, 2));
  EXPECT_EQ(next(1, 0), flagsOf(0, 1, 1));
}

TEST_F(ChannelFeederTest, ChannelTableOperations) {
  auto a = registerChannel(1, 0);
  auto b = registerChannel(2, 1);
  auto stranger = boost::shared_ptr<FakeChannel>(new FakeChannel(kPriorityLow, kModeClear));
  EXPECT_EQ(feeder_->getChannel(1, 0), a);
  EXPECT_FALSE(feeder_->getChannel(0, 0));
  EXPECT_FALSE(feeder_->getChannel(1, 2));
  EXPECT_FALSE(feeder_->removeChannel(stranger));
  EXPECT_EQ(feeder_->getChannel(1, 0), a);
  EXPECT_TRUE(feeder_->isChannelUsable(1, 0));
  a->usable = false;
  EXPECT_FALSE(feeder_->isChannelUsable(1, 0));
  EXPECT_EQ(feeder_->countUsableChannels(1), 1);
  EXPECT_TRUE(feeder_->removeChannel(b));
  EXPECT_FALSE(feeder_->getChannel(2, 1));
  EXPECT_EQ(feeder_->takeChannel(1, 0), a);
  EXPECT_FALSE(feeder_->getChannel(1, 0));

  registerChannel(1, 0);
  registerChannel(3, 0);
  int visited = 0;
  feeder_->visitChannels([&visited](const Channel&) { return ++visited < 1; });
  EXPECT_EQ(visited, 1);
  auto fastPath = boost::shared_ptr<FakeChannel>(new FakeChannel(kPriorityFastPath, kModeClear));
  feeder_->addFastPathChannel(fastPath);
  visited = 0;
  feeder_->visitChannels([&visited](const Channel&) { return ++visited > 0; });
  EXPECT_EQ(visited, 3);  // two registered channels and the FastPath one
  EXPECT_TRUE(feeder_->isChannelUsable(kPriorityFastPath, 0));

  // A predicate runs without the feeder's locks: a sending framed channel
  // holds its own lock while it takes the tree lock, so a predicate asking a
  // channel (or the feeder) anything under the tree lock could deadlock.
  int usable = -1;
  feeder_->visitChannels([this, &usable](const Channel&) {
    usable = feeder_->countUsableChannels(0);
    return false;
  });
  EXPECT_EQ(usable, 2);
}

TEST_F(ChannelFeederTest, SetVerifiedSkipsSecureChannelsOutsideSecureMode) {
  auto clear = registerChannel(2, 0);
  auto secure = registerChannel(2, 1);
  feeder_->setVerified();
  EXPECT_TRUE(feeder_->isVerified());
  EXPECT_EQ(clear->verifications, 1);
  EXPECT_EQ(secure->verifications, 0);
  feeder_->setSecureMode(true);
  feeder_->setVerified();
  EXPECT_EQ(secure->verifications, 1);
}

TEST_F(ChannelFeederTest, FastPathSlots) {
  EXPECT_TRUE(feeder_->poisonFastPathChannel());
  feeder_->setObsoleteFastPathChannel();  // none: nothing
  EXPECT_FALSE(feeder_->fastPathChannel());
  auto first = boost::shared_ptr<FakeChannel>(new FakeChannel(kPriorityFastPath, kModeClear));
  feeder_->addFastPathChannel(first);
  feeder_->setObsoleteFastPathChannel();
  EXPECT_EQ(first->poisons, 1);
  EXPECT_FALSE(feeder_->fastPathChannel());
  auto second = boost::shared_ptr<FakeChannel>(new FakeChannel(kPriorityFastPath, kModeClear));
  feeder_->addFastPathChannel(second);
  feeder_->cleanupObsoleteFastPathChannel();
  EXPECT_EQ(first->shutdowns, 1);
  feeder_->shutdownFastPathChannel();
  EXPECT_EQ(second->shutdowns, 1);
  EXPECT_EQ(feeder_->fastPathChannel(), second);
  feeder_->clearFastPathChannel();
  EXPECT_FALSE(feeder_->fastPathChannel());
}

// The owner of a FastPath channel: counts how often it was told the channel
// ended.
class CountingListener : public IChannelListener {
 public:
  void onChannelBroken() override {}
  void onChannelBrokenAsync(const boost::shared_ptr<Channel>&) override { ++ended; }
  void onControlMessage(std::uint16_t, std::uint32_t, boost::intrusive_ptr<Buffer>, ChannelPriority,
                        ChannelMode) override {}
  std::atomic<int> ended{0};
};

// A FastPath send is answered by the feeder while there is no usable FastPath
// channel, and by the channel otherwise; none of them reports success, since
// nothing carries FastPath messages. A send that has ended leaves nothing for
// a poison to wait for.
TEST_F(ChannelFeederTest, SendViaFastPath) {
  boost::asio::io_context io;
  SyscallWrapperImpl syscalls;
  auto listener = boost::make_shared<CountingListener>();
  boost::intrusive_ptr<BufferVector> message(new BufferVector);
  EXPECT_EQ(feeder_->sendViaFastPath(message, 0, 9), makeErrorCode(no_channel));
  EXPECT_EQ(feeder_->getFastPathChannelStatus(), 0u);

  auto channel =
      boost::make_shared<StreamChannel>(Guid::generate(), makeSharedTcpSocket(io), syscalls);
  channel->start(nullptr, nullptr, feeder_.get(), listener);
  feeder_->addFastPathChannel(channel);
  EXPECT_EQ(feeder_->getFastPathChannelStatus(), 0u);
  EXPECT_EQ(feeder_->sendViaFastPath(message, 0, 9), makeErrorCode(service_disabled));
  channel->checkInvariants();
  // The send has ended: the poison is complete at once, not delayed for good.
  EXPECT_TRUE(feeder_->poisonFastPathChannel());
  channel->checkInvariants();
  EXPECT_EQ(feeder_->sendViaFastPath(message, 0, 9), makeErrorCode(service_disabled));
  io.run();
  EXPECT_EQ(listener->ended, 0);  // answered by the poison itself

  // Any other FastPath channel cannot carry a message.
  feeder_->shutdownFastPathChannel();
  feeder_->clearFastPathChannel();
  feeder_->addFastPathChannel(
      boost::shared_ptr<FakeChannel>(new FakeChannel(kPriorityFastPath, kModeClear)));
  EXPECT_EQ(feeder_->sendViaFastPath(message, 0, 9), makeErrorCode(no_channel));
  feeder_->clearFastPathChannel();
}

// A poison that comes while a FastPath send is under way waits for it; the
// send's end completes the poison and the owner is told once, on the I/O
// service.
TEST_F(ChannelFeederTest, FastPathPoisonDuringASendCompletesWhenTheSendEnds) {
  boost::asio::io_context io;
  SyscallWrapperImpl syscalls;
  auto listener = boost::make_shared<CountingListener>();
  auto channel =
      boost::make_shared<StreamChannel>(Guid::generate(), makeSharedTcpSocket(io), syscalls);
  channel->start(nullptr, nullptr, feeder_.get(), listener);
  feeder_->addFastPathChannel(channel);
  boost::intrusive_ptr<BufferVector> message(new BufferVector);
  // The feeder's two steps of one send, with the poison between them.
  channel->noteQueuedSend();
  channel->checkInvariants();
  EXPECT_FALSE(feeder_->poisonFastPathChannel());
  channel->checkInvariants();
  io.run();
  io.restart();
  EXPECT_EQ(listener->ended, 0);
  EXPECT_EQ(channel->send(message, 0, 9), makeErrorCode(service_disabled));
  channel->checkInvariants();
  io.run();
  io.restart();
  EXPECT_EQ(listener->ended, 1);
  EXPECT_TRUE(feeder_->poisonFastPathChannel());
  io.run();
  EXPECT_EQ(listener->ended, 1);
  feeder_->shutdownFastPathChannel();
  channel->checkInvariants();
  feeder_->clearFastPathChannel();
}

// A FastPath channel whose shutdown needs the feeder (its receive thread, say,
// asks for the FastPath status before it ends): the feeder holds no lock while
// the channel shuts down.
TEST_F(ChannelFeederTest, FastPathShutdownRunsWithoutTheFeedersLock) {
  class ShutdownNeedsFeeder : public FakeChannel {
   public:
    explicit ShutdownNeedsFeeder(ChannelFeeder& feeder)
        : FakeChannel(kPriorityFastPath, kModeClear), feeder_(feeder) {}
    void shutdown() override {
      FakeChannel::shutdown();
      auto status =
          std::async(std::launch::async, [this] { return feeder_.getFastPathChannelStatus(); });
      // Would wait for good while the feeder held its FastPath lock here.
      finishedInTime = status.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }
    bool finishedInTime = false;

   private:
    ChannelFeeder& feeder_;
  };
  auto channel = boost::make_shared<ShutdownNeedsFeeder>(*feeder_);
  feeder_->addFastPathChannel(channel);
  feeder_->shutdownFastPathChannel();
  EXPECT_TRUE(channel->finishedInTime);
  EXPECT_EQ(channel->shutdowns, 1);
  feeder_->clearFastPathChannel();
}

// The feeder takes messages from its producers by priority, so only a
// priority scheduler can be attached: anything else is refused when the code
// is compiled.
template <class Producer, class = void>
struct CanAttach : std::false_type {};
template <class Producer>
struct CanAttach<Producer, std::void_t<decltype(std::declval<ChannelFeeder&>().attach(
                               std::declval<Producer>(), 0))>> : std::true_type {};

TEST(ChannelFeederAttachTest, OnlyAPrioritySchedulerCanBeAttached) {
  EXPECT_TRUE(CanAttach<PrioScheduler*>::value);
  EXPECT_FALSE(CanAttach<MessageProducer*>::value);
  EXPECT_FALSE(CanAttach<RRScheduler*>::value);
  EXPECT_FALSE(CanAttach<Queue*>::value);
}

// Senders on four threads, three channel threads taking messages for every
// slot, and a thread that keeps changing the flags and the channel table:
// every message is taken exactly once and every node comes back.
TEST_F(ChannelFeederTest, ConcurrentSendersChannelsAndReconfiguration) {
  constexpr int kSenders = 4;
  constexpr int kMessages = 5000;
  std::atomic<int> sendersDone{0};
  std::atomic<bool> stop{false};
  std::vector<std::atomic<int>> seen(kSenders * kMessages);
  std::vector<std::thread> threads;
  for (int t = 0; t < kSenders; ++t) {
    threads.emplace_back([&, t] {
      const int mode = t % 2;
      for (int i = 0; i < kMessages; ++i) {
        const int priority = 1 + i % 3;
        boost::intrusive_ptr<BufferVector> message(new BufferVector);
        const std::uint32_t id = static_cast<std::uint32_t>(t * kMessages + i);
        while (queues_[mode][priority]->enqueue(id, message, SendOptions())) {
          std::this_thread::yield();  // the pool is smaller than the traffic
        }
      }
      ++sendersDone;
    });
  }
  std::atomic<int> taken{0};
  std::vector<std::thread> channels;
  for (int c = 0; c < 3; ++c) {
    channels.emplace_back([&] {
      while (taken.load() < kSenders * kMessages) {
        bool any = false;
        for (int mode = 0; mode < 2; ++mode) {
          for (int priority = 1; priority <= 3; ++priority) {
            if (QueueNode* node = feeder_->dequeueForChannel(priority, mode)) {
              ++seen[node->flags];
              ++taken;
              pool_.release(node);
              any = true;
            }
          }
        }
        if (!any) std::this_thread::yield();
      }
    });
  }
  std::thread reconfigure([&] {
    for (int round = 0; !stop; ++round) {
      feeder_->setMultiSocket(round % 2 == 0);
      feeder_->setSecureMode(round % 3 == 0);
      const int priority = 1 + round % 3;
      const int mode = round % 2;
      if (round % 2 == 0) {
        registerChannel(priority, mode);
      } else {
        feeder_->takeChannel(priority, mode);
      }
      feeder_->countUsableChannels(mode);
      std::this_thread::yield();
    }
  });
  for (auto& thread : threads) thread.join();
  for (auto& thread : channels) thread.join();
  stop = true;
  reconfigure.join();
  EXPECT_EQ(taken.load(), kSenders * kMessages);
  int wrong = 0;
  for (auto& count : seen) wrong += count.load() != 1;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(pool_.available(), pool_.size());
  pool_.checkInvariants();
}

TEST(ChannelFeederDeathTest, MisuseEndsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  QueueNodePool pool(1);
  auto fastPath = [] {
    return boost::shared_ptr<FakeChannel>(new FakeChannel(kPriorityFastPath, kModeClear));
  };
  EXPECT_DEATH(
      {
        boost::intrusive_ptr<ChannelFeeder> feeder(new ChannelFeeder(&pool));
        feeder->addFastPathChannel(
            boost::shared_ptr<FakeChannel>(new FakeChannel(kPriorityLow, kModeClear)));
      },
      "Incorrect fastPathChannel priority");
  EXPECT_DEATH(
      {
        boost::intrusive_ptr<ChannelFeeder> feeder(new ChannelFeeder(&pool));
        feeder->addFastPathChannel(fastPath());
        feeder->addFastPathChannel(fastPath());
      },
      "Attempt to overwrite fastPathChannel");
  EXPECT_DEATH(
      {
        boost::intrusive_ptr<ChannelFeeder> feeder(new ChannelFeeder(&pool));
        feeder->addFastPathChannel(fastPath());
        feeder->setObsoleteFastPathChannel();
        feeder->addFastPathChannel(fastPath());
        feeder->setObsoleteFastPathChannel();
      },
      "Multiple Fastpath channels set to obsolete without cleanup");
  EXPECT_DEATH(
      {
        boost::intrusive_ptr<ChannelFeeder> feeder(new ChannelFeeder(&pool));
        feeder->addFastPathChannel(fastPath());
        feeder->setObsoleteFastPathChannel();
        feeder.reset();
      },
      "ChannelFeeder obsolete FastPath channel not cleaned up");
  EXPECT_DEATH(
      {
        boost::intrusive_ptr<ChannelFeeder> feeder(new ChannelFeeder(&pool));
        boost::intrusive_ptr<PrioScheduler> first(new PrioScheduler);
        boost::intrusive_ptr<PrioScheduler> second(new PrioScheduler);
        feeder->attach(first.get(), 1);
        feeder->attach(second.get(), 1);
      },
      "net::messaging::ChannelFeeder::attach");
  EXPECT_DEATH(
      {
        boost::intrusive_ptr<ChannelFeeder> feeder(new ChannelFeeder(&pool));
        PrioScheduler stranger;
        kelda::WriterLock lock(feeder->treeLock());
        feeder->detach(feeder.get(), &stranger);
      },
      "net::messaging::ChannelFeeder::detach");
  EXPECT_DEATH(
      {
        boost::intrusive_ptr<ChannelFeeder> feeder(new ChannelFeeder(&pool));
        kelda::WriterLock lock(feeder->treeLock());
        feeder->detach(&pool, nullptr);
      },
      "net::messaging::ChannelFeeder::detach");
}

// A framed channel started with a feeder takes messages from it until it is
// shut down. Letting the feeder go before that ends the process instead of
// leaving the channel a dangling pointer; after the shutdown the feeder may
// go, and the channel's later send steps do not touch it.
TEST(ChannelFeederDeathTest, FeederMustOutliveTheFramedChannelsThatUseIt) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  TestInstance::get();
  QueueNodePool pool(8);
  EXPECT_DEATH(
      {
        boost::asio::io_context io;
        boost::intrusive_ptr<ChannelFeeder> feeder(new ChannelFeeder(&pool));
        auto channel = boost::make_shared<KeldapV0Channel>(
            io, pool, Guid::generate(), boost::make_shared<testing::MemoryStream>(io), kPriorityLow,
            kModeClear);
        channel->start(nullptr, nullptr, feeder.get(), boost::weak_ptr<IChannelListener>());
        feeder.reset();
      },
      "ChannelFeeder destroyed while a started channel still uses it");

  boost::asio::io_context io;
  boost::intrusive_ptr<ChannelFeeder> feeder(new ChannelFeeder(&pool));
  auto channel = boost::make_shared<KeldapV0Channel>(io, pool, Guid::generate(),
                                                     boost::make_shared<testing::MemoryStream>(io),
                                                     kPriorityLow, kModeClear);
  channel->start(nullptr, nullptr, feeder.get(), boost::weak_ptr<IChannelListener>());
  channel->checkInvariants();
  channel->wakeSender();  // a send step posted before the shutdown
  channel->shutdown();
  channel->checkInvariants();
  feeder.reset();
  io.run();
  channel->checkInvariants();
}

}  // namespace
}  // namespace messaging
}  // namespace net
