// The core message service: start and stop, joins and sends, and the peer
// operations between two services in one process (distinct node ids on
// 127.0.0.1 and 127.0.0.2) over loopback with the real negotiator and TLS.
#include "net/messaging/messageserviceimpl.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "common/classlib/counter.h"
#include "common/classlib/logger.h"
#include "common/classlib/mutex.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/config_overrides.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/testing/testnodeprocess.h"
#include "net/messaging/testing/testtls.h"
#include "net/messaging/transportheader.h"
#include "testsupport/temp_dir.h"

namespace net::messaging {
namespace {

using boost::asio::ip::tcp;
using testsupport::waitUntil;

constexpr auto kServiceDeadline = std::chrono::seconds(60);
constexpr std::uint32_t kSession = 40;

using testing::freePort;

boost::intrusive_ptr<BufferVector> message(const std::string& text) {
  boost::intrusive_ptr<BufferVector> vector(new BufferVector);
  boost::intrusive_ptr<Buffer> buffer(new HeapBuffer(text.size()));
  if (!text.empty()) std::memcpy(buffer->data(), text.data(), text.size());
  vector->append(buffer);
  return vector;
}

std::string text(const boost::intrusive_ptr<BufferVector>& message) {
  std::string result;
  for (const auto& buffer : *message) {
    result.append(reinterpret_cast<const char*>(buffer->data()),
                  static_cast<std::size_t>(buffer->size()));
  }
  return result;
}

// Keeps what a session receives; optionally blocks the I/O thread in handle()
// until released, or throws.
class Inbox : public SessionCallback {
 public:
  struct Received {
    Guid sender;
    std::uint32_t mflags;
    std::string text;
  };
  void handle(const boost::intrusive_ptr<BufferVector>& received, const Guid& sender,
              std::uint32_t mflags) override {
    kelda::MutexLock lock(mutex_);
    received_.push_back({sender, mflags, text(received)});
    if (throwing_) throw std::runtime_error("callback failure");
    while (blocking_) changed_.wait(lock);
  }
  std::string name() const override { return "inbox"; }
  bool has(const Guid& sender, const std::string& body, std::uint32_t mflags = 0) {
    kelda::MutexLock lock(mutex_);
    for (const auto& entry : received_) {
      if (entry.sender == sender && entry.text == body && entry.mflags == mflags) return true;
    }
    return false;
  }
  std::size_t count() {
    kelda::MutexLock lock(mutex_);
    return received_.size();
  }
  void setBlocking(bool blocking) {
    kelda::MutexLock lock(mutex_);
    blocking_ = blocking;
    changed_.notifyAll();
  }
  void setThrowing(bool throwing) {
    kelda::MutexLock lock(mutex_);
    throwing_ = throwing;
  }

 private:
  kelda::Mutex mutex_;
  kelda::CondVar changed_;
  std::vector<Received> received_ GUARDED_BY(mutex_);
  bool blocking_ GUARDED_BY(mutex_) = false;
  bool throwing_ GUARDED_BY(mutex_) = false;
};

class MessageServiceTest : public ::testing::Test {
 protected:
  MessageServiceTest() {
    // Peers log from their short-lived clean-up threads; keep those records
    // with the capture, out of the asynchronous file appender.
    log4cxx::Logger::getLogger("net.messaging")->setAdditivity(false);
    testing::writeTestTlsFiles(TestInstance::get().instanceDir() / "tls");
    set("ControlPlane/Security/Key", "tls/node.key");
    set("ControlPlane/Security/Certificate", "tls/node.crt");
    set("ControlPlane/Security/DhFile", "tls/dh.pem");
  }
  ~MessageServiceTest() override {
    log4cxx::Logger::getLogger("net.messaging")->setAdditivity(true);
  }

  void set(const std::string& key, const std::string& value) { overrides_.set(key, value); }

  bool logged(const std::string& part) { return capture_.count(part) > 0; }

  static std::unique_ptr<MessageServiceImpl> makeService(
      const Guid& id, const char* address, unsigned short port = 0,
      std::chrono::milliseconds timeout = kDefaultNegotiationTimeout) {
    if (port == 0) port = freePort(address);
    return std::make_unique<MessageServiceImpl>(
        id,
        std::vector<ListenEndpoint>{
            {tcp::endpoint(boost::asio::ip::make_address(address), port), true}},
        true, false, timeout);
  }

  const bool instance_ = (TestInstance::get(), true);
  // Keeps the log service up for the whole case: it goes with the last
  // logger, and its shutdown would take the capture's appender along when a
  // case ends one service before it makes the next.
  const boost::shared_ptr<KeldaLogger> logging_ = getLogger("net.messaging");
  CaptureGuard capture_{log4cxx::Logger::getLogger("net.messaging")};
  ConfigOverrides overrides_;
  const Guid a_ = Guid::filled(0xA0);
  const Guid b_ = Guid::filled(0x0B);
};

// --- Start and stop -------------------------------------------------------

TEST_F(MessageServiceTest, StartFailsOnAPortInUseAndLeavesTheServiceConstructed) {
  boost::asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short port = taken.local_endpoint().port();
  auto service = makeService(a_, "127.0.0.1", port);

  // The reason goes to the owner, which reports it; nothing is printed.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(service->start(), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  const std::string reason =
      "cannot listen on 127.0.0.1:" + std::to_string(port) + " (TCP): Address already in use";
  EXPECT_EQ(service->startFailure(), reason);
  EXPECT_TRUE(logged("Exception during startup: " + reason));
  EXPECT_FALSE(service->getPeerTable());
  EXPECT_FALSE(service->getSessionTable());
  EXPECT_FALSE(service->getChannelFactory());
  EXPECT_THROW(service->joinSession(kSession, boost::make_shared<Inbox>(), SessionOptions()),
               std::runtime_error);

  taken.close();
  EXPECT_EQ(service->start(), 0);
  EXPECT_EQ(service->startFailure(), "");
  EXPECT_TRUE(service->getPeerTable());
  service->stop();
}

TEST_F(MessageServiceTest, StartStopStartBuildsEverythingAfresh) {
  auto service = makeService(a_, "127.0.0.1");
  service->stop();  // never started: harmless
  ASSERT_EQ(service->start(), 0);
  auto firstTable = service->getSessionTable();
  auto session = service->joinSession(kSession, boost::make_shared<Inbox>(), SessionOptions());
  EXPECT_TRUE(firstTable->lookup(kSession).callback);
  service->stop();
  service->stop();
  EXPECT_FALSE(service->getSessionTable());
  EXPECT_FALSE(firstTable->lookup(kSession).callback);

  ASSERT_EQ(service->start(), 0);
  auto secondTable = service->getSessionTable();
  EXPECT_NE(secondTable, firstTable);
  EXPECT_FALSE(secondTable->lookup(kSession).callback);
  EXPECT_EQ(service->getPeerTable()->size(), 0u);
  // The session of the first run is bound to that run: joining again works,
  // and dropping the old session leaves the new slot alone.
  auto again = service->joinSession(kSession, boost::make_shared<Inbox>(), SessionOptions());
  session.reset();
  EXPECT_TRUE(secondTable->lookup(kSession).callback);
  // The I/O thread runs again: a test of our own endpoint answers.
  EXPECT_EQ(service->testPeer(*service->getLocalEndpoints().begin()), nilGuid);
  service->stop();
}

TEST_F(MessageServiceTest, OperationsThrowWhileNotRunning) {
  auto service = makeService(a_, "127.0.0.1");
  const tcp::endpoint somewhere(boost::asio::ip::make_address("127.0.0.1"), 1);
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"isPeerConnected", [&] { service->isPeerConnected(b_); }},
      {"isPeerVerified", [&] { service->isPeerVerified(b_); }},
      {"getPeerConnectionStatus", [&] { service->getPeerConnectionStatus(b_); }},
      {"getPeerLastResponseTime", [&] { service->getPeerLastResponseTime(b_); }},
      {"joinSession",
       [&] { service->joinSession(kSession, boost::make_shared<Inbox>(), SessionOptions()); }},
      {"addPeer", [&] { service->addPeer(b_, {somewhere}, false); }},
      {"discoverPeer", [&] { service->discoverPeer(somewhere, false); }},
      {"dropPeer", [&] { service->dropPeer(b_); }},
      {"testPeer", [&] { service->testPeer(somewhere); }},
  };
  for (int round = 0; round < 2; ++round) {  // before start, after stop
    for (const auto& [name, operation] : operations) {
      try {
        operation();
        ADD_FAILURE() << name << " did not throw";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "MessageService is not running") << name;
      }
    }
    EXPECT_EQ(service->getLocalEndpoints().size(), 1u);
    if (round == 0) {
      ASSERT_EQ(service->start(), 0);
      EXPECT_FALSE(service->isPeerConnected(b_));
      EXPECT_FALSE(service->isPeerVerified(b_));
      EXPECT_EQ(service->getPeerConnectionStatus(b_), ConnectionStatus::notConnected);
      EXPECT_EQ(service->getPeerLastResponseTime(b_), 0);
      service->stop();
    }
  }
}

