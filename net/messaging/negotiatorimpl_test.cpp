#include "net/messaging/negotiatorimpl.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/mutex.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/config_overrides.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/channel.h"
#include "net/messaging/channelfactory.h"
#include "net/messaging/keldapv0server.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/negotiatortable.h"
#include "net/messaging/tcpsocketdeleter.h"
#include "net/messaging/testing/iothread.h"
#include "net/messaging/testing/testtls.h"
#include "testsupport/temp_dir.h"

namespace net::messaging {
namespace {

using boost::asio::ip::tcp;
using testsupport::waitUntil;

const Guid kLocal = Guid::filled(0x11);
const Guid kRemote = Guid::filled(0x22);
const auto kLoopback = boost::asio::ip::make_address("127.0.0.1");

// What a negotiator reported to its callback.
struct Report {
  kelda::Mutex mutex;
  int calls GUARDED_BY(mutex) = 0;
  boost::system::error_code error GUARDED_BY(mutex);
  NegotiationResult result GUARDED_BY(mutex);

  Negotiator::ResultCallback callback() {
    return [this](const boost::shared_ptr<Negotiator>&, const boost::system::error_code& e,
                  const NegotiationResult& r) {
      kelda::MutexLock lock(mutex);
      ++calls;
      error = e;
      result = r;
    };
  }
  int count() {
    kelda::MutexLock lock(mutex);
    return calls;
  }
  boost::system::error_code lastError() {
    kelda::MutexLock lock(mutex);
    return error;
  }
  void clear() {
    kelda::MutexLock lock(mutex);
    calls = 0;
    error.clear();
  }
  // The reported channel goes (shut down) with the test.
  void shutdownChannel() {
    kelda::MutexLock lock(mutex);
    if (result.channel) result.channel->shutdown();
    result.channel.reset();
  }
};

// The wire form of a negotiation frame with every field chosen by the test.
std::string rawFrame(std::uint32_t totalLength, std::uint16_t kind, std::uint32_t mflags,
                     std::uint16_t sessionId, const Guid& sender, const std::string& text) {
  TransportHeader header(totalLength, sessionId, mflags, kind);
  header.encode();
  std::string frame(reinterpret_cast<const char*>(header.bytes()), 14);
  frame.append(reinterpret_cast<const char*>(sender.bytes().data()), 16);
  return frame + text;
}

std::string honestFrame(const Guid& sender, const std::string& text, std::uint16_t kind = 0) {
  return rawFrame(static_cast<std::uint32_t>(30 + text.size()), kind, 2, 0, sender, text);
}

// A negotiator on an I/O thread facing a plain blocking socket of the test:
// the test plays the other node byte by byte.
class NegotiatorTest : public ::testing::Test {
 protected:
  NegotiatorTest()
      : logger_((TestInstance::get(), getLogger("net.messaging.negotiatorimpl"))),
        capture_(log4cxx::Logger::getLogger("net.messaging.negotiatorimpl")),
        pool_(64) {
    log4cxx::Logger::getLogger("net.messaging.negotiatorimpl")->setAdditivity(false);
    log4cxx::Logger::getLogger("net.messaging.negotiatorimpl")
        ->setLevel(log4cxx::Level::getTrace());
    factory_ = boost::make_shared<ChannelFactory>(
        io_.io(), pool_, std::vector<ListenEndpoint>{{tcp::endpoint(kLoopback, 7700), true}});
  }

  ~NegotiatorTest() override {
    io_.run([&] {
      if (negotiator_) negotiator_->abort();
    });
    report_.shutdownChannel();
    negotiator_.reset();
    log4cxx::Logger::getLogger("net.messaging.negotiatorimpl")->setAdditivity(true);
  }

  boost::shared_ptr<NegotiatorImpl> make(
      std::chrono::milliseconds timeout = std::chrono::seconds(30),
      ChannelPriority priority = kPriorityLow, ChannelMode mode = kModeClear) {
    return boost::make_shared<NegotiatorImpl>(io_.io(), kLocal, factory_, priority, mode,
                                              report_.callback(), timeout);
  }

  // An accepting negotiator on a fresh loopback connection; the test holds
  // the connecting end in `peer_`.
  void startAccepting(std::chrono::milliseconds timeout = std::chrono::seconds(30),
                      std::optional<int> sendBuffer = std::nullopt) {
    tcp::acceptor acceptor(io_.io(), tcp::endpoint(kLoopback, 0));
    if (sendBuffer) {
      peer_.open(tcp::v4());
      peer_.set_option(tcp::socket::receive_buffer_size(*sendBuffer));
    }
    peer_.connect(acceptor.local_endpoint());
    auto accepted = makeSharedTcpSocket(io_.io());
    acceptor.accept(*accepted);
    if (sendBuffer) accepted->set_option(tcp::socket::send_buffer_size(*sendBuffer));
    negotiator_ = make(timeout);
    bool started = false;
    io_.run([&] { started = negotiator_->startAccepted(peer_.local_endpoint(), accepted); });
    ASSERT_TRUE(started);
  }

