#include "net/messaging/keldapv0channel.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/mutex.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/channelfeeder.h"
#include "net/messaging/channellistener.h"
#include "net/messaging/clearstream.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/peerstatistics.h"
#include "net/messaging/prioscheduler.h"
#include "net/messaging/queue.h"
#include "net/messaging/rrscheduler.h"
#include "net/messaging/sessiontable.h"
#include "net/messaging/sslstream.h"
#include "net/messaging/testing/iothread.h"
#include "net/messaging/testing/memorystream.h"
#include "net/messaging/testing/testtls.h"
#include "testsupport/temp_dir.h"

namespace net {
namespace messaging {
namespace {

using boost::asio::ip::tcp;
using testing::MemoryStream;
using MessagePtr = boost::intrusive_ptr<BufferVector>;

constexpr char kLoggerName[] = "net.messaging.keldapv0channel";
constexpr auto kChannelDeadline = std::chrono::seconds(60);

// Counter indexes of PeerStatistics.
enum : unsigned {
  kMsgsSent = 0,
  kBytesSent = 1,
  kMsgsRcvd = 2,
  kBytesRcvd = 3,
  kAllocateFalse = 4,
  kCtrlMsgsSent = 6,
  kCtrlBytesSent = 7,
  kCtrlMsgsRcvd = 8,
  kCtrlBytesRcvd = 9,
};

std::string pattern(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
  return text;
}

MessagePtr messageOf(const std::string& bytes) {
  MessagePtr message(new BufferVector);
  boost::intrusive_ptr<Buffer> buffer(new HeapBuffer(bytes.size()));
  if (!bytes.empty()) std::memcpy(buffer->data(), bytes.data(), bytes.size());
  message->append(buffer);
  return message;
}

std::string bytesOf(const BufferVector& message) {
  std::string text;
  for (const auto& buffer : message) {
    text.append(reinterpret_cast<const char*>(buffer->data()),
                static_cast<std::size_t>(buffer->size()));
  }
  return text;
}

// The wire form of a frame; `totalLength` overrides the honest one.
std::string frame(std::uint16_t kind, std::uint16_t sessionId, std::uint32_t mflags,
                  const std::string& body, std::int64_t totalLength = -1) {
  TransportHeader header(totalLength >= 0 ? static_cast<std::uint32_t>(totalLength)
                                          : static_cast<std::uint32_t>(14 + body.size()),
                         sessionId, mflags, kind);
  header.encode();
  return std::string(reinterpret_cast<const char*>(header.bytes()), 14) + body;
}

std::string pingBody(std::uint64_t time, std::uint32_t sequence) {
  std::uint8_t bytes[PingMessage::kWireSize];
  PingMessage{time, sequence}.writeTo(bytes);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

struct Frame {
  std::uint16_t kind;
  std::uint32_t mflags;
  std::uint16_t sessionId;
  std::string body;
};

// Splits what a channel wrote into frames.
std::vector<Frame> framesOf(const std::string& bytes) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (bytes.size() - at >= 14) {
    TransportHeader header;
    std::memcpy(header.bytes(), bytes.data() + at, 14);
    boost::system::error_code ec;
    header.decode(ec);
    if (ec || bytes.size() - at < header.totalLength) break;
    frames.push_back(
        {header.kind, header.mflags, header.sessionId, bytes.substr(at + 14, header.bodyLength())});
    at += header.totalLength;
  }
  EXPECT_EQ(at, bytes.size()) << "bytes left after the last whole frame";
  return frames;
}

// The owner of a channel: records what the channel tells it.
class RecordingListener : public IChannelListener {
 public:
  struct Control {
    std::uint16_t sessionId;
    std::uint32_t mflags;
    std::string body;
    ChannelPriority priority;
    ChannelMode mode;
  };

  void onChannelBroken() override {}
  void onChannelBrokenAsync(const boost::shared_ptr<Channel>& channel) override {
    kelda::MutexLock lock(mutex_);
    broken_.push_back(channel);
    errorWhenBroken_ = channel->lastError();
  }
  void onChannelPoisonedAsync(const boost::shared_ptr<Channel>& channel) override {
    kelda::MutexLock lock(mutex_);
    poisoned_.push_back(channel);
    brokenWhenPoisoned_ = broken_.size();
  }
  void onControlMessage(std::uint16_t sessionId, std::uint32_t mflags,
                        boost::intrusive_ptr<Buffer> body, ChannelPriority priority,
                        ChannelMode mode) override {
    Control control{sessionId, mflags,
                    std::string(reinterpret_cast<const char*>(body->data()),
                                static_cast<std::size_t>(body->size())),
                    priority, mode};
    std::function<void(const Control&)> reaction;
    {
      kelda::MutexLock lock(mutex_);
      controls_.push_back(control);
      reaction = reaction_;
    }
    if (reaction) reaction(control);
  }

  void setReaction(std::function<void(const Control&)> reaction) {
    kelda::MutexLock lock(mutex_);
    reaction_ = std::move(reaction);
  }
  std::size_t brokenCount() const {
    kelda::MutexLock lock(mutex_);
    return broken_.size();
  }
  // How often the channel said that the other side poisoned it.
  std::size_t poisonedCount() const {
    kelda::MutexLock lock(mutex_);
    return poisoned_.size();
  }
  // How many ends had been reported when the last poison notice came.
  std::size_t brokenWhenPoisoned() const {
    kelda::MutexLock lock(mutex_);
    return brokenWhenPoisoned_;
  }
  std::vector<Control> controls() const {
    kelda::MutexLock lock(mutex_);
    return controls_;
  }
  // The channel's last error when it reported its end.
  std::uint32_t errorWhenBroken() const {
    kelda::MutexLock lock(mutex_);
    return errorWhenBroken_;
  }

 private:
  mutable kelda::Mutex mutex_;
  std::vector<boost::shared_ptr<Channel>> broken_ GUARDED_BY(mutex_);
  std::vector<boost::shared_ptr<Channel>> poisoned_ GUARDED_BY(mutex_);
  std::size_t brokenWhenPoisoned_ GUARDED_BY(mutex_) = 0;
  std::vector<Control> controls_ GUARDED_BY(mutex_);
  std::function<void(const Control&)> reaction_ GUARDED_BY(mutex_);
  std::uint32_t errorWhenBroken_ GUARDED_BY(mutex_) = 0;
};

// A joined session that keeps what it receives. Its allocate() can refuse or
// supply buffers of the wrong total, as a faulty session might.
class RecordingSession : public SessionCallback {
 public:
  enum class Allocation { normal, refuse, oneByteShort, oneByteLong, none, twoPieces };

  struct Received {
    std::string bytes;
    Guid sender;
    std::uint32_t mflags;
  };

  bool allocate(std::uint32_t mflags, std::uint64_t size, MessagePtr& message) override {
    switch (allocation.load()) {
      case Allocation::normal:
        return SessionCallback::allocate(mflags, size, message);
      case Allocation::refuse:
        return false;
      case Allocation::oneByteShort:
        message->append(new HeapBuffer(size - 1));
        return true;
      case Allocation::oneByteLong:
        message->append(new HeapBuffer(size + 1));
        return true;
      case Allocation::none:
        return true;
      case Allocation::twoPieces:
        message->append(new HeapBuffer(size / 2));
        message->append(new HeapBuffer(size - size / 2));
        return true;
    }
    return false;
  }
  void handle(const MessagePtr& message, const Guid& sender, std::uint32_t mflags) override {
    kelda::MutexLock lock(mutex_);
    received_.push_back({bytesOf(*message), sender, mflags});
  }
  std::string name() const override { return "Recorder"; }