// --- Join and send --------------------------------------------------------

TEST_F(MessageServiceTest, JoinRefusals) {
  auto service = makeService(a_, "127.0.0.1");
  ASSERT_EQ(service->start(), 0);
  auto held = service->joinSession(15, boost::make_shared<Inbox>(), SessionOptions());
  struct Case {
    std::uint32_t number;
    std::uint32_t flags;
    const char* text;  // nullptr: the join succeeds
  };
  const Case cases[] = {
      {0, 0, "Session 0 is reserved"},
      {65536, 0, "Session 65536 is out of range"},
      {70000, 0, "Session 70000 is out of range"},
      {41, 0x80, "Encryption is not supported for Fastpath transport options"},
      {41, 0x100, "Encryption is not supported for Fastpath transport options"},
      {41, 0x60, "UDP FastPath channel was requested, but is not available"},
      {41, 0xA0, "FastPath channel was requested, but is not available for this MessageService"},
      {15, 0, "This process has already joined session 15"},
      {65535, 0, nullptr},
  };
  for (const Case& c : cases) {
    SessionOptions options;
    options.flags = c.flags;
    try {
      auto session = service->joinSession(c.number, boost::make_shared<Inbox>(), options);
      EXPECT_EQ(c.text, nullptr) << c.number << " joined";
    } catch (const std::exception& e) {
      ASSERT_NE(c.text, nullptr) << c.number << ": " << e.what();
      EXPECT_STREQ(e.what(), c.text);
      if (c.number == 15) {
        EXPECT_NE(dynamic_cast<const RedundantSessionJoin*>(&e), nullptr);
      }
      if (c.number >= 65536) {
        EXPECT_NE(dynamic_cast<const std::out_of_range*>(&e), nullptr);
      }
    }
  }
  // The refused duplicate left the first join's slot in place.
  EXPECT_TRUE(service->getSessionTable()->lookup(15).callback);
  service->stop();
}

TEST_F(MessageServiceTest, SendSizeLimitAndCountersWithoutAPeer) {
  auto service = makeService(a_, "127.0.0.1");
  ASSERT_EQ(service->start(), 0);
  SessionOptions options;
  options.maxMessageSize = 100;
  auto session = service->joinSession(kSession, boost::make_shared<Inbox>(), options);
  auto sentMessages = Counter::find("session-40-sent-messages");
  auto sentBytes = Counter::find("session-40-sent-bytes");
  ASSERT_TRUE(sentMessages && sentBytes);

  boost::system::error_code error;
  EXPECT_FALSE(session->send(message(std::string(101, 'x')), b_, 0, error));
  EXPECT_EQ(error, makeErrorCode(msg_too_large));
  EXPECT_TRUE(logged("Returning msg_too_large from SessionImpl::send, msgSize 101 > maxSize 100."));
  // Exactly the maximum passes the size check; with no Peer the queue refuses.
  EXPECT_FALSE(session->send(message(std::string(100, 'x')), b_, 0, error));
  EXPECT_EQ(error, makeErrorCode(unknown_peer));
  EXPECT_EQ(sentMessages->get(), 0u);
  EXPECT_EQ(sentBytes->get(), 0u);
  SessionOptions got;
  session->getOptions(got);
  EXPECT_EQ(got.maxMessageSize, 100u);
  EXPECT_EQ(got.flags, 0u);
  EXPECT_TRUE(session->estimate(b_).is_not_a_date_time());
  service->stop();
}

// --- Two services ---------------------------------------------------------

class TwoServicesTest : public MessageServiceTest {
 protected:
  void SetUp() override {
    serviceA_ = makeService(a_, "127.0.0.1");
    serviceB_ = makeService(b_, "127.0.0.2");
    ASSERT_EQ(serviceA_->start(), 0);
    ASSERT_EQ(serviceB_->start(), 0);
  }
  void TearDown() override {
    serviceA_->stop();
    serviceB_->stop();
  }
  tcp::endpoint endpointOf(MessageServiceImpl& service) {
    return *service.getLocalEndpoints().begin();
  }
  // A discovers B as initiator and both see the other connected with every
  // channel.
  void connect() {
    ASSERT_EQ(serviceA_->discoverPeer(endpointOf(*serviceB_), true), b_);
    ASSERT_TRUE(waitUntil(
        [&] {
          auto peerB = serviceA_->getPeerTable()->find(b_);
          auto peerA = serviceB_->getPeerTable()->find(a_);
          return peerA && peerB && peerB->snapshot().secureChannelsInUse == 3 &&
                 peerA->snapshot().secureChannelsInUse == 3;
        },
        kServiceDeadline));
  }

  std::unique_ptr<MessageServiceImpl> serviceA_;
  std::unique_ptr<MessageServiceImpl> serviceB_;
};