  // A listening server on a loopback port under `pending`, filing its
  // negotiations in `table`; each one that succeeds counts in `accepted`, its
  // channel shut at once.
  boost::shared_ptr<KeldapV0Server> startCountingServer(
      const std::shared_ptr<PendingNegotiations>& pending,
      const boost::shared_ptr<NegotiatorTable>& table, std::atomic<int>& accepted) {
    auto server = boost::make_shared<KeldapV0Server>(
        kLocal, io_.io(), tcp::endpoint(kLoopback, 0), table, factory_,
        [&accepted](const NegotiationResult& result) {
          ++accepted;
          if (result.channel) result.channel->shutdown();
        },
        makeAcceptingNegotiatorMaker(std::chrono::seconds(30), pending));
    server->start();
    return server;
  }

  // Reads the negotiator's whole frame from `peer_`.
  std::string readFrame() {
    std::string header(14, '\0');
    boost::asio::read(peer_, boost::asio::buffer(header.data(), header.size()));
    std::uint32_t length = 0;
    std::string reason;
    EXPECT_FALSE(readNegotiationHeader(reinterpret_cast<const std::uint8_t*>(header.data()), length,
                                       reason));
    std::string body(length - 14, '\0');
    boost::asio::read(peer_, boost::asio::buffer(body.data(), body.size()));
    return header + body;
  }

  // The other side may already have closed the connection: errors are
  // ignored.
  void send(const std::string& bytes) {
    boost::system::error_code ignored;
    boost::asio::write(peer_, boost::asio::buffer(bytes), ignored);
  }

  bool finished() { return report_.count() > 0; }

  int logged(const std::string& text) const { return capture_.count(text); }

  boost::shared_ptr<KeldaLogger> logger_;
  CaptureGuard capture_;
  QueueNodePool pool_;
  testing::IoThread io_;
  boost::shared_ptr<ChannelFactory> factory_;
  Report report_;
  boost::shared_ptr<NegotiatorImpl> negotiator_;
  tcp::socket peer_{io_.io()};
};

TEST_F(NegotiatorTest, AcceptingSideWritesItsFrameByteForByte) {
  startAccepting();
  PeerCapabilities expected = factory_->localCapabilities();
  expected.channelPriority = kPriorityLow;
  expected.secureMode = kModeClear;
  // Header: magic B0CA, kind 0, length, mflags 2, session 0; then the node id
  // and the text.
  const std::string text = "pep:127.0.0.1:7700\np:keldapv0://\nns:3\ncp:1\nsn:2\nsec:0\n";
  ASSERT_EQ(expected.toString(), text);
  std::string wire("\xB0\xCA\x00\x00", 4);
  const std::uint32_t length = static_cast<std::uint32_t>(30 + text.size());
  wire += std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                      static_cast<char>(length >> 8), static_cast<char>(length)};
  wire += std::string("\x00\x00\x00\x02\x00\x00", 6);
  wire.append(reinterpret_cast<const char*>(kLocal.bytes().data()), 16);
  wire += text;
  EXPECT_EQ(readFrame(), wire);
  EXPECT_EQ(negotiator_->error(), boost::asio::error::in_progress);