  std::vector<Received> received() const {
    kelda::MutexLock lock(mutex_);
    return received_;
  }
  std::size_t count() const {
    kelda::MutexLock lock(mutex_);
    return received_.size();
  }

  std::atomic<Allocation> allocation{Allocation::normal};

 private:
  mutable kelda::Mutex mutex_;
  std::vector<Received> received_ GUARDED_BY(mutex_);
};

// What a peer gives its channel besides the stream: statistics, the session
// table with session 7 (verified peers only) and session 8 (any peer), a
// listener, and a feeder whose one queue (session 7, priority 2, `depth`
// messages deep) feeds the channel in slot (1, mode).
struct Side {
  Side(QueueNodePool& pool, const Guid& local, const Guid& remote, ChannelMode mode,
       std::uint32_t depth = 64)
      : statistics(boost::make_shared<PeerStatistics>(local, remote)),
        sessions(boost::make_shared<SessionTable>()),
        listener(boost::make_shared<RecordingListener>()),
        session7(boost::make_shared<RecordingSession>()),
        session8(boost::make_shared<RecordingSession>()),
        feeder(new ChannelFeeder(&pool)),
        mode(mode) {
    sessions->add(7, session7, 0);
    sessions->add(8, session8, 0x01);
    feeder->setEnabled(true);
    feeder->SchedulerTree::setVerified();
    feeder->setSecureMode(true);  // the channel's mode only
    prio = new PrioScheduler;
    feeder->attach(prio.get(), mode);
    rr = new RRScheduler;
    EXPECT_FALSE(prio->addProducer(rr.get(), 2));
    // The session's depth bounds its share of the node pool, so that control
    // messages always find a node.
    queue = new Queue(7, false, new Semaphore(depth, nullptr), 2);
    EXPECT_FALSE(rr->addProducer(queue.get()));
  }
  ~Side() {
    if (channel) channel->shutdown();
    queue.reset();
    rr.reset();
    prio.reset();
  }

  void start() {
    channel->start(statistics, sessions, feeder.get(), listener);
    feeder->setChannel(channel, 1, mode);
  }
  void send(std::uint32_t mflags, const std::string& bytes) {
    ASSERT_FALSE(queue->enqueue(mflags, messageOf(bytes), SendOptions()));
  }
  bool ping(std::uint32_t sequence) {
    MessagePtr body(new BufferVector);
    body->append(makePingBody(PingMessage{1234, sequence}));
    return channel->sendControlMessage(0, kPingFlags, body);
  }
  std::uint64_t counter(unsigned index) const { return statistics->counter(index)->get(); }

  boost::shared_ptr<PeerStatistics> statistics;
  boost::shared_ptr<SessionTable> sessions;
  boost::shared_ptr<RecordingListener> listener;
  boost::shared_ptr<RecordingSession> session7;
  boost::shared_ptr<RecordingSession> session8;
  boost::intrusive_ptr<ChannelFeeder> feeder;
  boost::intrusive_ptr<PrioScheduler> prio;
  boost::intrusive_ptr<RRScheduler> rr;
  boost::intrusive_ptr<Queue> queue;
  boost::shared_ptr<KeldapV0Channel> channel;
  const ChannelMode mode;
};

// ---------------------------------------------------------------------------
// One channel over an in-memory stream, its I/O run step by step on the test
// thread: every interleaving below is fixed, none depends on timing.
class MemoryChannelTest : public ::testing::Test {
 protected:
  MemoryChannelTest()
      : logger_((TestInstance::get(), getLogger(kLoggerName))),
        capture_(log4cxx::Logger::getLogger(kLoggerName)),
        pool_(64),
        local_(Guid::generate()),
        peer_(Guid::generate()) {
    log4cxx::Logger::getLogger(kLoggerName)->setLevel(log4cxx::Level::getTrace());
    // Peer-fault lines are limited process-wide: start from a fresh limit.
    KeldapV0Channel::resetPeerFaultLogLimitForTesting();
    side_ = std::make_unique<Side>(pool_, local_, peer_, kModeClear);
    stream_ = boost::make_shared<MemoryStream>(io_);
    side_->channel = boost::make_shared<KeldapV0Channel>(io_, pool_, peer_, stream_, kPriorityLow,
                                                         kModeClear, clock_);
  }
  ~MemoryChannelTest() override {
    side_.reset();
    runAll();
  }

  KeldapV0Channel& channel() { return *side_->channel; }

  // Runs ready handlers until none is left, then checks the channel's
  // invariants: every step of a scenario ends here.
  void runAll() {
    for (;;) {
      io_.restart();
      if (io_.poll() == 0) break;
    }
    if (side_ && side_->channel) side_->channel->checkInvariants();
  }

  int logged(const std::string& text) const { return capture_.count(text); }

  // A second side, started, over a pool and a stream of its own, whose
  // sessions take 100 messages.
  std::unique_ptr<Side> startedSide(QueueNodePool& pool,
                                    const boost::shared_ptr<MemoryStream>& stream) {
    auto side = std::make_unique<Side>(pool, Guid::generate(), peer_, kModeClear, 100);
    side->channel =
        boost::make_shared<KeldapV0Channel>(io_, pool, peer_, stream, kPriorityLow, kModeClear);
    side->start();
    runAll();
    return side;
  }

  boost::shared_ptr<KeldaLogger> logger_;
  CaptureGuard capture_;
  kelda::ManualClock clock_{1000000};
  QueueNodePool pool_;  // outlives the I/O context and what its handlers hold
  boost::asio::io_context io_;
  const Guid local_;
  const Guid peer_;
  boost::shared_ptr<MemoryStream> stream_;
  std::unique_ptr<Side> side_;
};

TEST_F(MemoryChannelTest, SessionFrameReachesItsSessionWithSenderAndFlags) {
  side_->start();
  stream_->feed(frame(0, 7, 5, pattern(100, 1)));
  runAll();
  channel().setVerified();
  stream_->feed(frame(4, 7, 6, pattern(10, 2)));  // kind 4 is a session frame too
  runAll();

  // Unverified, session 7 (verified peers only) did not get the first frame.
  auto received = side_->session7->received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].bytes, pattern(10, 2));
  EXPECT_EQ(received[0].sender, peer_);
  EXPECT_EQ(received[0].mflags, 6u);
  EXPECT_EQ(logged("Unable to match incoming session id 7"), 1);
  EXPECT_EQ(side_->counter(kMsgsRcvd), 1u);
  EXPECT_EQ(side_->counter(kBytesRcvd), 10u);

  // Session 8 takes unverified peers; a body may arrive in several buffers.
  side_->session8->allocation = RecordingSession::Allocation::twoPieces;
  stream_->feed(frame(0, 8, 0x12345678, pattern(101, 3)) + frame(0, 8, 1, ""));
  runAll();
  received = side_->session8->received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].bytes, pattern(101, 3));
  EXPECT_EQ(received[0].mflags, 0x12345678u);
  EXPECT_EQ(received[1].bytes, "");
  EXPECT_EQ(side_->counter(kMsgsRcvd), 3u);
  EXPECT_EQ(side_->counter(kBytesRcvd), 111u);
  EXPECT_TRUE(channel().isUsable());
  EXPECT_EQ(side_->listener->brokenCount(), 0u);
}