TEST_F(TwoServicesTest, DiscoverConnectsBothWaysAndMessagesFlow) {
  auto inboxA = boost::make_shared<Inbox>();
  auto inboxB = boost::make_shared<Inbox>();
  auto sessionA = serviceA_->joinSession(kSession, inboxA, SessionOptions());
  auto sessionB = serviceB_->joinSession(kSession, inboxB, SessionOptions());
  connect();
  EXPECT_TRUE(serviceA_->isPeerConnected(b_));
  // Both are accept-only: the initiator named B itself, B took A as it came in.
  EXPECT_TRUE(serviceA_->isPeerVerified(b_));
  EXPECT_TRUE(serviceB_->isPeerVerified(a_));
  EXPECT_EQ(serviceB_->getPeerConnectionStatus(a_), ConnectionStatus::connected);
  EXPECT_GT(serviceB_->getPeerLastResponseTime(a_), 0);
  EXPECT_EQ(serviceB_->getPeerTable()->size(), 1u);  // the inbound node, once

  // A duplicate join on B is refused; the first session still receives.
  EXPECT_THROW(serviceB_->joinSession(kSession, boost::make_shared<Inbox>(), SessionOptions()),
               RedundantSessionJoin);
  auto received = Counter::find("session-40-received-messages");
  const std::uint64_t receivedBefore = received->get();
  boost::system::error_code error;
  ASSERT_TRUE(sessionA->send(message("hello b"), b_, 7, error)) << error.message();
  ASSERT_TRUE(sessionB->send(message("hello a"), a_, 9, error)) << error.message();
  ASSERT_TRUE(waitUntil([&] { return inboxB->has(a_, "hello b", 7); }, kServiceDeadline));
  ASSERT_TRUE(waitUntil([&] { return inboxA->has(b_, "hello a", 9); }, kServiceDeadline));
  // Both services run in this process and share the session's counters.
  EXPECT_EQ(received->get(), receivedBefore + 2);
  EXPECT_EQ(Counter::find("session-40-sent-messages")->get(), 2u);
  EXPECT_EQ(Counter::find("session-40-sent-bytes")->get(), 14u);
}

TEST_F(TwoServicesTest, QueueDepthOneRefusesASecondMessageUntilTheFirstLeft) {
  auto inboxA = boost::make_shared<Inbox>();
  auto inboxB = boost::make_shared<Inbox>();
  auto sessionA = serviceA_->joinSession(kSession, inboxA, SessionOptions());
  SessionOptions depthOne;
  depthOne.queueDepth = 1;
  auto sessionB = serviceB_->joinSession(kSession, inboxB, SessionOptions());
  auto narrow = serviceA_->joinSession(kSession + 1, boost::make_shared<Inbox>(), depthOne);
  connect();

  // A's I/O thread, which takes queued messages to the channels, is held in
  // a callback: what A queues now stays queued.
  inboxA->setBlocking(true);
  boost::system::error_code error;
  ASSERT_TRUE(sessionB->send(message("hold"), a_, 0, error));
  ASSERT_TRUE(waitUntil([&] { return inboxA->count() == 1; }, kServiceDeadline));
  EXPECT_TRUE(narrow->send(message("first"), b_, 0, error));
  EXPECT_FALSE(narrow->send(message("second"), b_, 0, error));
  EXPECT_EQ(error, makeErrorCode(queue_full));
  inboxA->setBlocking(false);
  EXPECT_TRUE(
      waitUntil([&] { return narrow->send(message("second"), b_, 0, error); }, kServiceDeadline));
}

TEST_F(TwoServicesTest, AThrowingCallbackLosesItsMessageOnly) {
  auto inboxA = boost::make_shared<Inbox>();
  auto sessionA = serviceA_->joinSession(kSession, inboxA, SessionOptions());
  auto sessionB = serviceB_->joinSession(kSession, boost::make_shared<Inbox>(), SessionOptions());
  connect();
  inboxA->setThrowing(true);
  boost::system::error_code error;
  ASSERT_TRUE(sessionB->send(message("one"), a_, 0, error));
  ASSERT_TRUE(waitUntil([&] { return inboxA->count() == 1; }, kServiceDeadline));
  ASSERT_TRUE(waitUntil([&] { return logged("Session 40 callback inbox threw in handle"); },
                        kServiceDeadline));
  inboxA->setThrowing(false);
  ASSERT_TRUE(sessionB->send(message("two"), a_, 0, error));
  EXPECT_TRUE(waitUntil([&] { return inboxA->has(b_, "two"); }, kServiceDeadline));
  EXPECT_TRUE(serviceA_->isPeerConnected(b_));
}