  send(honestFrame(kRemote, "ep:127.0.0.2:7700\nns:3\ncp:2\nsn:2\n"));
  ASSERT_TRUE(waitUntil([&] { return finished(); }));
  EXPECT_FALSE(report_.lastError());
  NegotiationResult result = negotiator_->result();
  EXPECT_EQ(result.peerIdentity, kRemote);
  EXPECT_TRUE(result.accepted);
  EXPECT_EQ(result.negotiatedSockets, 3u);
  ASSERT_TRUE(result.channel);
  EXPECT_EQ(result.channel->priority(), kPriorityNormal);  // the connecting side's request
  EXPECT_EQ(result.channel->mode(), kModeClear);           // no "sec:" from the other side
  EXPECT_EQ(negotiator_->state(), NegotiatorImpl::DONE);
  negotiator_->checkInvariants();
  negotiator_->wait();
  EXPECT_FALSE(negotiator_->abort());
}

// Both frames cross; either completion may come first. A negotiator whose
// write is held back by full buffers reads the other frame first.
TEST_F(NegotiatorTest, CompletesWhicheverOfReadAndWriteEndsFirst) {
  {
    SCOPED_TRACE("write first");
    startAccepting();
    readFrame();
    ASSERT_TRUE(waitUntil([&] { return negotiator_->state() == NegotiatorImpl::CAPS_SENT; }));
    send(honestFrame(kRemote, "ep:127.0.0.2:7700\n"));
    ASSERT_TRUE(waitUntil([&] { return finished(); }));
    EXPECT_FALSE(report_.lastError());
    report_.shutdownChannel();
  }
  {
    SCOPED_TRACE("read first");
    report_.clear();
    peer_ = tcp::socket(io_.io());
    // A frame far larger than both socket buffers: its write stays pending
    // until the test reads.
    std::vector<ListenEndpoint> many;
    for (int i = 0; i < 1000; ++i) {
      many.push_back(
          {tcp::endpoint(boost::asio::ip::make_address_v4(0x0A000000u + i), 7700), i % 2 == 0});
    }
    factory_ = boost::make_shared<ChannelFactory>(io_.io(), pool_, many);
    startAccepting(std::chrono::seconds(30), 1024);
    send(honestFrame(kRemote, "ep:127.0.0.2:7700\n"));
    ASSERT_TRUE(waitUntil([&] { return negotiator_->state() == NegotiatorImpl::CAPS_RECEIVED; }));
    EXPECT_FALSE(finished());
    readFrame();
    ASSERT_TRUE(waitUntil([&] { return finished(); }));
    EXPECT_FALSE(report_.lastError());
  }
}

// Every frame the other side may send, one clean outcome each.
TEST_F(NegotiatorTest, ReceivedFramesTable) {
  const std::string filler = "x:" + std::string(65506 - 2 - 6, 'y') + "\nns:3\n";
  ASSERT_EQ(filler.size(), 65506u);
  struct Case {
    const char* name;
    std::string frame;
    int error;  // messaging error value, 0 for success
  };
  const std::vector<Case> cases = {
      {"length 30", rawFrame(30, 0, 2, 0, kRemote, ""), malformed_message},
      {"length 31", honestFrame(kRemote, "\n"), 0},
      {"length 65536", honestFrame(kRemote, filler), 0},
      {"length 65537", rawFrame(65537, 0, 2, 0, kRemote, "ns:3\n"), malformed_message},
      {"bad magic", std::string("\xB0\xCB", 2) + honestFrame(kRemote, "ns:3\n").substr(2),
       bad_magic},
      {"mflags 3", rawFrame(36, 0, 3, 0, kRemote, "ns:3\n\n"), malformed_message},
      {"session 1", rawFrame(36, 0, 2, 1, kRemote, "ns:3\n\n"), malformed_message},
      {"kind 1", honestFrame(kRemote, "ns:3\n", 1), 0},
      {"ns:0", honestFrame(kRemote, "ns:0\ncp:1\n"), no_compatible_protocol},
      {"nil node", honestFrame(nilGuid, "ns:3\n"), malformed_message},
      {"own node", honestFrame(kLocal, "ns:3\n"), malformed_message},
      {"cp:0", honestFrame(kRemote, "ns:3\ncp:0\n"), no_compatible_protocol},
      {"cp:4", honestFrame(kRemote, "ns:3\ncp:4\n"), no_compatible_protocol},
      {"cp:-1", honestFrame(kRemote, "ns:3\ncp:-1\n"), no_compatible_protocol},
      {"cp:5", honestFrame(kRemote, "ns:3\ncp:5\n"), no_compatible_protocol},
      {"unparsable", honestFrame(kRemote, "pep:host:80\n"), malformed_message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    report_.shutdownChannel();
    report_.clear();
    peer_ = tcp::socket(io_.io());
    startAccepting();
    readFrame();
    send(c.frame);
    ASSERT_TRUE(waitUntil([&] { return finished(); }));
    EXPECT_EQ(report_.count(), 1);
    const auto error = report_.lastError();
    if (c.error == 0) {
      EXPECT_FALSE(error) << error.message();
      EXPECT_TRUE(negotiator_->result().channel);
    } else {
      EXPECT_EQ(error, makeErrorCode(c.error)) << error.message();
      EXPECT_FALSE(negotiator_->result().channel);
      // The connection is closed.
      char byte;
      boost::system::error_code readError;
      boost::asio::read(peer_, boost::asio::buffer(&byte, 1), readError);
      EXPECT_TRUE(readError);
    }
    negotiator_->checkInvariants();
  }
  // Refusals are logged (rate-limited, process-wide).
  EXPECT_GE(logged("Refused a negotiation frame"), 1);
}

TEST_F(NegotiatorTest, OtherSideClosingEndsWithTheStreamError) {
  startAccepting();
  readFrame();
  send(honestFrame(kRemote, "ns:3\n").substr(0, 20));
  peer_.close();
  ASSERT_TRUE(waitUntil([&] { return finished(); }));
  EXPECT_EQ(report_.lastError(), boost::asio::error::eof);
}

TEST_F(NegotiatorTest, TimesOutWithoutAFrame) {
  startAccepting(std::chrono::milliseconds(50));
  ASSERT_TRUE(waitUntil([&] { return finished(); }));
  EXPECT_EQ(report_.lastError(), boost::asio::error::timed_out);
  EXPECT_EQ(negotiator_->error(), boost::asio::error::timed_out);
  char byte;
  boost::system::error_code readError;
  readFrame();
  boost::asio::read(peer_, boost::asio::buffer(&byte, 1), readError);
  EXPECT_EQ(readError, boost::asio::error::eof);
}

TEST_F(NegotiatorTest, AbortEndsWithoutTheCallback) {
  // Connecting to a listener that never accepts: the connect completes in the
  // backlog, the exchange then waits for a frame that never comes.
  tcp::acceptor silent(io_.io(), tcp::endpoint(kLoopback, 0));
  negotiator_ = make();
  ASSERT_TRUE(negotiator_->start(silent.local_endpoint(), kLoopback));
  EXPECT_FALSE(negotiator_->start(silent.local_endpoint(), kLoopback));
  EXPECT_EQ(negotiator_->endpoint(), silent.local_endpoint());
  NegotiatorTable table;
  table.add(negotiator_->endpoint(), negotiator_);
  table.abortAndRemove(negotiator_);
  EXPECT_EQ(table.size(), 0u);
  negotiator_->wait();
  EXPECT_EQ(negotiator_->error(), boost::asio::error::operation_aborted);
  EXPECT_FALSE(negotiator_->abort());
  // A finished negotiator stays filed until its own callback removes it.
  table.add(negotiator_->endpoint(), negotiator_);
  table.abortAndRemove(negotiator_);
  EXPECT_EQ(table.size(), 1u);
  table.abortAndRemove(nullptr);
  io_.run([] {});
  EXPECT_EQ(report_.count(), 0);
  negotiator_->checkInvariants();
}

TEST_F(NegotiatorTest, AbortAllEndsEveryFiledNegotiation) {
  tcp::acceptor silent(io_.io(), tcp::endpoint(kLoopback, 0));
  NegotiatorTable table;
  std::vector<boost::shared_ptr<NegotiatorImpl>> made;
  for (int i = 0; i < 3; ++i) {
    made.push_back(make());
    table.add(silent.local_endpoint(), made.back());
    ASSERT_TRUE(made.back()->start(silent.local_endpoint(), kLoopback));
  }
  table.abortAll();
  EXPECT_EQ(table.size(), 0u);
  for (const auto& negotiator : made) {
    EXPECT_EQ(negotiator->error(), boost::asio::error::operation_aborted);
    table.remove(negotiator);  // a late callback's remove finds nothing
  }
  io_.run([] {});
  EXPECT_EQ(report_.count(), 0);
}

// The service stops (NegotiatorTable::abortAll, from a thread of its own)
// while slow peers' frames trickle in a byte at a time: after every few bytes
// the I/O thread starts the next partial read of a body inside Boost.Asio,
// without the negotiator's lock, so an abort must leave the socket to the I/O
// thread (ThreadSanitizer reports the two threads meeting on it otherwise).
// Each round ends every negotiation without its callback, and closes every
// connection.
TEST_F(NegotiatorTest, AbortFromAnotherThreadWhileFramesTrickleIn) {
  // Never complete: the last byte is held back, so every abort finds its
  // negotiation running, however the threads are scheduled.
  const std::string frame = honestFrame(kRemote, "x:" + std::string(20000, 'y') + "\nns:3\n");
  constexpr int kPeers = 8;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    NegotiatorTable table;
    std::vector<boost::shared_ptr<NegotiatorImpl>> negotiators;
    std::vector<std::unique_ptr<tcp::socket>> peers;
    tcp::acceptor acceptor(io_.io(), tcp::endpoint(kLoopback, 0));
    for (int i = 0; i < kPeers; ++i) {
      peers.push_back(std::make_unique<tcp::socket>(io_.io()));
      peers.back()->connect(acceptor.local_endpoint());
      auto accepted = makeSharedTcpSocket(io_.io());
      acceptor.accept(*accepted);
      negotiators.push_back(make());
      table.add(peers.back()->local_endpoint(), negotiators.back());
      bool started = false;
      io_.run([&] {
        started = negotiators.back()->startAccepted(peers.back()->local_endpoint(), accepted);
      });
      ASSERT_TRUE(started);
    }
    std::atomic<int> trickling{0};
    std::vector<std::thread> tricklers;
    for (auto& peer : peers) {
      tricklers.emplace_back([&frame, &trickling, socket = peer.get()] {
        for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
          boost::system::error_code error;
          boost::asio::write(*socket, boost::asio::buffer(&frame[i], 1), error);
          if (error) return;  // closed by the abort
          // Into the body, where the reads are re-armed while bytes keep coming.
          if (i == 64) ++trickling;
        }
      });
    }
    const bool allTrickling = waitUntil([&] { return trickling == kPeers; });
    table.abortAll();
    for (auto& trickler : tricklers) trickler.join();
    ASSERT_TRUE(allTrickling);
    for (std::size_t i = 0; i < negotiators.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(negotiators[i]->error(), boost::asio::error::operation_aborted);
      negotiators[i]->checkInvariants();
      // The negotiator's own frame, then the end of the connection.
      std::vector<char> rest(256);
      boost::system::error_code readError;
      while (!readError) peers[i]->read_some(boost::asio::buffer(rest), readError);
    }
  }
  io_.run([] {});
  EXPECT_EQ(report_.count(), 0);
}