TEST_F(MemoryChannelTest, UnwantedBodyIsDiscardedInPiecesAndTheChannelGoesOn) {
  side_->start();
  channel().setVerified();
  stream_->feed(frame(0, 99, 1, pattern(70000, 4)) + frame(0, 7, 2, "next"));
  runAll();
  const std::vector<std::size_t> expected = {14, 32768, 32768, 4464, 14, 4, 14};
  EXPECT_EQ(stream_->readSizes(), expected);
  ASSERT_EQ(side_->session7->count(), 1u);
  EXPECT_EQ(side_->session7->received()[0].bytes, "next");
  EXPECT_EQ(logged("Discarding (size=32768)"), 2);
  EXPECT_EQ(logged("Discarding (size=4464)"), 1);

  // A refused message is discarded the same way and counted; an empty body
  // for an unknown session needs no discard read at all.
  side_->session7->allocation = RecordingSession::Allocation::refuse;
  stream_->feed(frame(0, 7, 3, pattern(40, 5)) + frame(0, 99, 0, ""));
  runAll();
  EXPECT_EQ(side_->counter(kAllocateFalse), 1u);
  EXPECT_EQ(logged("Unable to allocate buffer for incoming message, size 40"), 1);
  const std::vector<std::size_t> sizes = stream_->readSizes();
  const std::vector<std::size_t> tail(sizes.end() - 4, sizes.end());
  EXPECT_EQ(tail, (std::vector<std::size_t>{14, 40, 14, 14}));
  EXPECT_TRUE(channel().isUsable());
  EXPECT_EQ(side_->listener->brokenCount(), 0u);
}

// Control frames have nodes of their own: a process pool with none left
// does not keep them out, and a channel whose writes stand still (the peer
// reads nothing) holds at most kMaxQueuedControlFrames of them. One it has no
// room for was not sent: the channel says so and counts nothing.
TEST_F(MemoryChannelTest, ControlMessageIsCountedOnlyOnceQueued) {
  constexpr std::uint32_t kRoom = KeldapV0Channel::kMaxQueuedControlFrames;
  QueueNodePool empty(0);
  auto stream = boost::make_shared<MemoryStream>(io_);
  auto channel = boost::make_shared<KeldapV0Channel>(io_, empty, peer_, stream, kPriorityLow,
                                                     kModeClear, clock_);
  channel->start(side_->statistics, side_->sessions, nullptr, side_->listener);
  runAll();
  channel->checkInvariants();
  stream->holdWrites(true);
  auto ping = [&](std::uint32_t sequence) {
    MessagePtr body(new BufferVector);
    body->append(makePingBody(PingMessage{1, sequence}));
    return channel->sendControlMessage(0, kPingFlags, body);
  };
  // The first goes into the write that stands still, the next wait.
  EXPECT_TRUE(ping(0));
  runAll();
  ASSERT_EQ(stream->heldWrites(), 1u);
  for (std::uint32_t i = 1; i <= kRoom; ++i) EXPECT_TRUE(ping(i)) << i;
  EXPECT_FALSE(ping(kRoom + 1));
  runAll();
  channel->checkInvariants();
  EXPECT_EQ(side_->counter(kCtrlMsgsSent), kRoom + 1);
  EXPECT_EQ(side_->counter(kCtrlBytesSent), (kRoom + 1) * PingMessage::kWireSize);
  EXPECT_EQ(empty.available(), 0u);

  // Once the writes go on, those waiting leave together and there is room
  // again.
  EXPECT_TRUE(stream->releaseWrite());
  runAll();
  EXPECT_TRUE(stream->releaseWrite());
  runAll();
  EXPECT_TRUE(ping(kRoom + 2));
  runAll();
  EXPECT_TRUE(stream->releaseWrite());
  runAll();
  const auto frames = framesOf(stream->written());
  ASSERT_EQ(frames.size(), kRoom + 2);
  EXPECT_EQ(frames.back().body, pingBody(1, kRoom + 2));
  EXPECT_EQ(side_->counter(kCtrlMsgsSent), kRoom + 2);
  channel->shutdown();
  runAll();
}

// A session callback is timed on the channel's clock: a call that takes
// longer than its budget (10000 microseconds by default) is reported, one
// within it is not.
TEST_F(MemoryChannelTest, SlowSessionCallbacksAreTimedOnTheChannelsClock) {
  class SlowSession : public RecordingSession {
   public:
    explicit SlowSession(kelda::ManualClock& clock) : clock_(clock) {}
    bool allocate(std::uint32_t mflags, std::uint64_t size, MessagePtr& message) override {
      clock_.advanceMicros(allocateMicros);
      return RecordingSession::allocate(mflags, size, message);
    }
    void handle(const MessagePtr& message, const Guid& sender, std::uint32_t mflags) override {
      clock_.advanceMicros(handleMicros);
      RecordingSession::handle(message, sender, mflags);
    }
    std::uint64_t allocateMicros = 0;
    std::uint64_t handleMicros = 0;

   private:
    kelda::ManualClock& clock_;
  };
  auto slow = boost::make_shared<SlowSession>(clock_);
  side_->sessions->add(9, slow, 0x01);
  side_->start();
  slow->allocateMicros = 10000;
  slow->handleMicros = 25000;
  stream_->feed(frame(0, 9, 1, "a"));
  runAll();
  EXPECT_EQ(logged("Recorder::allocate took"), 0);
  EXPECT_EQ(logged("Recorder::handle took 25000 microseconds"), 1);
  slow->allocateMicros = 10001;
  slow->handleMicros = 0;
  stream_->feed(frame(0, 9, 1, "b"));
  runAll();
  EXPECT_EQ(logged("Recorder::allocate took 10001 microseconds"), 1);
  EXPECT_EQ(logged("Recorder::handle took"), 1);
  EXPECT_EQ(slow->count(), 2u);
}