// The descriptors this process holds open now.
std::size_t openDescriptors() {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

// The process's soft limit on descriptors, lowered to `soft` for the guard's
// lifetime.
class LoweredDescriptorLimit {
 public:
  explicit LoweredDescriptorLimit(rlim_t soft) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~LoweredDescriptorLimit() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  LoweredDescriptorLimit(const LoweredDescriptorLimit&) = delete;
  LoweredDescriptorLimit& operator=(const LoweredDescriptorLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Descriptors of /dev/null that use up every descriptor the limit leaves
// the process, until given back.
class DescriptorFill {
 public:
  DescriptorFill() {
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        error_ = errno;
        return;
      }
      held_.push_back(fd);
    }
  }
  ~DescriptorFill() {
    while (!held_.empty()) release();
  }
  DescriptorFill(const DescriptorFill&) = delete;
  DescriptorFill& operator=(const DescriptorFill&) = delete;
  // Why the filling stopped: EMFILE when the limit was reached.
  int error() const { return error_; }
  std::size_t size() const { return held_.size(); }
  void release() {
    if (held_.empty()) return;
    ::close(held_.back());
    held_.pop_back();
  }
  void releaseAll() {
    while (!held_.empty()) release();
  }

 private:
  std::vector<int> held_;
  int error_ = 0;
};

// The process runs out of descriptors while a connection waits to be
// accepted: A's accept fails with "Too many open files" and A backs off.
// Connected peers need no new descriptor, so messages go on flowing both
// ways meanwhile, through a send path used for the first time in the
// process while nothing is left (nothing of the process may need a
// descriptor to send: the sanitizer builds once did, for the first check of
// each polymorphic type, and ended the process with a false "invalid vptr").
// Once descriptors are free again, A accepts the connection that waited and
// negotiates new ones.
// A suite of its own, so that it runs in a process of its own: the
// sanitizer fault it guards against struck only types the process had not
// checked before.
class OutOfDescriptorsTest : public TwoServicesTest {};

TEST_F(OutOfDescriptorsTest, NeitherConnectedPeersNorLaterAcceptsAreStopped) {
  auto inboxA = boost::make_shared<Inbox>();
  auto inboxB = boost::make_shared<Inbox>();
  auto sessionA = serviceA_->joinSession(kSession, inboxA, SessionOptions());
  auto sessionB = serviceB_->joinSession(kSession, inboxB, SessionOptions());
  connect();
  const tcp::endpoint target = endpointOf(*serviceA_);
  std::ostringstream where;
  where << target;
  const std::string outOfDescriptors =
      "Error accepting connection on endpoint " + where.str() + " - Too many open files";

  boost::asio::io_context io;
  tcp::socket waiting(io);
  {
    LoweredDescriptorLimit limit(openDescriptors() + 32);
    ASSERT_TRUE(limit.ok()) << std::strerror(errno);
    DescriptorFill fill;
    ASSERT_EQ(fill.error(), EMFILE) << std::strerror(fill.error());
    // The last descriptor goes to a connection that A then has none left
    // to accept with.
    boost::system::error_code error;
    do {
      fill.release();
      waiting.open(tcp::v4(), error);
    } while (error && fill.size() > 0);
    ASSERT_FALSE(error) << error.message();
    waiting.connect(target, error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(waitUntil([&] { return logged(outOfDescriptors); }, kServiceDeadline));

    ASSERT_TRUE(sessionA->send(message("out of descriptors"), b_, 3, error)) << error.message();
    ASSERT_TRUE(sessionB->send(message("still here"), a_, 4, error)) << error.message();
    EXPECT_TRUE(
        waitUntil([&] { return inboxB->has(a_, "out of descriptors", 3); }, kServiceDeadline));
    EXPECT_TRUE(waitUntil([&] { return inboxA->has(b_, "still here", 4); }, kServiceDeadline));
    EXPECT_TRUE(serviceA_->isPeerConnected(b_));
    EXPECT_TRUE(serviceB_->isPeerConnected(a_));
  }

  // The connection that waited is accepted: A's negotiation frame comes.
  const timeval generous{std::chrono::seconds(kServiceDeadline).count(), 0};
  ASSERT_EQ(
      ::setsockopt(waiting.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &generous, sizeof generous),
      0);
  TransportHeader header;
  boost::system::error_code error;
  boost::asio::read(waiting, boost::asio::buffer(header.bytes(), 14), error);
  ASSERT_FALSE(error) << error.message();
  header.decode(error);
  EXPECT_FALSE(error) << error.message();
  // And a new one is negotiated in full.
  EXPECT_EQ(serviceB_->testPeer(target), a_);
}

TEST_F(TwoServicesTest, TestPeerNamesTheNodeAndMakesNoPeer) {
  EXPECT_EQ(serviceA_->testPeer(endpointOf(*serviceB_)), b_);
  EXPECT_EQ(serviceA_->getPeerTable()->size(), 0u);
  const tcp::endpoint nobody(boost::asio::ip::make_address("127.0.0.3"), freePort("127.0.0.3"));
  EXPECT_EQ(serviceA_->testPeer(nobody), nilGuid);
  EXPECT_EQ(serviceA_->discoverPeer(nobody, false), nilGuid);
  EXPECT_TRUE(logged("Negotiation to 127.0.0.3:"));
  EXPECT_EQ(serviceA_->getPeerTable()->size(), 0u);
}

TEST_F(TwoServicesTest, DropThenAddSharesTheNodesStatistics) {
  connect();
  // The old Peer lives on while its node is added again: the new Peer must
  // take the same statistics (a second set would collide on its counters).
  auto old = serviceA_->getPeerTable()->find(b_);
  ASSERT_TRUE(old);
  serviceA_->dropPeer(b_);
  EXPECT_FALSE(serviceA_->getPeerTable()->find(b_));
  EXPECT_EQ(serviceA_->getPeerConnectionStatus(b_), ConnectionStatus::notConnected);
  serviceA_->addPeer(b_, {endpointOf(*serviceB_)}, true);
  auto fresh = serviceA_->getPeerTable()->find(b_);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(old->snapshot().state, SHUTDOWN);
  EXPECT_TRUE(waitUntil([&] { return serviceA_->isPeerConnected(b_); }, kServiceDeadline));
}

TEST_F(TwoServicesTest, IoThreadCallsThatWouldWaitForThemselvesThrow) {
  // A callback on the I/O thread that calls back into the service.
  class Reentrant : public SessionCallback {
   public:
    explicit Reentrant(MessageServiceImpl& service) : service_(service) {}
    void handle(const boost::intrusive_ptr<BufferVector>&, const Guid&, std::uint32_t) override {
      for (const auto& call : std::vector<std::function<void()>>{
               [&] { service_.stop(); },
               [&] { service_.testPeer(*service_.getLocalEndpoints().begin()); },
               [&] { service_.discoverPeer(*service_.getLocalEndpoints().begin(), false); }}) {
        try {
          call();
        } catch (const std::logic_error&) {
          ++refused;
        }
      }
    }
    std::string name() const override { return "reentrant"; }
    std::atomic<int> refused{0};

   private:
    MessageServiceImpl& service_;
  };
  auto reentrant = boost::make_shared<Reentrant>(*serviceA_);
  auto sessionA = serviceA_->joinSession(kSession, reentrant, SessionOptions());
  auto sessionB = serviceB_->joinSession(kSession, boost::make_shared<Inbox>(), SessionOptions());
  connect();
  boost::system::error_code error;
  ASSERT_TRUE(sessionB->send(message("call back"), a_, 0, error));
  EXPECT_TRUE(waitUntil([&] { return reentrant->refused == 3; }, kServiceDeadline));
}

// Each side stops while the other's stop may still be breaking its channels,
// as nodes of a cluster shut down together: once stop() has returned, no
// thread of the service (a Peer's clean-up after the broken channels above
// all) holds a Peer of the run any more, so nothing of it outlives the
// service's I/O objects.
TEST_F(TwoServicesTest, StopLeavesNoPeerOfTheRunAlive) {
  connect();
  boost::weak_ptr<Peer> peerOfB = serviceA_->getPeerTable()->find(b_);
  boost::weak_ptr<Peer> peerOfA = serviceB_->getPeerTable()->find(a_);
  ASSERT_FALSE(peerOfB.expired());
  ASSERT_FALSE(peerOfA.expired());
  serviceA_->stop();
  EXPECT_TRUE(peerOfB.expired());
  serviceB_->stop();
  EXPECT_TRUE(peerOfA.expired());
}

// A discover whose negotiation is in flight when stop begins, and whose
// remote answers afterwards: neither call may wait for the other.
TEST_F(MessageServiceTest, StopDuringADiscoverReturnsWithinTheNegotiationTimeOut) {
  constexpr auto kTimeout = std::chrono::seconds(20);
  auto service = makeService(a_, "127.0.0.1", 0, kTimeout);
  ASSERT_EQ(service->start(), 0);
  boost::asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.3"), 0));

  std::atomic<bool> discovered{false};
  std::thread discover([&] {
    try {
      EXPECT_EQ(service->discoverPeer(silent.local_endpoint(), true), nilGuid);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "MessageService is not running");
    }
    discovered = true;
  });
  tcp::socket accepted(io);
  silent.accept(accepted);  // the negotiation is under way
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    service->stop();
    stopped = true;
  });
  // The remote answers now, with a frame of its own.
  PeerCapabilities caps;
  caps.supportedSockets = 1;
  boost::system::error_code ignored;
  boost::asio::write(accepted, boost::asio::buffer(makeNegotiationFrame(b_, caps)), ignored);
  EXPECT_TRUE(waitUntil([&] { return discovered && stopped; }, kTimeout));
  discover.join();
  stopper.join();
}