TEST_F(NegotiatorTest, StartThatCannotBindFailsQuietly) {
  negotiator_ = make();
  // 192.0.2.1 (TEST-NET-1) is nobody's address here.
  EXPECT_FALSE(
      negotiator_->start(tcp::endpoint(kLoopback, 9), boost::asio::ip::make_address("192.0.2.1")));
  EXPECT_EQ(negotiator_->state(), NegotiatorImpl::DONE);
  EXPECT_EQ(logged("Negotiator failed to start"), 1);
  io_.run([] {});
  EXPECT_EQ(report_.count(), 0);
}

// Two negotiators of this code face each other: the connecting one asks for
// priority 1; with three sockets on both sides, Nagle's algorithm comes back
// on for that channel only.
TEST_F(NegotiatorTest, TwoNegotiatorsAgree) {
  tcp::acceptor acceptor(io_.io(), tcp::endpoint(kLoopback, 0));
  Report server;
  boost::shared_ptr<NegotiatorImpl> accepting;
  auto accepted = makeSharedTcpSocket(io_.io());
  acceptor.async_accept(*accepted, [&](const boost::system::error_code& error) {
    ASSERT_FALSE(error);
    accepting = boost::make_shared<NegotiatorImpl>(io_.io(), kRemote, factory_, kPriorityLow,
                                                   kModeClear, server.callback());
    accepting->startAccepted(accepted->remote_endpoint(), accepted);
  });
  negotiator_ = make();
  ASSERT_TRUE(negotiator_->start(acceptor.local_endpoint(), boost::asio::ip::address_v4::any()));
  ASSERT_TRUE(waitUntil([&] { return finished() && server.count() == 1; }));
  EXPECT_FALSE(report_.lastError());
  EXPECT_FALSE(server.lastError());
  const NegotiationResult result = negotiator_->result();
  EXPECT_EQ(result.peerIdentity, kRemote);
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.remoteEndpoint, acceptor.local_endpoint());
  EXPECT_TRUE(result.peerCaps.secureModeSupported);
  tcp::no_delay noDelay;
  io_.run([&] { accepted->get_option(noDelay); });
  EXPECT_FALSE(noDelay.value());
  EXPECT_EQ(accepting->result().peerIdentity, kLocal);
  server.shutdownChannel();
  io_.run([&] { accepting.reset(); });
}