// Channels on several I/O threads discard unwanted bodies at the same time,
// each into its own scratch space (a shared one is a data race that
// ThreadSanitizer reports).
TEST(KeldapV0ChannelThreadsTest, ChannelsOnSeveralThreadsDiscardAtTheSameTime) {
  TestInstance::get();
  KeldapV0Channel::resetPeerFaultLogLimitForTesting();
  constexpr int kThreads = 3;
  constexpr int kFrames = 20;
  std::vector<std::thread> threads;
  std::atomic<int> delivered{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &delivered] {
      QueueNodePool pool(16);
      boost::asio::io_context io;
      Side side(pool, Guid::generate(), Guid::generate(), kModeClear);
      auto stream = boost::make_shared<MemoryStream>(io);
      side.channel = boost::make_shared<KeldapV0Channel>(io, pool, Guid::generate(), stream,
                                                         kPriorityLow, kModeClear);
      side.start();
      side.channel->setVerified();
      for (int i = 0; i < kFrames; ++i) {
        stream->feed(frame(0, 99, 1, pattern(40000, static_cast<unsigned>(t))) +
                     frame(0, 7, 2, "x"));
        for (;;) {
          io.restart();
          if (io.poll() == 0) break;
        }
      }
      side.channel->checkInvariants();
      delivered += static_cast<int>(side.session7->count());
      side.channel->shutdown();
      side.channel->checkInvariants();
      for (;;) {
        io.restart();
        if (io.poll() == 0) break;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(delivered.load(), kThreads * kFrames);
}

TEST_F(MemoryChannelTest, ControlFramesGoToTheOwnerOrAreDropped) {
  side_->start();
  // A ping or pong with a body shorter than 12 bytes goes to the owner too,
  // which ignores it; the channel stays.
  stream_->feed(frame(1, 0, kPingFlags, pingBody(77, 9)) + frame(5, 3, kPongFlags, pingBody(1, 2)) +
                frame(2, 0, 2, "") + frame(3, 0, 1, "abc") + frame(1, 0, kPingFlags, "abcd") +
                frame(1, 4, kPongFlags, "") + frame(0, 8, 1, "after"));
  runAll();
  const auto controls = side_->listener->controls();
  ASSERT_EQ(controls.size(), 4u);
  EXPECT_EQ(controls[0].sessionId, 0);
  EXPECT_EQ(controls[0].mflags, kPingFlags);
  EXPECT_EQ(controls[0].body, pingBody(77, 9));
  EXPECT_EQ(controls[0].priority, kPriorityLow);
  EXPECT_EQ(controls[0].mode, kModeClear);
  EXPECT_EQ(controls[1].sessionId, 3);
  EXPECT_EQ(controls[1].mflags, kPongFlags);
  EXPECT_EQ(controls[2].mflags, kPingFlags);
  EXPECT_EQ(controls[2].body, "abcd");
  EXPECT_EQ(controls[3].sessionId, 4);
  EXPECT_EQ(controls[3].body, "");
  EXPECT_EQ(side_->counter(kCtrlMsgsRcvd), 6u);
  EXPECT_EQ(side_->counter(kCtrlBytesRcvd), 31u);
  EXPECT_EQ(side_->session8->count(), 1u);
  EXPECT_TRUE(channel().isUsable());
}

// Whatever a peer sends, the channel ends cleanly, logs why and tells its
// owner exactly once; nothing after the bad input is delivered.
TEST_F(MemoryChannelTest, HostileInputEndsTheChannelOnce) {
  using Allocation = RecordingSession::Allocation;
  const std::uint32_t max = KeldapV0Channel::kDefaultMaxReceiveMessageSize;
  struct Case {
    const char* name;
    std::string bytes;
    Allocation allocation;
    const char* reason;
    bool cut = false;  // the input ends inside this frame
  };
  std::string badMagic = frame(0, 7, 1, "x");
  std::swap(badMagic[0], badMagic[1]);
  const Case cases[] = {
      {"bad magic", badMagic, Allocation::normal,
       "Unable to decode header: bad magic number in protocol header"},
      {"total length 13", frame(0, 7, 1, "", 13), Allocation::normal,
       "Unable to decode header: malformed message"},
      {"total length 0", frame(1, 0, 1, "", 0), Allocation::normal,
       "Unable to decode header: malformed message"},
      {"long pong", frame(1, 0, kPongFlags, pattern(13, 4)), Allocation::normal,
       "Unable to decode header: malformed message"},
      {"huge ping", frame(1, 0, kPingFlags, "", 0xFFFFFFFF), Allocation::normal,
       "Unable to decode header: malformed message"},
      {"poison with a body", frame(2, 0, kPoisonFlags, "z"), Allocation::normal,
       "Unable to decode header: malformed message"},
      {"other control, long body", frame(3, 0, 9, pattern(100, 1)), Allocation::normal,
       "Unable to decode header: malformed message"},
      {"session body above the maximum", frame(0, 7, 1, "", std::int64_t{max} + 15),
       Allocation::normal, "Unable to receive message: message too large"},
      {"largest total length", frame(0, 99, 1, "", 0xFFFFFFFF), Allocation::normal,
       "Unable to receive message: message too large"},
      {"buffers one byte short", frame(0, 7, 1, pattern(50, 2)), Allocation::oneByteShort,
       "buffers do not match the body"},
      {"buffers one byte long", frame(0, 7, 1, pattern(50, 2)), Allocation::oneByteLong,
       "buffers do not match the body"},
      {"no buffers", frame(0, 7, 1, pattern(50, 2)), Allocation::none,
       "buffers do not match the body"},
      {"body cut short", frame(0, 7, 1, pattern(50, 2)).substr(0, 30), Allocation::normal,
       "End of file", true},
      {"header cut short", frame(0, 7, 1, "").substr(0, 9), Allocation::normal, "End of file",
       true},
  };
  // Lines about bad input are rate-limited process-wide (20 a minute), so
  // only the first run in a process (ctest runs each test in its own) can
  // expect every one of them.
  static int runs = 0;
  const bool expectLines = runs++ == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = boost::make_shared<MemoryStream>(io_);
    Side side(pool_, Guid::generate(), peer_, kModeClear);
    side.channel =
        boost::make_shared<KeldapV0Channel>(io_, pool_, peer_, stream, kPriorityLow, kModeClear);
    side.start();
    side.channel->setVerified();
    side.session7->allocation = c.allocation;
    const int before = logged(c.reason);
    stream->feed(c.cut ? c.bytes : c.bytes + frame(0, 7, 1, "never"));
    stream->endInput();
    runAll();
    EXPECT_EQ(side.listener->brokenCount(), 1u);
    EXPECT_TRUE(stream->isShutDown());
    EXPECT_FALSE(side.channel->isUsable());
    EXPECT_EQ(side.session7->count(), 0u);
    if (expectLines || c.cut) {
      EXPECT_EQ(logged(c.reason), before + 1);
    }
    EXPECT_FALSE(stream->readPending());
  }
}

TEST_F(MemoryChannelTest, FramesLeaveInPrecedenceOrderAtFrameBoundaries) {
  side_->start();
  runAll();
  stream_->holdWrites(true);
  side_->send(1, pattern(100, 1));
  runAll();
  ASSERT_EQ(stream_->heldWrites(), 1u);
  // Queued while the first write is in flight: one write at a time, and ten
  // wake-ups during it post nothing new.
  for (int i = 2; i <= 3; ++i) side_->send(static_cast<std::uint32_t>(i), pattern(100, i));
  for (int i = 0; i < 10; ++i) channel().wakeSender();
  ASSERT_TRUE(side_->ping(1));
  runAll();
  ASSERT_EQ(stream_->heldWrites(), 1u);
  while (stream_->releaseWrite()) runAll();
  // The control frame overtakes the session frames queued before it, and
  // all three go out together.
  EXPECT_EQ(stream_->writesStarted(), 2u);

  const auto frames = framesOf(stream_->written());
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].kind, kSessionFrame);
  EXPECT_EQ(frames[0].mflags, 1u);
  EXPECT_EQ(frames[1].kind, kPeerControlFrame);
  EXPECT_EQ(frames[1].body, pingBody(1234, 1));
  EXPECT_EQ(frames[2].mflags, 2u);
  EXPECT_EQ(frames[3].mflags, 3u);
  // The first frame's header, byte by byte.
  const std::string header = stream_->written().substr(0, 14);
  EXPECT_EQ(header, std::string("\xB0\xCA\x00\x00\x00\x00\x00\x72\x00\x00\x00\x01\x00\x07", 14));
  EXPECT_EQ(side_->counter(kMsgsSent), 4u);
  EXPECT_EQ(side_->counter(kBytesSent), 312u);
  EXPECT_EQ(side_->counter(kCtrlMsgsSent), 1u);
  EXPECT_EQ(side_->counter(kCtrlBytesSent), 12u);
}