TEST_F(MessageServiceTest, AcceptedPeersBeyondTheBoundAreRefusedButKnownNodesAreNot) {
  set("Net/Messaging/MaxAcceptedPeers", "1");
  auto arbiter = makeService(a_, "127.0.0.1");
  auto first = makeService(b_, "127.0.0.2");
  const Guid c = Guid::filled(0x0C);
  auto second = makeService(c, "127.0.0.3");
  ASSERT_EQ(arbiter->start(), 0);
  ASSERT_EQ(first->start(), 0);
  ASSERT_EQ(second->start(), 0);
  const tcp::endpoint arbiterEndpoint = *arbiter->getLocalEndpoints().begin();

  ASSERT_EQ(first->discoverPeer(arbiterEndpoint, true), a_);
  ASSERT_TRUE(waitUntil([&] { return arbiter->isPeerConnected(b_); }, kServiceDeadline));
  // The second node's negotiation succeeds on its side; the arbiter shuts the
  // channel down and makes no Peer.
  second->discoverPeer(arbiterEndpoint, true);
  EXPECT_TRUE(waitUntil([&] { return logged("Refusing connection from " + c.toString()); },
                        kServiceDeadline));
  EXPECT_FALSE(arbiter->getPeerTable()->find(c));
  EXPECT_FALSE(arbiter->isPeerVerified(c));
  EXPECT_EQ(arbiter->getPeerTable()->size(), 1u);
  // A node the arbiter names itself does not count, and is accepted then.
  arbiter->addPeer(c, {*second->getLocalEndpoints().begin()}, false);
  EXPECT_EQ(second->discoverPeer(arbiterEndpoint, true), a_);
  EXPECT_TRUE(waitUntil([&] { return arbiter->isPeerConnected(c); }, kServiceDeadline));
  // The known node reconnecting is never refused.
  first->dropPeer(a_);
  EXPECT_EQ(first->discoverPeer(arbiterEndpoint, true), a_);
  EXPECT_TRUE(waitUntil([&] { return arbiter->isPeerConnected(b_); }, kServiceDeadline));
  second->stop();
  first->stop();
  arbiter->stop();
}

// Forged node identifiers, each with a well-formed negotiation and then a
// hostile end: the peer table never holds more than the bound of accepted
// peers, and once the attempts have ended every Peer they made is forgotten
// (one negotiation time-out after its channel went); a real node gets in then.
TEST_F(MessageServiceTest, ForgedIdentifiersLeaveNoPeersBehind) {
  set("Net/Messaging/MaxAcceptedPeers", "4");
  constexpr auto kTimeout = std::chrono::milliseconds(500);
  auto arbiter = makeService(a_, "127.0.0.1", 0, kTimeout);
  ASSERT_EQ(arbiter->start(), 0);
  const tcp::endpoint target = *arbiter->getLocalEndpoints().begin();
  auto table = arbiter->getPeerTable();

  struct Attempt {
    const char* name;
    std::uint32_t sockets;
    bool endpoints;
    std::string after;  // sent once the frames are exchanged, then closed
  };
  auto frame = [](std::uint16_t kind, std::uint32_t mflags, const std::string& body) {
    TransportHeader header(static_cast<std::uint32_t>(14 + body.size()), 0, mflags, kind);
    header.encode();
    return std::string(reinterpret_cast<const char*>(header.bytes()), 14) + body;
  };
  std::string badMagic = frame(kSessionFrame, 0, "x");
  std::swap(badMagic[0], badMagic[1]);
  const Attempt attempts[] = {
      {"then gone", 1, true, ""},
      {"without endpoints", 1, false, ""},
      {"a set it never completes", 3, true, ""},
      {"then a frame with a bad magic", 1, true, badMagic},
      {"then a ping of four bytes", 1, true, frame(kPeerControlFrame, kPingFlags, "abcd")},
  };
  boost::asio::io_context io;
  std::size_t most = 0;
  for (int round = 0; round < 4; ++round) {
    for (const Attempt& a : attempts) {
      SCOPED_TRACE(a.name);
      PeerCapabilities caps;
      caps.supportedSockets = a.sockets;
      caps.channelPriority = kPriorityLow;
      if (a.endpoints) {
        caps.nonPreferredEndpoints = {tcp::endpoint(boost::asio::ip::make_address("127.0.9.9"), 9)};
      }
      tcp::socket socket(io);
      socket.connect(target);
      boost::system::error_code error;
      boost::asio::write(socket, boost::asio::buffer(makeNegotiationFrame(Guid::generate(), caps)),
                         error);
      char header[14];
      boost::asio::read(socket, boost::asio::buffer(header), error);
      if (!a.after.empty()) boost::asio::write(socket, boost::asio::buffer(a.after), error);
      most = std::max(most, table->size());
    }
  }
  EXPECT_LE(most, 4u);
  EXPECT_TRUE(waitUntil([&] { return table->size() == 0; }, kServiceDeadline));
  EXPECT_TRUE(logged("Forgetting peer "));

  auto real = makeService(b_, "127.0.0.2");
  ASSERT_EQ(real->start(), 0);
  EXPECT_EQ(real->discoverPeer(target, true), a_);
  EXPECT_TRUE(waitUntil([&] { return arbiter->isPeerConnected(b_); }, kServiceDeadline));
  real->stop();
  arbiter->stop();
}

// Fake nodes, each under a fresh identifier, that connect from a source
// address of the test's choice, negotiate a clear channel and then answer
// every ping with its pong, as the flood of a hostile run did: the Peer each
// one gets stays alive as long as the flood runs, or until the test makes
// the fake leave (close its connection, as a client that has done its work).
// One whose channel the other side ends before its first ping was refused.
//
// Connections are made and negotiated on the test's thread; the answers run
// on the flood's own thread.
class AnsweringFakeNodes {
 public:
  AnsweringFakeNodes() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~AnsweringFakeNodes() { stop(); }
  AnsweringFakeNodes(const AnsweringFakeNodes&) = delete;
  AnsweringFakeNodes& operator=(const AnsweringFakeNodes&) = delete;

  // Connects one fake node from `source` to `target` and exchanges the
  // negotiation frames; false when that failed. The fakes added are numbered
  // from 0 in order. Each is a node of its own unless `node` names one (a
  // further channel of that node); a node with `secure` channels has one in
  // each mode, this one in `mode`.
  bool add(const char* source, const tcp::endpoint& target, std::optional<Guid> node = std::nullopt,
           bool secure = false, ChannelMode mode = kModeClear) {
    auto fake = std::make_unique<Fake>(io_, node ? *node : Guid::generate());
    boost::system::error_code error;
    fake->socket.open(tcp::v4(), error);
    if (!error) fake->socket.bind(tcp::endpoint(boost::asio::ip::make_address(source), 0), error);
    if (!error) fake->socket.connect(target, error);
    PeerCapabilities caps;
    caps.supportedSockets = 1;
    caps.channelPriority = kPriorityLow;
    caps.nonPreferredEndpoints = {tcp::endpoint(boost::asio::ip::make_address(source), 9)};
    caps.secureModeSupported = secure;
    caps.secureMode = mode == kModeSecure ? 1 : 0;
    if (!error) {
      boost::asio::write(fake->socket, boost::asio::buffer(makeNegotiationFrame(fake->node, caps)),
                         error);
    }
    // The arbiter's own negotiation frame, header and body.
    TransportHeader header;
    if (!error) boost::asio::read(fake->socket, boost::asio::buffer(header.bytes(), 14), error);
    if (!error) header.decode(error);
    std::string body(error ? 0 : header.bodyLength(), '\0');
    if (!error) boost::asio::read(fake->socket, boost::asio::buffer(body), error);
    if (error) return false;
    Fake* answering = fake.get();
    fakes_.push_back(std::move(fake));
    boost::asio::post(io_, [this, answering] { readFrame(*answering); });
    return true;
  }