// A configuration the channel factory cannot read fails the negotiation, with
// its callback, instead of escaping on the I/O thread.
TEST_F(NegotiatorTest, FactoryExceptionFailsTheNegotiation) {
  SingletonWrapper<StaticConfig> config;
  const char* const key = "Net/PeerMsgMultiSocketSupport/Enable";
  const auto saved = config->get(key);
  if (config->exists(key)) {
    config->setValue(key, "maybe");
  } else {
    config->addValue(key, "maybe");
  }
  startAccepting();
  ASSERT_TRUE(waitUntil([&] { return finished(); }));
  EXPECT_EQ(report_.lastError(), makeErrorCode(unknown_error));
  EXPECT_EQ(logged("Unable to state the local capabilities"), 1);
  EXPECT_EQ(logged("Net/PeerMsgMultiSocketSupport/Enable: \"maybe\" is not a valid boolean"), 1);
  if (saved) {
    config->setValue(key, *saved);
  } else {
    config->remove(key);
  }
}

// Connects from `source` to `target` and returns the connected socket.
std::unique_ptr<tcp::socket> connectFrom(boost::asio::io_context& io, const char* source,
                                         const tcp::endpoint& target) {
  auto socket = std::make_unique<tcp::socket>(io);
  socket->open(tcp::v4());
  socket->bind(tcp::endpoint(boost::asio::ip::make_address(source), 0));
  socket->connect(target);
  return socket;
}

// Whether the other side closed `socket` (after whatever it sent first).
bool closedByServer(tcp::socket& socket) {
  socket.non_blocking(true);
  return waitUntil([&] {
    char buffer[512];
    boost::system::error_code error;
    for (;;) {
      socket.read_some(boost::asio::buffer(buffer), error);
      if (error == boost::asio::error::would_block) return false;
      if (error) return true;
    }
  });
}