TEST_F(MemoryChannelTest, PoisonOvertakesEverythingAndStopsOtherTraffic) {
  side_->start();
  runAll();
  stream_->holdWrites(true);
  side_->send(1, "first");
  runAll();
  side_->send(2, "second");
  ASSERT_TRUE(side_->ping(1));
  EXPECT_FALSE(channel().poison());
  EXPECT_FALSE(channel().isUsable());
  EXPECT_TRUE(channel().isPoisoned());
  while (stream_->releaseWrite()) runAll();
  const auto frames = framesOf(stream_->written());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].mflags, 1u);
  EXPECT_EQ(frames[1].kind, kPoisonFrame);
  EXPECT_EQ(stream_->written().substr(stream_->written().size() - 14),
            std::string("\xB0\xCA\x00\x02\x00\x00\x00\x0E\x00\x00\x00\x01\x00\x00", 14));
  EXPECT_EQ(side_->listener->brokenCount(), 0u);  // waiting for the answer
}

// The side that poisons ends once its poison is written and the answer has
// come, in either order; the answering side writes one answer and ends when
// the connection closes.
TEST_F(MemoryChannelTest, PoisonExchange) {
  for (const bool answerFirst : {false, true}) {
    SCOPED_TRACE(answerFirst ? "answer before own poison written" : "own poison written first");
    auto stream = boost::make_shared<MemoryStream>(io_);
    Side side(pool_, Guid::generate(), peer_, kModeClear);
    side.channel =
        boost::make_shared<KeldapV0Channel>(io_, pool_, peer_, stream, kPriorityLow, kModeClear);
    side.start();
    runAll();
    stream->holdWrites(answerFirst);
    EXPECT_FALSE(side.channel->poison());
    runAll();
    side.channel->checkInvariants();
    if (answerFirst) {
      stream->feed(frame(2, 0, kPoisonFlags, ""));
      runAll();
      EXPECT_EQ(side.listener->brokenCount(), 0u);
      EXPECT_TRUE(stream->releaseWrite());
    } else {
      EXPECT_EQ(side.listener->brokenCount(), 0u);
      stream->feed(frame(2, 0, kPoisonFlags, ""));
    }
    runAll();
    side.channel->checkInvariants();
    EXPECT_EQ(side.listener->brokenCount(), 1u);
    EXPECT_TRUE(stream->isShutDown());
    EXPECT_EQ(framesOf(stream->written()).size(), 1u);  // no answer to the answer
  }

  // Answering side.
  side_->start();
  stream_->feed(frame(2, 0, kPoisonFlags, ""));
  runAll();
  auto frames = framesOf(stream_->written());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, kPoisonFrame);
  EXPECT_TRUE(channel().isPoisoned());
  EXPECT_EQ(side_->listener->brokenCount(), 0u);
  stream_->endInput();
  runAll();
  EXPECT_EQ(side_->listener->brokenCount(), 1u);
  EXPECT_NE(channel().lastError(), 0u);
  EXPECT_GE(logged("Channel shutting down: reason poisoned"), 2);
}

// Once poisoned, by either side, or ended, a channel takes no control frame:
// it would never send it, and would hold its node for good. Nothing else
// than the poison frames is written after the poison.
TEST_F(MemoryChannelTest, APoisonedChannelTakesNoControlFrame) {
  struct Case {
    const char* name;
    std::function<void(Side&, MemoryStream&)> end;
  };
  const std::vector<Case> cases = {
      {"poisoned by this side", [](Side& side, MemoryStream&) { side.channel->poison(); }},
      {"poisoned by the other side",
       [](Side&, MemoryStream& stream) { stream.feed(frame(2, 0, kPoisonFlags, "")); }},
      {"shut down", [](Side& side, MemoryStream&) { side.channel->shutdown(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = boost::make_shared<MemoryStream>(io_);
    Side side(pool_, Guid::generate(), peer_, kModeClear);
    side.channel =
        boost::make_shared<KeldapV0Channel>(io_, pool_, peer_, stream, kPriorityLow, kModeClear);
    side.start();
    runAll();
    c.end(side, *stream);
    runAll();
    const std::size_t written = framesOf(stream->written()).size();
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_FALSE(side.ping(i));
    runAll();
    side.channel->checkInvariants();
    EXPECT_EQ(side.counter(kCtrlMsgsSent), 0u);
    EXPECT_EQ(framesOf(stream->written()).size(), written);
    for (const Frame& f : framesOf(stream->written())) EXPECT_EQ(f.kind, kPoisonFrame);
  }
}

// The other side's poison is answered once, however often it comes, and the
// owner hears of it once, before the end of the exchange: the channel stays
// open while the other side keeps it (pinging, say), and the owner must not
// wait for that. Pings that still come reach the owner, whose pongs the
// channel refuses, so that a flood of them holds no node.
TEST_F(MemoryChannelTest, ThePeersPoisonIsAnsweredOnceAndReportedToTheOwner) {
  constexpr int kPings = 500;
  side_->start();
  runAll();
  int pongsRefused = 0;
  side_->listener->setReaction([&](const RecordingListener::Control& control) {
    MessagePtr body(new BufferVector);
    body->append(makePingBody(
        PingMessage::readFrom(reinterpret_cast<const std::uint8_t*>(control.body.data()))));
    if (!channel().sendControlMessage(0, kPongFlags, body)) ++pongsRefused;
  });
  std::string input = frame(2, 0, kPoisonFlags, "");
  for (int i = 0; i < kPings; ++i) {
    input += frame(1, 0, kPingFlags, pingBody(1, static_cast<std::uint32_t>(i)));
    if (i % 100 == 0) input += frame(2, 0, kPoisonFlags, "");
  }
  stream_->feed(input);
  runAll();
  EXPECT_EQ(side_->listener->poisonedCount(), 1u);
  EXPECT_EQ(side_->listener->brokenCount(), 0u);
  EXPECT_EQ(side_->listener->controls().size(), static_cast<std::size_t>(kPings));
  EXPECT_EQ(pongsRefused, kPings);
  const auto frames = framesOf(stream_->written());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, kPoisonFrame);
  EXPECT_EQ(pool_.available(), pool_.size());
  EXPECT_TRUE(channel().isPoisoned());

  // The owner retires it in turn: its own poison ends the exchange, and the
  // channel, at once; the other side's poison has come already.
  EXPECT_FALSE(channel().poison());
  runAll();
  EXPECT_EQ(side_->listener->brokenCount(), 1u);
  EXPECT_EQ(side_->listener->brokenWhenPoisoned(), 0u);
  EXPECT_TRUE(stream_->isShutDown());
  EXPECT_EQ(framesOf(stream_->written()).size(), 2u);
  EXPECT_EQ(side_->listener->poisonedCount(), 1u);
}

// This side's poison goes out once, however often the owner asks; an answer
// to it is not news to the owner.
TEST_F(MemoryChannelTest, OwnPoisonIsSentOnceAndItsAnswerIsNoNews) {
  side_->start();
  runAll();
  stream_->holdWrites(true);
  EXPECT_FALSE(channel().poison());
  EXPECT_FALSE(channel().poison());
  runAll();
  EXPECT_FALSE(channel().poison());
  stream_->feed(frame(2, 0, kPoisonFlags, ""));
  runAll();
  EXPECT_EQ(side_->listener->brokenCount(), 0u);
  while (stream_->releaseWrite()) runAll();
  EXPECT_EQ(side_->listener->brokenCount(), 1u);
  EXPECT_EQ(side_->listener->poisonedCount(), 0u);
  const auto frames = framesOf(stream_->written());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, kPoisonFrame);
}

// The peer's poison arrives first and is answered; then the owner poisons the
// channel too. Receiving wakes the sender and the sender ends the channel:
// both take the send lock before the channel lock (ThreadSanitizer reports
// the two orders as a possible deadlock when one of them is reversed).
TEST_F(MemoryChannelTest, PoisonAnsweredThenOwnPoisonEndsTheChannelOnce) {
  side_->start();
  runAll();
  stream_->feed(frame(2, 0, kPoisonFlags, ""));
  runAll();
  EXPECT_TRUE(channel().isPoisoned());
  EXPECT_FALSE(channel().isUsable());
  EXPECT_EQ(side_->listener->brokenCount(), 0u);
  EXPECT_FALSE(channel().poison());
  runAll();
  EXPECT_EQ(side_->listener->brokenCount(), 1u);
  EXPECT_TRUE(stream_->isShutDown());
  const auto frames = framesOf(stream_->written());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, kPoisonFrame);
  EXPECT_EQ(frames[1].kind, kPoisonFrame);
}