  // Fakes that have answered a ping, and fakes whose channel ended before.
  int answering() const { return answering_; }
  int refused() const { return refused_; }

  // The identifier of fake `index`.
  Guid node(std::size_t index) const { return fakes_.at(index)->node; }
  // Whether the other side has ended fake `index`'s channel.
  bool ended(std::size_t index) const { return fakes_.at(index)->ended; }
  // Whether fake `index` has answered a ping.
  bool answered(std::size_t index) const { return fakes_.at(index)->answered; }
  // Fake `index` closes its connection and answers no more.
  void leave(std::size_t index) {
    Fake* leaving = fakes_.at(index).get();
    boost::asio::post(io_, [leaving] {
      leaving->left = true;
      boost::system::error_code ignored;
      leaving->socket.close(ignored);
    });
  }

  // Closes every connection and ends the flood's thread.
  void stop() {
    if (!thread_.joinable()) return;
    boost::asio::post(io_, [this] {
      for (const auto& fake : fakes_) {
        boost::system::error_code ignored;
        fake->socket.close(ignored);
      }
    });
    work_.reset();
    thread_.join();
  }

 private:
  struct Fake {
    Fake(boost::asio::io_context& io, const Guid& id) : node(id), socket(io) {}
    const Guid node;
    std::atomic<bool> ended{false};
    bool left = false;  // the flood's thread
    tcp::socket socket;
    TransportHeader header;
    std::array<std::uint8_t, PingMessage::kWireSize> body{};
    std::string skipped;
    std::atomic<bool> answered{false};
  };

  // The flood's thread: one frame after the other; a ping gets its pong.
  void readFrame(Fake& fake) {
    boost::asio::async_read(
        fake.socket, boost::asio::buffer(fake.header.bytes(), 14),
        [this, &fake](const boost::system::error_code& error, std::size_t) {
          boost::system::error_code decoded = error;
          if (!decoded) fake.header.decode(decoded);
          if (decoded) {
            if (fake.left) return;
            fake.ended = true;
            if (!fake.answered) ++refused_;
            return;
          }
          const bool ping = fake.header.frameClass() == FrameClass::peerControl &&
                            (fake.header.mflags & kControlTypeMask) == kPingFlags &&
                            fake.header.bodyLength() == PingMessage::kWireSize;
          fake.skipped.assign(ping ? 0 : fake.header.bodyLength(), '\0');
          auto target = ping ? boost::asio::buffer(fake.body) : boost::asio::buffer(fake.skipped);
          boost::asio::async_read(
              fake.socket, target,
              [this, &fake, ping](const boost::system::error_code& readError, std::size_t) {
                if (readError) return;
                if (ping) answer(fake);
                readFrame(fake);
              });
        });
  }

