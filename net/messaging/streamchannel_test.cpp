/*
 * Drives a FastPath channel over a real loopback TCP connection and checks its answers, its log
 * lines and what it does to the socket. The fixture connects both ends and builds the channel, and
 * its destructor shuts the channel down, because destroying a started one aborts the process.
 * Counts of captured log lines stand in for steps that return nothing: one join line after two
 * shutdowns shows that the second skipped the clean-up. The I/O context runs only in the
 * postHandler() tests, since the other tests wait for no posted work.
 */
#include "net/messaging/streamchannel.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <boost/make_shared.hpp>

#include "common/classlib/perfstats.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/tcpsocketdeleter.h"

namespace net::messaging {
namespace {

using boost::asio::ip::tcp;

// A FastPath channel on one end of a loopback connection, its log captured at
// trace level.
class StreamChannelTest : public ::testing::Test {
 protected:
  // The comma expression evaluates TestInstance::get() before the logger is fetched. `io_` is
  // declared ahead of both sockets, so it is built before them and destroyed after them.
  StreamChannelTest()
      : logger_((TestInstance::get(), getLogger("net.messaging.streamchannel"))),
        capture_(log4cxx::Logger::getLogger("net.messaging.streamchannel")),
        peer_(Guid::generate()),
        socket_(makeSharedTcpSocket(io_)),
        remote_(io_) {
    log4cxx::Logger::getLogger("net.messaging.streamchannel")->setLevel(log4cxx::Level::getTrace());
    // Port 0 lets the system pick a free port, which local_endpoint() then reports. The acceptor
    // already listens, so connect() can finish before accept() is called on this same thread.
    tcp::acceptor acceptor(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    socket_->connect(acceptor.local_endpoint());
    acceptor.accept(remote_);
    channel_ = boost::make_shared<StreamChannel>(peer_, socket_, syscalls_);
  }

  ~StreamChannelTest() override {
    if (channel_) channel_->shutdown();
  }

  // Null arguments are enough: start() only stores the references and ignores the feeder. The
  // empty listener means that no owner can be called back.
  void start() { channel_->start(nullptr, nullptr, nullptr, boost::weak_ptr<IChannelListener>()); }

  int logged(const std::string& text) const { return capture_.count(text); }

  std::string withPeer(const std::string& text) const {
    return "[" + peer_.toString() + "] " + text;
  }

  boost::shared_ptr<KeldaLogger> logger_;
  CaptureGuard capture_;
  boost::asio::io_context io_;
  SyscallWrapperImpl syscalls_;
  const Guid peer_;
  boost::shared_ptr<tcp::socket> socket_;
  tcp::socket remote_;
  boost::shared_ptr<StreamChannel> channel_;
};

TEST_F(StreamChannelTest, NewChannelAnswers) {
  EXPECT_EQ(channel_->identity(), peer_);
  EXPECT_EQ(channel_->priority(), kPriorityFastPath);
  EXPECT_EQ(channel_->mode(), kModeClear);
  EXPECT_TRUE(channel_->ready());
  EXPECT_TRUE(channel_->isUsable());
  EXPECT_FALSE(channel_->isPoisoned());
  EXPECT_EQ(channel_->lastError(), 0u);
  EXPECT_EQ(channel_->preferredStatus(), 0u);
  EXPECT_EQ(channel_->status(), 0u);
  boost::intrusive_ptr<BufferVector> control(new BufferVector);
  EXPECT_FALSE(channel_->sendControlMessage(0, 1, control));
}

TEST_F(StreamChannelTest, LifeCycle) {
  start();
  start();
  EXPECT_EQ(logged(withPeer("FastPath Channel starting")), 1);
  EXPECT_TRUE(channel_->isUsable());

  channel_->shutdown();
  EXPECT_FALSE(channel_->isUsable());
  EXPECT_EQ(channel_->lastError(), 15u);
  EXPECT_EQ(logged("Receive thread has been joined in StreamChannel cleanup"), 1);
  channel_->shutdown();  // the clean-up runs once
  EXPECT_EQ(logged("Joining receive thread in StreamChannel cleanup"), 1);
  start();  // a shut-down channel does not start again
  EXPECT_EQ(logged(withPeer("FastPath Channel starting")), 1);
  channel_.reset();  // no abort: it was shut down
}

TEST_F(StreamChannelTest, ShutdownOfAChannelNeverStarted) {
  // No thread was ever created, so the clean-up finds nothing joinable, yet the error and the
  // state are still set. The later start() then returns early because the state is no longer
  // created.
  channel_->shutdown();
  EXPECT_EQ(channel_->lastError(), 15u);
  EXPECT_FALSE(channel_->isUsable());
  start();
  EXPECT_EQ(logged("FastPath Channel starting"), 0);
}

// What poison answers, by the state it meets.
TEST_F(StreamChannelTest, Poison) {
  // `lastError` is the value right after poison(), before the closing shutdown() sets it to 15 in
  // each case.
  struct Case {
    const char* name;
    bool started;
    bool queuedSend;
    bool result;
    std::uint32_t lastError;
    int delayedLogs;
  };
  const Case cases[] = {
      {"never started", false, false, true, 15, 0},
      // Nothing in flight and no control message to write: nothing to wait for.
      {"started, nothing sent", true, false, true, 0, 0},
      {"started, a send noted", true, true, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = makeSharedTcpSocket(io_);
    // The socket is never connected or opened; the calls made here do not touch it.
    auto channel = boost::make_shared<StreamChannel>(peer_, socket, syscalls_);
    // The cases share one captured log, so each one compares counts before and after instead of
    // totals.
    const int delayedBefore = logged("poison control send delayed until queue drained");
    const int poisonedBefore = logged(withPeer("Fastpath stream channel poisoned, set state 1"));
    if (c.started) channel->start(nullptr, nullptr, nullptr, boost::weak_ptr<IChannelListener>());
    if (c.queuedSend) channel->noteQueuedSend();
    channel->checkInvariants();
    EXPECT_EQ(channel->poison(), c.result);
    channel->checkInvariants();
    EXPECT_TRUE(channel->isPoisoned());
    EXPECT_FALSE(channel->isUsable());
    EXPECT_EQ(channel->lastError(), c.lastError);
    EXPECT_EQ(logged("poison control send delayed until queue drained") - delayedBefore,
              c.delayedLogs);
    // A second poison finds it done and logs nothing.
    EXPECT_TRUE(channel->poison());
    // The second call answers true from the poison bit alone, even in the last case, where the
    // noted send has not ended.
    EXPECT_EQ(logged(withPeer("Fastpath stream channel poisoned, set state 1")) - poisonedBefore,
              1);
    // In the last case no send() follows, so one queued send and the delayed poison outlive the
    // shutdown; the invariants accept that pair.
    channel->shutdown();
    channel->checkInvariants();
  }
}

// A receive thread that needs the channel's lock before it ends (as a real
// receive loop would, to record what it read): shutdown() joins it without
// holding that lock.
TEST_F(StreamChannelTest, ShutdownJoinsTheReceiveThreadWithoutTheStateLock) {
  class LockingReceiver : public StreamChannel {
   public:
    using StreamChannel::StreamChannel;

   protected:
    // isUsable() reads only atomics, so the loop can watch for the shutdown without the lock;
    // preferredStatus() is called just to take it.
    void receiveLoop() override {
      // Ends only once the shutdown has begun, then takes the lock.
      while (isUsable()) std::this_thread::yield();
      preferredStatus();
    }
  };
  auto channel = boost::make_shared<LockingReceiver>(peer_, socket_, syscalls_);
  channel->start(nullptr, nullptr, nullptr, boost::weak_ptr<IChannelListener>());
  channel->checkInvariants();
  // The explicit policy starts the shutdown on its own thread; a deferred task would never report
  // ready from wait_for().
  auto shutdown = std::async(std::launch::async, [&channel] { channel->shutdown(); });
  // Held across the join, the lock would keep both threads waiting for good.
  ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  shutdown.get();
  channel->checkInvariants();
  EXPECT_EQ(channel->lastError(), 15u);
}

TEST_F(StreamChannelTest, ConcurrentPoisonsPoisonOnce) {
  start();
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The results are not checked, because they depend on timing: a thread that lost the race may
    // note its send before the winner reads the queue count, which turns the winner's answer from
    // true to false.
    threads.emplace_back([this, &finished] {
      channel_->poison();
      channel_->noteQueuedSend();
      ++finished;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(finished, 8);
  EXPECT_EQ(logged("Fastpath stream channel poisoned"), 1);
}

// Nothing carries FastPath messages: a send is refused, not reported as sent,
// and no byte reaches the other side.
TEST_F(StreamChannelTest, SendIsRefusedAndWritesNothing) {
  start();
  boost::intrusive_ptr<BufferVector> message(new BufferVector);
  message->append(boost::intrusive_ptr<Buffer>(new HeapBuffer(64)));
  for (bool profiling : {false, true}) {
    SCOPED_TRACE(profiling);
    if (profiling) kelda::PerfStats::instance().start(false);
    // These sends were never noted, so the unsigned queue count must stay at 0 instead of
    // wrapping.
    EXPECT_EQ(channel_->send(message, 7, 42), makeErrorCode(service_disabled));
    kelda::PerfStats::instance().stop();
  }
  // shutdown() leaves the socket open, so the test closes it itself to let the blocking read below
  // end.
  channel_->shutdown();
  socket_->close();  // the other side sees the end, and nothing before it
  char byte;
  boost::system::error_code error;
  remote_.read_some(boost::asio::buffer(&byte, 1), error);
  EXPECT_EQ(error, boost::asio::error::eof);
}

TEST_F(StreamChannelTest, PreferredStatus) {
  channel_->setPreferredStatus(1);
  EXPECT_EQ(channel_->preferredStatus(), 1u);
  EXPECT_EQ(logged("Setting Preferred address status"), 0);
  channel_->setPreferredStatus(2);
  EXPECT_EQ(channel_->preferredStatus(), 2u);
  EXPECT_EQ(logged(withPeer("Setting Preferred address status")), 1);
}

TEST_F(StreamChannelTest, PostHandlerMakesTheSocketBlockingAndPostsSuccess) {
  socket_->non_blocking(true);
  int calls = 0;
  // Starts as an error, so that success can only have come from the handler.
  boost::system::error_code result = makeErrorCode(unknown_error);
  channel_->postHandler([&](const boost::system::error_code& error) {
    ++calls;
    result = error;
  });
  EXPECT_EQ(calls, 0);  // never inside the call
  EXPECT_FALSE(socket_->non_blocking());
  // Asks the descriptor itself, since Asio's non_blocking() reports only the mode Asio has
  // recorded.
  EXPECT_EQ(::fcntl(socket_->native_handle(), F_GETFL) & O_NONBLOCK, 0);
  io_.run();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(result);
}

TEST_F(StreamChannelTest, PostHandlerOnAClosedSocketThrows) {
  socket_->close();
  int calls = 0;
  try {
    channel_->postHandler([&](const boost::system::error_code&) { ++calls; });
    FAIL() << "postHandler did not throw";
  } catch (const boost::system::system_error& e) {
    // This text is also part of "native_non_blocking", so a failure of either mode change matches.
    EXPECT_NE(std::string(e.what()).find("non_blocking"), std::string::npos) << e.what();
  }
  // poll() returns the number of handlers it ran; 0 shows that the exception came before anything
  // was posted.
  EXPECT_EQ(io_.poll(), 0u);
  EXPECT_EQ(calls, 0);
}

TEST_F(StreamChannelTest, DestroyingAStartedChannelEndsTheProcess) {
  // The "threadsafe" style runs the statement in a freshly executed test process, which suits a
  // body that starts a thread. The parent's own channel is never started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        start();
        channel_.reset();
      },
      "net::messaging::StreamChannel::~StreamChannel: Fastpath channel not shutdown cleanly");
}

}  // namespace
}  // namespace net::messaging