// The write that fails carries a whole batch; the frames behind it stay
// queued, and every node comes back to the pool once the queue goes.
TEST_F(MemoryChannelTest, WriteFailureEndsTheChannelOnce) {
  QueueNodePool pool(256);
  auto stream = boost::make_shared<MemoryStream>(io_);
  auto side = startedSide(pool, stream);
  stream->failWrites(boost::asio::error::connection_reset);
  constexpr std::size_t kQueued = KeldapV0Channel::kMaxBatchFrames + 6;
  for (std::size_t i = 0; i < kQueued; ++i) side->send(static_cast<std::uint32_t>(i), "lost");
  runAll();
  EXPECT_EQ(side->listener->brokenCount(), 1u);
  EXPECT_EQ(side->listener->errorWhenBroken(), static_cast<std::uint32_t>(ECONNRESET));
  // Counted when framed into the write that failed.
  EXPECT_EQ(side->counter(kMsgsSent), KeldapV0Channel::kMaxBatchFrames);
  EXPECT_EQ(stream->writesStarted(), 1u);
  EXPECT_EQ(logged("Shutting down channel after sending message from session 7."), 1);
  EXPECT_EQ(pool.available(), pool.size() - (kQueued - KeldapV0Channel::kMaxBatchFrames));
  // A channel that has ended refuses control messages.
  EXPECT_FALSE(side->ping(1));
  side.reset();
  runAll();
  EXPECT_EQ(pool.available(), pool.size());
  pool.checkInvariants(0);
}

TEST_F(MemoryChannelTest, LifeCycle) {
  // Woken and given a control message before start: both go out once started.
  side_->feeder->setChannel(side_->channel, 1, kModeClear);
  side_->send(1, "early");
  ASSERT_TRUE(side_->ping(1));
  runAll();
  EXPECT_EQ(stream_->writesStarted(), 0u);
  EXPECT_TRUE(channel().isUsable());
  side_->start();
  side_->start();  // a second start does nothing
  runAll();
  const auto frames = framesOf(stream_->written());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, kPeerControlFrame);
  EXPECT_EQ(frames[1].body, "early");
  EXPECT_EQ(logged("Channel starting"), 1);

  channel().shutdown();
  channel().shutdown();
  runAll();
  EXPECT_EQ(logged("Channel shutting down: reason shutdown() invoked from outside error 0"), 1);
  EXPECT_EQ(side_->listener->brokenCount(), 0u);
  EXPECT_FALSE(channel().isUsable());
  EXPECT_FALSE(side_->ping(2));
  EXPECT_TRUE(channel().poison());

  // Poisoning a channel that never started ends it without telling anyone.
  auto stream = boost::make_shared<MemoryStream>(io_);
  auto idle =
      boost::make_shared<KeldapV0Channel>(io_, pool_, peer_, stream, kPriorityHigh, kModeSecure);
  EXPECT_TRUE(idle->isUsable());
  EXPECT_TRUE(idle->poison());
  EXPECT_TRUE(stream->isShutDown());
  EXPECT_FALSE(idle->isUsable());
  idle->setPreferredStatus(2);
  EXPECT_EQ(idle->preferredStatus(), 2u);
  EXPECT_EQ(idle->priority(), kPriorityHigh);
  EXPECT_EQ(idle->mode(), kModeSecure);
  EXPECT_EQ(idle->identity(), peer_);
}

TEST_F(MemoryChannelTest, MaximumReceiveSizeComesFromTheConfiguration) {
  // The instance's logging settings stay; the limit is added beside them.
  const auto root =
      TestInstance::get().instanceDir().parent_path().parent_path().parent_path().parent_path();
  const std::string logging =
      "<Logging><LogFileName>" + (root / "log" / "test.log").string() + "</LogFileName></Logging>";
  TestInstance::get().writeStaticConfig(
      logging +
      "<Net><Messaging><MaxReceiveMessageSize>100</MaxReceiveMessageSize></Messaging></Net>");
  auto stream = boost::make_shared<MemoryStream>(io_);
  Side side(pool_, Guid::generate(), peer_, kModeClear);
  side.channel =
      boost::make_shared<KeldapV0Channel>(io_, pool_, peer_, stream, kPriorityLow, kModeClear);
  TestInstance::get().writeStaticConfig(logging);
  EXPECT_EQ(side.channel->maxReceiveMessageSize(), 100u);
  EXPECT_EQ(channel().maxReceiveMessageSize(), KeldapV0Channel::kDefaultMaxReceiveMessageSize);

  side.start();
  side.channel->setVerified();
  stream->feed(frame(0, 7, 1, pattern(100, 1)) + frame(0, 7, 2, pattern(101, 2)));
  runAll();
  EXPECT_EQ(side.session7->count(), 1u);
  EXPECT_EQ(side.listener->brokenCount(), 1u);
}