// Connections that never finish their negotiation make way for new ones: a
// source at its own bound loses its oldest idle connection, and once every
// place is taken the oldest idle connection of any source goes; a well-formed
// peer connecting then negotiates.
TEST_F(NegotiatorTest, IdleConnectionsMakeWayForNewOnes) {
  auto pending = std::make_shared<PendingNegotiations>(4, 2);
  auto table = boost::make_shared<NegotiatorTable>();
  std::atomic<int> accepted{0};
  auto server = startCountingServer(pending, table, accepted);
  const tcp::endpoint target = server->localEndpoint();
  const auto second = boost::asio::ip::make_address("127.0.0.2");
  const auto third = boost::asio::ip::make_address("127.0.0.3");

  // Silent, then part of a header.
  auto silent = connectFrom(io_.io(), "127.0.0.2", target);
  auto partial = connectFrom(io_.io(), "127.0.0.2", target);
  boost::asio::write(*partial, boost::asio::buffer(honestFrame(kRemote, "s:1").substr(0, 5)));
  ASSERT_TRUE(waitUntil([&] { return pending->inFlightFrom(second) == 2; }));
  // A header without its body, from the same address: the silent one goes.
  auto headerOnly = connectFrom(io_.io(), "127.0.0.2", target);
  boost::asio::write(*headerOnly, boost::asio::buffer(honestFrame(kRemote, "s:1").substr(0, 14)));
  EXPECT_TRUE(closedByServer(*silent));
  EXPECT_EQ(pending->inFlightFrom(second), 2u);

  auto third1 = connectFrom(io_.io(), "127.0.0.3", target);
  auto third2 = connectFrom(io_.io(), "127.0.0.3", target);
  ASSERT_TRUE(waitUntil([&] { return pending->inFlight() == 4; }));
  // Every place is taken: a well-formed peer still gets in, in place of the
  // oldest idle connection (the partial header).
  auto honest = connectFrom(io_.io(), "127.0.0.4", target);
  EXPECT_TRUE(closedByServer(*partial));
  boost::asio::write(*honest, boost::asio::buffer(honestFrame(kRemote, "s:1")));
  EXPECT_TRUE(waitUntil([&] { return accepted == 1; }));
  EXPECT_EQ(pending->inFlightFrom(second), 1u);
  EXPECT_EQ(pending->inFlightFrom(third), 2u);
  EXPECT_GE(logged("closing the oldest of the 2 from 127.0.0.2 for a new connection"), 1);
  server->stop();
  table->abortAll();
  EXPECT_EQ(pending->inFlight(), 0u);
}

// Points the node's secure channels at TLS files made for the test while it
// lives; the settings are put back after.
class ScopedTestTls {
 public:
  ScopedTestTls() {
    testing::writeTestTlsFiles(TestInstance::get().instanceDir() / "tls");
    overrides_.set("ControlPlane/Security/Key", "tls/node.key");
    overrides_.set("ControlPlane/Security/Certificate", "tls/node.crt");
    overrides_.set("ControlPlane/Security/DhFile", "tls/dh.pem");
  }

 private:
  ConfigOverrides overrides_;
};

// The capabilities of a connecting node that asks for a secure channel.
const char* const kSecureRequest = "p:keldapv0://\nns:3\ncp:1\nsn:2\nsec:1\n";