  void answer(Fake& fake) {
    TransportHeader pong = makePongHeader(fake.header.sessionId);
    pong.encode();
    std::string frame(reinterpret_cast<const char*>(pong.bytes()), 14);
    frame.append(reinterpret_cast<const char*>(fake.body.data()), fake.body.size());
    boost::system::error_code error;
    // 26 bytes into an idle socket's send buffer: written at once.
    boost::asio::write(fake.socket, boost::asio::buffer(frame), error);
    if (!error && !fake.answered) {
      fake.answered = true;
      ++answering_;
    }
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::unique_ptr<Fake>> fakes_;  // added on the test's thread before their reads
  std::atomic<int> answering_{0};
  std::atomic<int> refused_{0};
  std::thread thread_;
};

// Fake nodes flood in from a few addresses, more from each than one address
// may have and more in all than the total bound, and keep answering: each
// address gets its own bound's worth, the rest are refused with a line
// naming the address and that bound, and a real node from another address
// still gets in while the flood runs.
TEST_F(MessageServiceTest, AFloodFromAFewAddressesLeavesRoomForARealNode) {
  constexpr int kPerAddressBound = MessageServiceImpl::kDefaultMaxAcceptedPeersPerAddress;
  const char* const sources[] = {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"};
  constexpr int kFakesPerSource = kPerAddressBound + 4;
  constexpr int kSources = 4;
  // Below the flood, above what the per-address bound lets it have.
  set("Net/Messaging/MaxAcceptedPeers", std::to_string(kSources * kPerAddressBound + 8));
  auto arbiter = makeService(a_, "127.0.0.1");
  ASSERT_EQ(arbiter->start(), 0);
  const tcp::endpoint target = *arbiter->getLocalEndpoints().begin();

  AnsweringFakeNodes flood;
  for (int i = 0; i < kFakesPerSource; ++i) {
    for (const char* source : sources) ASSERT_TRUE(flood.add(source, target)) << source;
  }
  constexpr int kFakes = kSources * kFakesPerSource;
  ASSERT_TRUE(
      waitUntil([&] { return flood.answering() + flood.refused() == kFakes; }, kServiceDeadline))
      << flood.answering() << " answering, " << flood.refused() << " refused";
  arbiter->checkInvariants();
  EXPECT_EQ(flood.answering(), kSources * kPerAddressBound);
  EXPECT_EQ(flood.refused(), kFakes - kSources * kPerAddressBound);
  EXPECT_EQ(arbiter->getPeerTable()->size(), static_cast<std::size_t>(kSources * kPerAddressBound));
  EXPECT_TRUE(logged(": " + std::to_string(kPerAddressBound) + " accepted peers from 127.0.0.1"));

  // A real node (from 127.0.0.1, where the system puts an unbound socket's
  // loopback connections) while every fake still answers.
  auto real = makeService(b_, "127.0.0.2");
  ASSERT_EQ(real->start(), 0);
  EXPECT_EQ(real->discoverPeer(target, true), a_);
  EXPECT_TRUE(waitUntil([&] { return arbiter->isPeerConnected(b_); }, kServiceDeadline));
  EXPECT_EQ(flood.refused(), kFakes - kSources * kPerAddressBound);
  arbiter->checkInvariants();
  real->stop();
  flood.stop();
  arbiter->stop();
}

// Whether fake `index` of `fakes` got a Peer that connected, waiting until
// the arbiter has let it in or ended its channel.
bool letIn(MessageServiceImpl& arbiter, AnsweringFakeNodes& fakes, std::size_t index) {
  const Guid node = fakes.node(index);
  const bool decided = waitUntil(
      [&] { return arbiter.isPeerConnected(node) || fakes.ended(index); }, kServiceDeadline);
  return decided && !fakes.ended(index);
}

// Fake `index` leaves; waits until the arbiter has seen its channel go (its
// Peer idle, or gone).
void leaveAndWaitIdle(MessageServiceImpl& arbiter, AnsweringFakeNodes& fakes, std::size_t index) {
  fakes.leave(index);
  const Guid node = fakes.node(index);
  auto table = arbiter.getPeerTable();
  ASSERT_TRUE(waitUntil(
      [&] {
        auto peer = table->find(node);
        return !peer || peer->isIdle();
      },
      kServiceDeadline));
}

// One short-lived client after another from one address, each under a new
// identifier (as each run of a command-line client with a fresh instance
// folder is): every one is let in, well beyond the bound per address, though
// the Peers of those gone before are not yet forgotten, and the address
// never holds more than its bound.
TEST_F(MessageServiceTest, ClientsThatCameAndWentLeaveRoomForTheNextFromTheirAddress) {
  constexpr std::size_t kPerAddressBound = MessageServiceImpl::kDefaultMaxAcceptedPeersPerAddress;
  // Longer than the test: no Peer is forgotten for its idle time meanwhile.
  auto arbiter = makeService(a_, "127.0.0.1", 0, std::chrono::minutes(30));
  ASSERT_EQ(arbiter->start(), 0);
  const tcp::endpoint target = *arbiter->getLocalEndpoints().begin();
  auto table = arbiter->getPeerTable();

  AnsweringFakeNodes clients;
  for (std::size_t i = 0; i < 3 * kPerAddressBound; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    ASSERT_TRUE(clients.add("127.0.0.21", target));
    ASSERT_TRUE(letIn(*arbiter, clients, i));
    leaveAndWaitIdle(*arbiter, clients, i);
    arbiter->checkInvariants();
    EXPECT_LE(table->size(), kPerAddressBound);
  }
  EXPECT_EQ(clients.refused(), 0);
  clients.stop();
  arbiter->stop();
}

// A newcomer beyond a bound takes the place of the Peer from its own address
// whose node left first, for the bound per address and for the total bound
// alike; the idle Peers of other addresses and the Peers of nodes that are
// still there keep theirs, so that with none of its address idle the
// newcomer is refused.
TEST_F(MessageServiceTest, ANewcomerBeyondABoundTakesThePlaceOfThePeerIdleLongestFromItsAddress) {
  constexpr int kBound = MessageServiceImpl::kDefaultMaxAcceptedPeersPerAddress;
  // A newcomer from `source`, and the first kBound fake whose place it takes
  // (none: refused).
  struct Newcomer {
    std::string source;
    std::optional<std::size_t> takes;
  };
  struct Case {
    const char* name;
    int maxAcceptedPeers;
    // The source address of the fake numbered `index` of the first kBound,
    // which are let in.
    std::function<std::string(int index)> source;
    std::vector<Newcomer> newcomers;
  };
  // Fakes of the first kBound that leave, in this order.
  const std::size_t leaving[] = {5, 2, 7};
  const std::string one = "127.0.1.1";
  const std::string two = "127.0.1.2";
  const Case cases[] = {
      {"the bound per address",
       1024,
       [](int) { return std::string("127.0.0.22"); },
       {{"127.0.0.22", 5}, {"127.0.0.22", 2}, {"127.0.0.22", 7}, {"127.0.0.22", std::nullopt}}},
      // Fakes 0, 2, 4, 6 from one address, 1, 3, 5, 7 from the other.
      {"the total bound",
       kBound,
       [&](int index) { return index % 2 == 0 ? one : two; },
       {{"127.0.1.3", std::nullopt},
        {two, 5},
        {two, 7},
        {"127.0.1.4", std::nullopt},
        {one, 2},
        {one, std::nullopt},
        {two, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("Net/Messaging/MaxAcceptedPeers", std::to_string(c.maxAcceptedPeers));
    auto arbiter = makeService(a_, "127.0.0.1", 0, std::chrono::minutes(30));
    ASSERT_EQ(arbiter->start(), 0);
    const tcp::endpoint target = *arbiter->getLocalEndpoints().begin();
    auto table = arbiter->getPeerTable();
    AnsweringFakeNodes fakes;
    std::size_t added = 0;
    auto add = [&](const std::string& source) {
      EXPECT_TRUE(fakes.add(source.c_str(), target));
      return added++;
    };
    for (int i = 0; i < kBound; ++i) ASSERT_TRUE(letIn(*arbiter, fakes, add(c.source(i))));
    for (const std::size_t index : leaving) leaveAndWaitIdle(*arbiter, fakes, index);

    std::set<std::size_t> gone;
    int refused = 0;
    for (const Newcomer& newcomer : c.newcomers) {
      SCOPED_TRACE("a newcomer from " + newcomer.source);
      const std::size_t index = add(newcomer.source);
      EXPECT_EQ(letIn(*arbiter, fakes, index), newcomer.takes.has_value());
      if (newcomer.takes) {
        gone.insert(*newcomer.takes);
      } else {
        ++refused;
        EXPECT_FALSE(table->find(fakes.node(index)));
      }
      for (std::size_t i = 0; i < static_cast<std::size_t>(kBound); ++i) {
        EXPECT_EQ(table->find(fakes.node(i)) == nullptr, gone.count(i) != 0) << "fake " << i;
      }
      EXPECT_EQ(table->size(), static_cast<std::size_t>(kBound));
      arbiter->checkInvariants();
    }
    EXPECT_EQ(fakes.refused(), refused);
    fakes.stop();
    arbiter->stop();
  }
}

// A node replaces its channel with a new one and never ends the poison
// exchange of the old one, whose connection it holds open (as a node that
// crashed without a reset, or a program that reconnects without closing):
// the service closes the old connection itself, one negotiation time-out
// later, or at once where the node's channels would otherwise hold more
// sockets than the accept bounds count for it. The node's channels in use
// go on.
TEST_F(MessageServiceTest, AReplacedChannelTheNodeNeverEndsIsClosedByTheService) {
  struct Case {
    const char* name;
    bool secure;  // a channel of each mode
    std::chrono::milliseconds timeout;
  };
  const Case cases[] = {
      {"one channel in use: closed after the negotiation time-out", false,
       std::chrono::milliseconds(500)},
      // A time-out longer than the test: only the bound closes it.
      {"a secure channel in use too: closed at once", true, std::chrono::minutes(30)},
  };
  // Secure-mode channels over clear streams: the fake speaks no TLS.
  set("Net/Federation/SecureChannels", "disabled");
  const char* const source = "127.0.0.31";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto arbiter = makeService(a_, "127.0.0.1", 0, c.timeout);
    ASSERT_EQ(arbiter->start(), 0);
    const tcp::endpoint target = *arbiter->getLocalEndpoints().begin();
    AnsweringFakeNodes fakes;
    ASSERT_TRUE(fakes.add(source, target, std::nullopt, c.secure));
    const Guid node = fakes.node(0);
    if (c.secure) {
      ASSERT_TRUE(fakes.add(source, target, node, true, kModeSecure));
    }
    ASSERT_TRUE(waitUntil([&] { return arbiter->isPeerConnected(node); }, kServiceDeadline));
    const std::size_t newer = c.secure ? 2 : 1;
    ASSERT_TRUE(fakes.add(source, target, node, c.secure));
    EXPECT_TRUE(waitUntil([&] { return fakes.ended(0); }, kServiceDeadline));
    EXPECT_TRUE(waitUntil([&] { return fakes.answered(newer); }, kServiceDeadline));
    EXPECT_FALSE(fakes.ended(newer));
    if (c.secure) {
      EXPECT_FALSE(fakes.ended(1));
    }
    EXPECT_TRUE(arbiter->isPeerConnected(node));
    arbiter->checkInvariants();
    fakes.stop();
    arbiter->stop();
  }
}

// A real node, a testnode process, among fake nodes that hold the total
// bound: a suite of its own, with the tests across processes.
class TestNodeFloodTest : public MessageServiceTest {};

// Fake nodes from many addresses, a few from each, hold the total bound and
// keep answering while a real cluster node's connection is cut, and more of
// them connect from further addresses while it is away: the node's place is
// kept (its Peer idle meanwhile, as it is from the moment a channel breaks
// until the reconnection has negotiated), the newcomers are refused, and
// the node, back on the same identifier, is let in and heard.
TEST_F(TestNodeFloodTest, ARealNodeCutOffWhileAFloodHoldsTheTotalBoundGetsBackIn) {
  constexpr int kPerAddressBound = 2;
  constexpr int kTotalBound = 8;
  set("Net/Messaging/MaxAcceptedPeersPerAddress", std::to_string(kPerAddressBound));
  set("Net/Messaging/MaxAcceptedPeers", std::to_string(kTotalBound));
  // An idle time-out longer than the test: the node's Peer is not forgotten
  // for its own idleness however long a loaded machine takes to restart it,
  // so only what the newcomers do can cost it its place.
  auto arbiter = makeService(a_, "127.0.0.1", 0, std::chrono::minutes(30));
  ASSERT_EQ(arbiter->start(), 0);
  auto inbox = boost::make_shared<Inbox>();
  auto session = arbiter->joinSession(kSession, inbox, SessionOptions());
  const tcp::endpoint target = *arbiter->getLocalEndpoints().begin();
  const std::string peerCommand = "peer " + a_.toString() + " " + target.address().to_string() +
                                  ":" + std::to_string(target.port());
  auto table = arbiter->getPeerTable();

  // The real node connects from 127.0.0.1, where the system puts an unbound
  // socket's loopback connections, and counts against the bounds.
  testing::NodeSetup setup = testing::makeNodeDir("127.0.0.5");
  auto node = testing::startNode(setup);
  const Guid real = Guid::fromString(setup.guid);
  ASSERT_EQ(node->command("join " + std::to_string(kSession) + " log"), "ok");
  ASSERT_EQ(node->command(peerCommand), "ok");
  ASSERT_TRUE(waitUntil([&] { return arbiter->isPeerConnected(real); }, kServiceDeadline));

  AnsweringFakeNodes flood;
  std::size_t added = 0;
  auto fakeFrom = [&](int address) {
    EXPECT_TRUE(flood.add(("127.0.3." + std::to_string(address)).c_str(), target));
    return added++;
  };
  int refused = 0;
  for (int i = 0; i < kTotalBound - 1; ++i) {
    ASSERT_TRUE(letIn(*arbiter, flood, fakeFrom(1 + i / kPerAddressBound)));
  }
  // Each of them answers the arbiter's pings, as a node that is there does.
  ASSERT_TRUE(waitUntil([&] { return flood.answering() == kTotalBound - 1; }, kServiceDeadline))
      << flood.answering() << " answering";
  EXPECT_FALSE(letIn(*arbiter, flood, fakeFrom(20)));
  ++refused;

  node->kill();
  ASSERT_TRUE(waitUntil(
      [&] {
        auto peer = table->find(real);
        return !peer || peer->isIdle();
      },
      kServiceDeadline));
  ASSERT_TRUE(table->find(real));
  for (int address = 21; address < 24; ++address) {
    SCOPED_TRACE("a fake from 127.0.3." + std::to_string(address));
    EXPECT_FALSE(letIn(*arbiter, flood, fakeFrom(address)));
    ++refused;
    EXPECT_TRUE(table->find(real));
  }
  arbiter->checkInvariants();

  // Back on its instance folder, with its identifier, the node reconnects.
  node = testing::startNode(setup);
  ASSERT_EQ(setup.guid, real.toString());
  ASSERT_EQ(node->command("join " + std::to_string(kSession) + " log"), "ok");
  node->command(peerCommand);
  ASSERT_TRUE(waitUntil(
      [&] {
        return arbiter->isPeerConnected(real) || logged("Refusing connection from " + setup.guid);
      },
      kServiceDeadline));
  EXPECT_TRUE(arbiter->isPeerConnected(real));
  EXPECT_FALSE(logged("Refusing connection from " + setup.guid));
  EXPECT_FALSE(logged("Forgetting peer " + setup.guid));
  if (arbiter->isPeerConnected(real)) {
    ASSERT_TRUE(testing::sendWhenReady(
        *node, "send " + std::to_string(kSession) + " " + a_.toString() + " 0102 5"));
    EXPECT_TRUE(waitUntil([&] { return inbox->has(real, "\x01\x02", 5); }, kServiceDeadline));
  }
  EXPECT_EQ(flood.refused(), refused);
  EXPECT_EQ(table->size(), static_cast<std::size_t>(kTotalBound));
  arbiter->checkInvariants();
  EXPECT_EQ(node->quit(), 0);
  session.reset();
  flood.stop();
  arbiter->stop();
}

TEST_F(MessageServiceTest, SendPrioritiesOutsideOneToThreeEndTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  for (int priority : {4, -1}) {
    EXPECT_DEATH(
        {
          auto service = makeService(a_, "127.0.0.1");
          service->start();
          auto session =
              service->joinSession(kSession, boost::make_shared<Inbox>(), SessionOptions());
          SendOptions options;
          options.priority = static_cast<ChannelPriority>(priority);
          boost::system::error_code error;
          session->send(message("x"), b_, 0, options, error);
        },
        "Priority out of range");
  }
}

TEST(PeerStatisticsRegistryTest, ExpiredEntriesAreSweptOutAsTheMapGrows) {
  TestInstance::get();
  PeerStatisticsRegistry registry(Guid::filled(1));
  auto kept = registry.getOrCreate(Guid::filled(2));
  for (int i = 0; i < 300; ++i) registry.getOrCreate(Guid::generate());
  EXPECT_LE(registry.size(), 64u);
  EXPECT_EQ(registry.getOrCreate(Guid::filled(2)), kept);
}

TEST(PeerStatisticsRegistryTest, SharesTheLiveStatisticsAndRefillsExpiredOnes) {
  TestInstance::get();
  PeerStatisticsRegistry registry(Guid::filled(1));
  auto first = registry.getOrCreate(Guid::filled(2));
  EXPECT_EQ(registry.getOrCreate(Guid::filled(2)), first);
  EXPECT_NE(registry.getOrCreate(Guid::filled(3)), first);
  // Once nobody holds it, a fresh set is made (its counters can be registered
  // again, which they could not while the first lived).
  first.reset();
  EXPECT_TRUE(registry.getOrCreate(Guid::filled(2)));
}

}  // namespace
}  // namespace net::messaging