// The budgets are read once per process, at the first message: a child
// process sees the bad values first.
TEST_F(MemoryChannelTest, TimeBudgetThatIsNotANumberFallsBackToTheDefault) {
  EXPECT_EXIT(
      {
        const auto root = TestInstance::get()
                              .instanceDir()
                              .parent_path()
                              .parent_path()
                              .parent_path()
                              .parent_path();
        TestInstance::get().writeStaticConfig(
            "<Logging><LogFileName>" + (root / "log" / "child.log").string() +
            "</LogFileName></Logging><Net><SessionCallback><Allocate><TimeBudgetUs>soon"
            "</TimeBudgetUs></Allocate><Handle><TimeBudgetUs>99999999999</TimeBudgetUs>"
            "</Handle></SessionCallback></Net>");
        side_->start();
        side_->channel->setVerified();
        stream_->feed(frame(0, 7, 1, "body"));
        runAll();
        // Straight out: the fixture's singletons are still in use here.
        ::_exit(side_->session7->count() == 1 && channel().isUsable() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A buffer that claims more bytes than a frame can carry; never read.
class HugeBuffer : public Buffer {
 public:
  std::uint64_t size() const override { return std::uint64_t{1} << 32; }
  std::uint8_t* data() override { return nullptr; }
};

TEST_F(MemoryChannelTest, MessageTooLargeForAFrameIsDroppedAndTheNextGoesOut) {
  side_->start();
  runAll();
  MessagePtr huge(new BufferVector);
  huge->append(new HugeBuffer);
  ASSERT_FALSE(side_->queue->enqueue(1, huge, SendOptions()));
  side_->send(2, "small");
  runAll();
  const auto frames = framesOf(stream_->written());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].body, "small");
  EXPECT_EQ(logged("dropped: message too large"), 1);
  EXPECT_FALSE(channel().sendControlMessage(0, kPingFlags, huge));
  EXPECT_TRUE(channel().isUsable());
}

// What is queued when a write starts leaves in that one write, in queue
// order, up to the frame and body bounds; a message too large for a frame is
// dropped alone. Sizes of kHuge stand for such a message.
TEST_F(MemoryChannelTest, QueuedFramesLeaveTogetherWithinTheBounds) {
  constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
  constexpr std::size_t kFrames = KeldapV0Channel::kMaxBatchFrames;
  constexpr std::size_t kBodyBound = KeldapV0Channel::kMaxBatchBodyBytes;
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> framesPerWrite;
  };
  const std::vector<Case> cases = {
      {"more small frames than one write takes",
       std::vector<std::size_t>(kFrames + 6, 10),
       {kFrames, 6}},
      {"the frame that reaches the body bound is the last", {40000, 30000, 10, 10}, {2, 2}},
      {"a body above the bound goes alone", {kBodyBound + 1, 10, 10}, {1, 2}},
      {"an empty body is a frame too", {0, 10, 0}, {3}},
      {"too large in the middle is dropped alone", {10, kHuge, 20}, {2}},
      {"too large first", {kHuge, 20}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueNodePool pool(256);
    auto stream = boost::make_shared<MemoryStream>(io_);
    auto side = startedSide(pool, stream);
    stream->holdWrites(true);
    std::vector<std::string> bodies;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const auto mflags = static_cast<std::uint32_t>(i);
      if (c.sizes[i] == kHuge) {
        MessagePtr huge(new BufferVector);
        huge->append(new HugeBuffer);
        ASSERT_FALSE(side->queue->enqueue(mflags, huge, SendOptions()));
        continue;
      }
      bodies.push_back(pattern(c.sizes[i], static_cast<unsigned>(i)));
      bytes += c.sizes[i];
      // Two pieces: each frame is its header and all of its body's buffers.
      MessagePtr message = messageOf(bodies.back().substr(0, c.sizes[i] / 2));
      message->append(messageOf(bodies.back().substr(c.sizes[i] / 2))->popFront());
      ASSERT_FALSE(side->queue->enqueue(mflags, message, SendOptions()));
    }
    runAll();
    std::vector<std::size_t> framesPerWrite;
    std::size_t seen = 0;
    while (stream->heldWrites() == 1) {
      const std::string written = stream->written();
      framesPerWrite.push_back(framesOf(written.substr(seen)).size());
      seen = written.size();
      stream->releaseWrite();
      runAll();
    }
    EXPECT_EQ(framesPerWrite, c.framesPerWrite);
    const auto frames = framesOf(stream->written());
    ASSERT_EQ(frames.size(), bodies.size());
    std::size_t body = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      if (c.sizes[i] == kHuge) continue;
      EXPECT_EQ(frames[body].kind, kSessionFrame);
      EXPECT_EQ(frames[body].sessionId, 7u);
      EXPECT_EQ(frames[body].mflags, i);
      EXPECT_EQ(frames[body].body, bodies[body]) << i;
      ++body;
    }
    EXPECT_EQ(side->counter(kMsgsSent), bodies.size());
    EXPECT_EQ(side->counter(kBytesSent), bytes);
    EXPECT_TRUE(side->channel->isUsable());
    // Every node came back once its frame was framed (or dropped).
    EXPECT_EQ(pool.available(), pool.size());
    side.reset();
    runAll();
  }
  EXPECT_EQ(logged("dropped: message too large"), 2);
}

// A poison begun while a batch is in flight goes out alone after it, and
// nothing queued behind it follows; the exchange ends the channel once.
TEST_F(MemoryChannelTest, PoisonAfterABatchGoesAloneAndEndsTheExchange) {
  side_->start();
  runAll();
  stream_->holdWrites(true);
  for (std::uint32_t i = 1; i <= 3; ++i) side_->send(i, pattern(50, i));
  runAll();
  ASSERT_EQ(stream_->heldWrites(), 1u);
  side_->send(4, "behind the poison");
  ASSERT_TRUE(side_->ping(1));
  EXPECT_FALSE(channel().poison());
  runAll();
  while (stream_->releaseWrite()) runAll();
  EXPECT_EQ(stream_->writesStarted(), 2u);
  const auto frames = framesOf(stream_->written());
  ASSERT_EQ(frames.size(), 4u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i].mflags, i + 1);
  EXPECT_EQ(frames[3].kind, kPoisonFrame);
  EXPECT_EQ(side_->listener->brokenCount(), 0u);
  stream_->feed(frame(2, 0, kPoisonFlags, ""));
  runAll();
  EXPECT_EQ(side_->listener->brokenCount(), 1u);
  EXPECT_TRUE(stream_->isShutDown());
  EXPECT_EQ(framesOf(stream_->written()).size(), 4u);
}

// ---------------------------------------------------------------------------
// Two channels over a real loopback connection, clear or TLS, each side's I/O
// on a thread of its own as in the message service.

using net::messaging::testing::IoThread;

class LoopbackChannelTest : public ::testing::TestWithParam<bool> {
 protected:
  LoopbackChannelTest()
      : logger_((TestInstance::get(), getLogger(kLoggerName))),
        pool_(256),
        idA_(Guid::generate()),
        idB_(Guid::generate()) {}