// The other side sent its frame asking for a secure channel and never
// starts TLS: the negotiation waits in the channel's set-up (the TLS
// handshake) until it is made to give way, from the I/O thread (a new
// connection) or any other, or aborted (the service stops). Either way the
// connection is closed, the channel it built is shut down once, and the
// owner is told once (with connection_aborted) for an eviction and never for
// an abort.
TEST_F(NegotiatorTest, EndingANegotiationStalledInItsTlsSetUp) {
  ScopedTestTls tls;
  const log4cxx::LoggerPtr channelLogger =
      log4cxx::Logger::getLogger("net.messaging.keldapv0channel");
  const log4cxx::LevelPtr channelLevel = channelLogger->getLevel();
  channelLogger->setLevel(log4cxx::Level::getInfo());
  CaptureGuard channelLog(channelLogger);
  enum class How { evictOnIoThread, evictFromAnotherThread, abortFromAnotherThread };
  struct Case {
    const char* name;
    How how;
    int reports;
  };
  const Case cases[] = {
      {"evicted on the I/O thread", How::evictOnIoThread, 1},
      {"evicted from another thread", How::evictFromAnotherThread, 1},
      {"aborted from another thread", How::abortFromAnotherThread, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    report_.clear();
    peer_ = tcp::socket(io_.io());
    const int shutDownBefore = channelLog.count("Channel shutting down");
    startAccepting();
    readFrame();
    send(honestFrame(kRemote, kSecureRequest));
    ASSERT_TRUE(
        waitUntil([&] { return negotiator_->state() == NegotiatorImpl::SETTING_UP_CHANNEL; }));
    bool ended = false;
    if (c.how == How::evictOnIoThread) {
      io_.run([&] { ended = negotiator_->evict(); });
    } else if (c.how == How::evictFromAnotherThread) {
      ended = negotiator_->evict();
    } else {
      ended = negotiator_->abort();
    }
    EXPECT_TRUE(ended);
    negotiator_->wait();
    // Nothing more than the end of the connection comes.
    char byte;
    boost::system::error_code readError;
    boost::asio::read(peer_, boost::asio::buffer(&byte, 1), readError);
    EXPECT_EQ(readError, boost::asio::error::eof);
    EXPECT_TRUE(
        waitUntil([&] { return channelLog.count("Channel shutting down") == shutDownBefore + 1; }));
    EXPECT_FALSE(negotiator_->evict());
    EXPECT_FALSE(negotiator_->abort());
    io_.run([] {});
    EXPECT_EQ(report_.count(), c.reports);
    if (c.reports != 0) {
      EXPECT_EQ(report_.lastError(), boost::asio::error::connection_aborted);
    }
    EXPECT_EQ(channelLog.count("Channel shutting down"), shutDownBefore + 1);
    EXPECT_FALSE(negotiator_->result().channel);
    negotiator_->checkInvariants();
  }
  channelLogger->setLevel(channelLevel);
}

// Both places are held by connections from one address stalled in their TLS
// set-up (their frames came whole): a well-formed node from another address
// still gets in, in place of the older of them.
TEST_F(NegotiatorTest, ConnectionsStalledInTheirTlsSetUpMakeWayForAnotherAddress) {
  ScopedTestTls tls;
  auto pending = std::make_shared<PendingNegotiations>(2, 8);
  auto table = boost::make_shared<NegotiatorTable>();
  std::atomic<int> accepted{0};
  auto server = startCountingServer(pending, table, accepted);
  const tcp::endpoint target = server->localEndpoint();

  std::vector<std::unique_ptr<tcp::socket>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(connectFrom(io_.io(), "127.0.0.2", target));
    boost::asio::write(*stalled.back(), boost::asio::buffer(honestFrame(kRemote, kSecureRequest)));
    ASSERT_TRUE(waitUntil([&] { return logged("Setting up the Channel") == i + 1; }));
  }
  auto node = connectFrom(io_.io(), "127.0.0.3", target);
  boost::asio::write(*node, boost::asio::buffer(honestFrame(kRemote, "s:1")));
  EXPECT_TRUE(waitUntil([&] { return accepted == 1; }));
  EXPECT_TRUE(closedByServer(*stalled[0]));
  EXPECT_EQ(pending->inFlightFrom(boost::asio::ip::make_address("127.0.0.2")), 1u);
  EXPECT_EQ(table->size(), 1u);
  pending->checkInvariants();
  server->stop();
  table->abortAll();
  EXPECT_TRUE(closedByServer(*stalled[1]));
  EXPECT_EQ(pending->inFlight(), 0u);
}

// Unstarted negotiators stand in for the running ones: the table files them
// without calling them.
std::vector<boost::shared_ptr<NegotiatorImpl>> standIns(boost::asio::io_context& io, int count) {
  std::vector<boost::shared_ptr<NegotiatorImpl>> made;
  for (int i = 0; i < count; ++i) {
    made.push_back(boost::make_shared<NegotiatorImpl>(io, kLocal, nullptr, kPriorityLow, kModeClear,
                                                      Negotiator::ResultCallback()));
  }
  return made;
}

boost::asio::ip::address sourceNamed(char name) {
  return boost::asio::ip::make_address_v4(0x7F000002u + static_cast<unsigned>(name - 'a'));
}

// Which negotiation in flight makes way for a new connection, if any. The
// negotiations in flight came from the sources named by the letters of
// `before`, oldest first; the new connection comes from `from`.
TEST(PendingNegotiationsTest, WhoMakesWayForANewConnection) {
  TestInstance::get();
  using Bound = PendingNegotiations::Bound;
  struct Case {
    const char* name;
    std::uint32_t limit;
    std::uint32_t perAddress;
    std::string before;
    char from;
    Bound bound;
    int evicted;  // index into `before`, -1 for none
    bool admitted;
  };
  const Case cases[] = {
      {"places left: admitted, nobody goes", 4, 4, "ab", 'c', Bound::none, -1, true},
      {"a source at its own bound loses its own oldest, places left or not", 8, 2, "abab", 'b',
       Bound::address, 1, true},
      {"all taken: the oldest of the source holding the most goes, not the oldest of all", 4, 4,
       "abbb", 'c', Bound::total, 1, true},
      {"all taken, sources holding equally many: the one whose oldest is oldest loses it", 4, 4,
       "baab", 'c', Bound::total, 0, true},
      {"all taken, one per source: refused", 3, 4, "abc", 'd', Bound::total, -1, false},
      {"all taken, the most only one more than the new source would hold: refused", 3, 4, "aab",
       'b', Bound::total, -1, false},
      {"all taken, the new source holds some, the most two more: its oldest goes", 5, 4, "aaaab",
       'b', Bound::total, 0, true},
      {"all taken by the new connection's source itself: refused", 4, 8, "aaab", 'a', Bound::total,
       -1, false},
  };
  boost::asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = standIns(io, static_cast<int>(c.before.size()) + 1);
    PendingNegotiations pending(c.limit, c.perAddress);
    std::vector<std::uint64_t> tickets;
    for (std::size_t i = 0; i < c.before.size(); ++i) {
      const auto admission = pending.admit(sourceNamed(c.before[i]), n[i]);
      ASSERT_EQ(admission.bound, Bound::none);
      tickets.push_back(admission.ticket);
    }
    const std::uint32_t fromBefore = pending.inFlightFrom(sourceNamed(c.from));
    const auto admission = pending.admit(sourceNamed(c.from), n.back());
    pending.checkInvariants();
    EXPECT_EQ(admission.bound, c.bound);
    EXPECT_EQ(admission.ticket != 0, c.admitted);
    if (c.evicted < 0) {
      EXPECT_FALSE(admission.evicted);
      EXPECT_EQ(pending.inFlight(), c.before.size() + (c.admitted ? 1 : 0));
    } else {
      const char victim = c.before[static_cast<std::size_t>(c.evicted)];
      EXPECT_EQ(admission.evicted, n[static_cast<std::size_t>(c.evicted)]);
      EXPECT_EQ(admission.evictedSource, sourceNamed(victim));
      EXPECT_EQ(admission.evictedSourceHeld,
                static_cast<std::uint32_t>(std::count(c.before.begin(), c.before.end(), victim)));
      EXPECT_EQ(pending.inFlight(), c.before.size());
      // Its place is free already: giving it back changes nothing.
      pending.release(tickets[static_cast<std::size_t>(c.evicted)]);
      EXPECT_EQ(pending.inFlight(), c.before.size());
    }
    if (c.admitted && c.bound != Bound::address) {
      EXPECT_EQ(pending.inFlightFrom(sourceNamed(c.from)), fromBefore + 1);
    }
    for (const std::uint64_t ticket : tickets) pending.release(ticket);
    pending.release(admission.ticket);
    pending.checkInvariants();
    EXPECT_EQ(pending.inFlight(), 0u);
  }
}

// Stalled connections, 8 from each of fewer sources than places, each opened
// again as soon as it is closed (refused or made way), with places freed now
// and then as their time-outs come, in a seeded random order: a node that
// holds a single negotiation keeps it throughout, and a connection from a
// source that holds none is always admitted.
TEST(PendingNegotiationsTest, AFloodFromFewerSourcesThanPlacesNeverTakesASourcesLastPlace) {
  TestInstance::get();
  constexpr std::uint32_t kPlaces = 30;
  constexpr int kFloodSources = 20;
  constexpr int kPerSource = 8;
  boost::asio::io_context io;
  PendingNegotiations pending(kPlaces, kPerSource);
  const auto flood = standIns(io, kFloodSources * kPerSource);
  std::map<boost::shared_ptr<NegotiatorImpl>, std::size_t> slotOf;
  for (std::size_t i = 0; i < flood.size(); ++i) slotOf[flood[i]] = i;
  std::vector<std::uint64_t> ticketOf(flood.size(), 0);  // 0 while closed
  const auto sourceOf = [](std::size_t slot) {
    return sourceNamed(static_cast<char>('a' + slot / kPerSource));
  };
  const auto nodeStandIn = standIns(io, 1).front();
  const auto node = boost::asio::ip::make_address("10.0.0.1");
  const std::uint64_t nodeTicket = pending.admit(node, nodeStandIn).ticket;
  std::mt19937 random(20240611);
  const auto pick = [&](bool open) {
    std::vector<std::size_t> slots;
    for (std::size_t i = 0; i < flood.size(); ++i) {
      if ((ticketOf[i] != 0) == open) slots.push_back(i);
    }
    return slots.empty() ? flood.size() : slots[random() % slots.size()];
  };
  for (int step = 0; step < 3000; ++step) {
    if (random() % 10 == 0) {
      const std::size_t timedOut = pick(true);
      if (timedOut < flood.size()) {
        pending.release(ticketOf[timedOut]);
        ticketOf[timedOut] = 0;
      }
    }
    const std::size_t slot = pick(false);
    const auto admission = pending.admit(sourceOf(slot), flood[slot]);
    ASSERT_NE(admission.evicted, nodeStandIn) << "step " << step;
    if (admission.evicted) ticketOf[slotOf.at(admission.evicted)] = 0;
    ticketOf[slot] = admission.ticket;
    if (step % 100 == 0) pending.checkInvariants();
  }
  ASSERT_EQ(pending.inFlight(), kPlaces) << "the flood did not fill the places";
  EXPECT_EQ(pending.inFlightFrom(node), 1u);
  // A newcomer, then the node's next channel once its first is through.
  const auto newcomer = pending.admit(boost::asio::ip::make_address("10.0.0.2"), nodeStandIn);
  EXPECT_NE(newcomer.ticket, 0u);
  EXPECT_TRUE(newcomer.evicted);
  pending.release(nodeTicket);
  EXPECT_NE(pending.admit(node, nodeStandIn).ticket, 0u);
  pending.checkInvariants();
}

}  // namespace
}  // namespace net::messaging