  void SetUp() override {
    const bool tls = GetParam();
    const ChannelMode mode = tls ? kModeSecure : kModeClear;
    if (tls) {
      serverContext_ = testing::makeTestServerContext();
      clientContext_ = testing::makeTestClientContext();
    }
    tcp::acceptor acceptor(ioA_.io(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto accepted = boost::make_shared<tcp::socket>(ioA_.io());
    auto connected = boost::make_shared<tcp::socket>(ioB_.io());
    connected->connect(acceptor.local_endpoint());
    acceptor.accept(*accepted);
    boost::shared_ptr<Stream> streamA, streamB;
    if (tls) {
      streamA = boost::make_shared<SSLStream>(accepted, *serverContext_, true);
      streamB = boost::make_shared<SSLStream>(connected, *clientContext_, false);
    } else {
      streamA = boost::make_shared<ClearStream>(accepted);
      streamB = boost::make_shared<ClearStream>(connected);
    }
    a_ = std::make_unique<Side>(pool_, idA_, idB_, mode);
    b_ = std::make_unique<Side>(pool_, idB_, idA_, mode);
    a_->channel =
        boost::make_shared<KeldapV0Channel>(ioA_.io(), pool_, idB_, streamA, kPriorityLow, mode);
    b_->channel =
        boost::make_shared<KeldapV0Channel>(ioB_.io(), pool_, idA_, streamB, kPriorityLow, mode);
    // Owned by the handlers too: a handshake that ends after a failed wait
    // must not reach into this returned frame.
    auto doneA = std::make_shared<std::promise<boost::system::error_code>>();
    auto doneB = std::make_shared<std::promise<boost::system::error_code>>();
    auto futureA = doneA->get_future();
    auto futureB = doneB->get_future();
    a_->channel->postHandler(
        [doneA](const boost::system::error_code& ec) { doneA->set_value(ec); });
    b_->channel->postHandler(
        [doneB](const boost::system::error_code& ec) { doneB->set_value(ec); });
    ASSERT_EQ(futureA.wait_for(kChannelDeadline), std::future_status::ready);
    ASSERT_EQ(futureB.wait_for(kChannelDeadline), std::future_status::ready);
    ASSERT_FALSE(futureA.get());
    ASSERT_FALSE(futureB.get());
    a_->channel->setVerified();
    b_->channel->setVerified();
    a_->start();
    b_->start();
  }

  void TearDown() override {
    a_.reset();
    b_.reset();
  }

  boost::shared_ptr<KeldaLogger> logger_;
  QueueNodePool pool_;
  const Guid idA_;
  const Guid idB_;
  std::unique_ptr<boost::asio::ssl::context> serverContext_;
  std::unique_ptr<boost::asio::ssl::context> clientContext_;
  IoThread ioA_;
  IoThread ioB_;
  std::unique_ptr<Side> a_;
  std::unique_ptr<Side> b_;
};

TEST_P(LoopbackChannelTest, DeliversInOrderWithKeepAliveBesideIt) {
  // A answers every ping with a pong, as the peer's keep-alive does.
  Side* a = a_.get();
  a_->listener->setReaction([a](const RecordingListener::Control& ping) {
    if (ping.mflags != kPingFlags) return;
    MessagePtr body(new BufferVector);
    body->append(messageOf(ping.body)->popFront());
    EXPECT_TRUE(a->channel->sendControlMessage(ping.sessionId, kPongFlags, body));
  });

  constexpr int kMessages = 300;
  std::uint64_t bytes = 0;
  std::thread pinger([&] {
    for (std::uint32_t i = 0; i < 20; ++i) EXPECT_TRUE(b_->ping(i));
  });
  bool allQueued = true;
  for (int i = 0; i < kMessages && allQueued; ++i) {
    const std::size_t size = (i % 10 == 0) ? 70000 : static_cast<std::size_t>(i * 7);
    bytes += size;
    // A full session queue refuses at once; the message is sent again.
    allQueued = testsupport::waitUntil(
        [&] { return !a_->queue->enqueue(i, messageOf(pattern(size, i)), SendOptions()); });
  }
  // Joined before any assertion can leave this frame, which the pinger uses.
  pinger.join();
  ASSERT_TRUE(allQueued);
  b_->send(42, "back");

  ASSERT_TRUE(
      testsupport::waitUntil([&] { return b_->session7->count() == kMessages; }, kChannelDeadline));
  ASSERT_TRUE(testsupport::waitUntil([&] { return b_->listener->controls().size() == 20; }));
  ASSERT_TRUE(testsupport::waitUntil([&] { return a_->session7->count() == 1; }));
  const auto received = b_->session7->received();
  for (int i = 0; i < kMessages; ++i) {
    const std::size_t size = (i % 10 == 0) ? 70000 : static_cast<std::size_t>(i * 7);
    ASSERT_EQ(received[i].mflags, static_cast<std::uint32_t>(i));
    ASSERT_EQ(received[i].bytes, pattern(size, i)) << i;
    ASSERT_EQ(received[i].sender, idA_);
  }
  const auto pongs = b_->listener->controls();
  for (std::uint32_t i = 0; i < 20; ++i) {
    EXPECT_EQ(pongs[i].mflags, kPongFlags);
    EXPECT_EQ(pongs[i].body, pingBody(1234, i));
  }
  EXPECT_EQ(a_->session7->received()[0].sender, idB_);
  EXPECT_EQ(b_->counter(kMsgsRcvd), static_cast<std::uint64_t>(kMessages));
  EXPECT_EQ(b_->counter(kBytesRcvd), bytes);
  EXPECT_EQ(a_->counter(kMsgsSent), static_cast<std::uint64_t>(kMessages) + 20);
  EXPECT_EQ(a_->counter(kBytesSent), bytes + 20 * 12);
  EXPECT_EQ(b_->counter(kCtrlMsgsSent), 20u);
  EXPECT_EQ(a_->counter(kCtrlMsgsRcvd), 20u);
  EXPECT_EQ(b_->counter(kCtrlMsgsRcvd), 20u);
  EXPECT_EQ(a_->listener->brokenCount(), 0u);
  EXPECT_EQ(b_->listener->brokenCount(), 0u);
}

// A full session queue taken at once: the frames go out in a few gathered
// writes (under TLS several small frames share a record, a large one spans
// several) and arrive whole and in order, each body in the buffers its
// session supplied.
TEST_P(LoopbackChannelTest, BurstQueuedAtOnceArrivesWholeAndInOrder) {
  constexpr int kMessages = 64;  // the session queue's depth
  const auto sizeOf = [](int i) { return static_cast<std::size_t>((i * 977) % 20000 + 1); };
  b_->session7->allocation = RecordingSession::Allocation::twoPieces;
  std::uint64_t bytes = 0;
  for (int i = 0; i < kMessages; ++i) bytes += sizeOf(i);
  // Queued on A's I/O thread: the send step they wake runs after all of them.
  bool allQueued = true;
  ioA_.run([&] {
    for (int i = 0; i < kMessages; ++i) {
      allQueued =
          allQueued && !a_->queue->enqueue(i, messageOf(pattern(sizeOf(i), i)), SendOptions());
    }
  });
  ASSERT_TRUE(allQueued);
  ASSERT_TRUE(
      testsupport::waitUntil([&] { return b_->session7->count() == kMessages; }, kChannelDeadline));
  const auto received = b_->session7->received();
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(received[i].mflags, static_cast<std::uint32_t>(i));
    ASSERT_EQ(received[i].bytes, pattern(sizeOf(i), i)) << i;
  }
  EXPECT_EQ(a_->counter(kMsgsSent), static_cast<std::uint64_t>(kMessages));
  EXPECT_EQ(a_->counter(kBytesSent), bytes);
  EXPECT_EQ(b_->counter(kBytesRcvd), bytes);
  EXPECT_EQ(a_->listener->brokenCount(), 0u);
  EXPECT_EQ(b_->listener->brokenCount(), 0u);
}

TEST_P(LoopbackChannelTest, PoisonEndsBothSidesOnce) {
  a_->send(1, "before");
  ASSERT_TRUE(testsupport::waitUntil([&] { return b_->session7->count() == 1; }));
  EXPECT_FALSE(a_->channel->poison());
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return a_->listener->brokenCount() == 1 && b_->listener->brokenCount() == 1; }));
  EXPECT_EQ(a_->channel->lastError(), 0u);  // ended by the exchange
  EXPECT_NE(b_->channel->lastError(), 0u);  // ended when A closed the connection
  EXPECT_FALSE(a_->channel->isUsable());
  EXPECT_FALSE(b_->channel->isUsable());
}

INSTANTIATE_TEST_SUITE_P(ClearAndTls, LoopbackChannelTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tls" : "Clear";
                         });

}  // namespace
}  // namespace messaging
}  // namespace net
