#include "net/messaging/keldapv0server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/testing/fakechannel.h"
#include "net/messaging/testing/fakenegotiator.h"
#include "testsupport/temp_dir.h"

namespace net::messaging {
namespace {

using boost::asio::ip::tcp;
using testing::FakeNegotiator;
using testing::FakeNegotiatorMaker;
using testsupport::waitUntil;

const tcp::endpoint kLoopbackAnyPort(boost::asio::ip::make_address("127.0.0.1"), 0);

// A server on 127.0.0.1 (port chosen by the system) with negotiator doubles,
// the server's log captured at trace level, and an I/O thread when asked for.
class KeldapV0ServerTest : public ::testing::Test {
 protected:
  KeldapV0ServerTest()
      : logger_((TestInstance::get(), getLogger("net.messaging.keldapv0server"))),
        capture_(log4cxx::Logger::getLogger("net.messaging.keldapv0server")),
        table_(boost::make_shared<NegotiatorTable>()),
        server_(makeServer(kLoopbackAnyPort)) {
    log4cxx::Logger::getLogger("net.messaging.keldapv0server")
        ->setLevel(log4cxx::Level::getTrace());
  }

  ~KeldapV0ServerTest() override {
    server_->stop();
    stopIoThread();
    // The doubles hold sockets and callbacks that refer to the server; the
    // service would abort what is left in the table.
    for (const auto& negotiator : negotiators_.started()) table_->remove(negotiator);
    negotiators_.clear();
  }

  boost::shared_ptr<KeldapV0Server> makeServer(const tcp::endpoint& endpoint) {
    return boost::make_shared<KeldapV0Server>(
        Guid::generate(), io_, endpoint, table_, nullptr,
        [this](const NegotiationResult& result) {
          ++accepted_;
          acceptedPriority_ = result.priority;
        },
        negotiators_.maker());
  }

  void startIoThread() {
    ioThread_ = std::thread([this] { io_.run(); });
  }
  void stopIoThread() {
    work_.reset();
    if (ioThread_.joinable()) ioThread_.join();
  }

  tcp::endpoint listening() const { return server_->localEndpoint(); }

  int logged(const std::string& text) const { return capture_.count(text); }

  // Waits until the I/O thread has run everything posted before this call.
  void drainIo() {
    // Owned by the posted job too: it may run after a failed wait has
    // returned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(io_, [done] { *done = true; });
    ASSERT_TRUE(waitUntil([&] { return done->load(); }));
  }

  boost::shared_ptr<KeldaLogger> logger_;
  CaptureGuard capture_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread ioThread_;
  boost::shared_ptr<NegotiatorTable> table_;
  FakeNegotiatorMaker negotiators_;
  std::atomic<int> accepted_{0};
  std::atomic<std::uint32_t> acceptedPriority_{0};
  boost::shared_ptr<KeldapV0Server> server_;
};

// True when the other side closes `socket` (end of file or reset) rather than
// keeping it open.
bool closedByPeer(tcp::socket& socket) {
  char byte;
  boost::system::error_code error;
  boost::asio::read(socket, boost::asio::buffer(&byte, 1), error);
  return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
}

TEST_F(KeldapV0ServerTest, HandsAcceptedSocketsToNegotiators) {
  server_->start();
  EXPECT_EQ(
      logged("Starting an keldapv0 server on 127.0.0.1:" + std::to_string(listening().port())), 1);
  startIoThread();

  tcp::socket client(io_);
  client.connect(listening());
  ASSERT_TRUE(waitUntil([&] { return negotiators_.started().size() == 1; }));
  boost::shared_ptr<FakeNegotiator> negotiator = negotiators_.started().front();
  EXPECT_EQ(negotiator->remote, client.local_endpoint());
  EXPECT_EQ(negotiator->priority, kPriorityLow);
  EXPECT_EQ(negotiator->mode, kModeClear);
  tcp::no_delay noDelay;
  negotiator->socket->get_option(noDelay);
  EXPECT_TRUE(noDelay.value());
  EXPECT_EQ(table_->size(), 1u);
  EXPECT_EQ(logged("Accepted connection from " + endpointToString(client.local_endpoint()) +
                   " on " + endpointToString(listening())),
            1);

  // The server goes on accepting.
  tcp::socket second(io_);
  second.connect(listening());
  ASSERT_TRUE(waitUntil([&] { return negotiators_.started().size() == 2; }));
  EXPECT_EQ(table_->size(), 2u);
}

// How a negotiation ends decides whether the service hears of it and whether
// a half-built channel is shut down.
TEST_F(KeldapV0ServerTest, NegotiationOutcomes) {
  struct Case {
    bool failed;
    bool withChannel;
    int accepted;
    int shutdowns;
    int warnings;
  };
  const Case cases[] = {
      {false, true, 1, 0, 0},
      {true, true, 0, 1, 1},
      {true, false, 0, 0, 1},
  };
  server_->start();
  startIoThread();
  int expectedAccepted = 0;
  int expectedWarnings = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "failed " << c.failed << " channel " << c.withChannel);
    negotiators_.clear();
    tcp::socket client(io_);
    client.connect(listening());
    ASSERT_TRUE(waitUntil([&] { return negotiators_.started().size() == 1; }));
    auto channel = boost::make_shared<testing::FakeChannel>(kPriorityNormal, kModeClear);
    NegotiationResult result;
    result.priority = 2;
    if (c.withChannel) result.channel = channel;
    negotiators_.started().front()->complete(
        c.failed ? makeErrorCode(no_compatible_protocol) : boost::system::error_code(), result);
    expectedAccepted += c.accepted;
    expectedWarnings += c.warnings;
    drainIo();
    EXPECT_EQ(table_->size(), 0u);
    EXPECT_EQ(accepted_, expectedAccepted);
    EXPECT_EQ(channel->shutdowns, c.shutdowns);
    EXPECT_EQ(logged("Negotiation failed: no compatible protocol"), expectedWarnings);
  }
  EXPECT_EQ(acceptedPriority_, 2u);
}

// However the hand-over fails, the accepted connection is closed, nothing is
// left in the table and the server goes on accepting.
TEST_F(KeldapV0ServerTest, FailedHandOverClosesTheConnection) {
  const FakeNegotiatorMaker::Failure failures[] = {
      FakeNegotiatorMaker::Failure::throwSystemError, FakeNegotiatorMaker::Failure::throwOther,
      FakeNegotiatorMaker::Failure::returnNull, FakeNegotiatorMaker::Failure::refuseStart};
  server_->start();
  startIoThread();
  for (FakeNegotiatorMaker::Failure failure : failures) {
    SCOPED_TRACE(static_cast<int>(failure));
    negotiators_.failure = failure;
    tcp::socket client(io_);
    client.connect(listening());
    EXPECT_TRUE(closedByPeer(client));
    EXPECT_EQ(table_->size(), 0u);
  }
  EXPECT_EQ(logged("Socket failed immediately after accept: negotiator"), 2);

  negotiators_.failure = FakeNegotiatorMaker::Failure::none;
  tcp::socket client(io_);
  client.connect(listening());
  EXPECT_TRUE(waitUntil([&] { return negotiators_.started().size() == 1; }));
}

TEST_F(KeldapV0ServerTest, PortInUseThrowsWhereAndWhyAndLeavesTheServerStartable) {
  tcp::acceptor holder(io_, kLoopbackAnyPort);  // listening, reuse-address set
  auto second = makeServer(holder.local_endpoint());
  try {
    second->start();
    FAIL() << "start succeeded on a port in use";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot listen on 127.0.0.1:" + std::to_string(holder.local_endpoint().port()) +
                  " (TCP): Address already in use");
    EXPECT_EQ(e.code(), boost::asio::error::address_in_use);
  }
  holder.close();
  // The failed start left nothing open that would make this one fail.
  EXPECT_NO_THROW(second->start());
  second->stop();
}

TEST_F(KeldapV0ServerTest, StopLogsOnceAndAcceptsNoMore) {
  server_->start();
  const tcp::endpoint endpoint = listening();
  startIoThread();
  server_->stop();
  ASSERT_TRUE(
      waitUntil([&] { return logged("KeldapV0Server (stopped) accept callback completed") == 1; }));
  drainIo();
  EXPECT_EQ(logged("KeldapV0Server (stopped) accept callback completed"), 1);
  EXPECT_EQ(logged("Stopping keldapv0 server"), 1);
  EXPECT_EQ(logged("Error accepting connection"), 0);
  tcp::socket client(io_);
  boost::system::error_code error;
  client.connect(endpoint, error);
  EXPECT_EQ(error, boost::asio::error::connection_refused);
  EXPECT_EQ(negotiators_.calls, 0);
}

// The accept aborted by a stop may complete only after the next start: it
// must neither count as an accept error nor arm a second accept.
TEST_F(KeldapV0ServerTest, RestartBeforeTheAbortedAcceptCompletes) {
  server_->start();
  server_->stop();
  server_->start();
  startIoThread();
  drainIo();
  EXPECT_EQ(logged("KeldapV0Server (stopped) accept callback completed"), 1);
  EXPECT_EQ(logged("Error accepting connection"), 0);
  tcp::socket client(io_);
  client.connect(listening());
  EXPECT_TRUE(waitUntil([&] { return negotiators_.started().size() == 1; }));
}

// The descriptor of this process's socket listening on `endpoint`; -1 when
// there is none.
int listeningDescriptor(const tcp::endpoint& endpoint) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    int listening = 0;
    socklen_t optionSize = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) continue;
    if (address.sin_family != AF_INET || ntohs(address.sin_port) != endpoint.port()) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optionSize) == 0 && listening)
      return fd;
  }
  return -1;
}

// Runs the I/O service on this thread until `condition` holds; false after a
// generous deadline.
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A listening socket shut down for reading fails every accept at once (as a
// lasting shortage of descriptors does) until it listens again: the server
// waits before it accepts again, and then takes the connection.
TEST_F(KeldapV0ServerTest, AcceptErrorsBackOff) {
  const std::string accepting = "Error accepting connection on endpoint 127.0.0.1:0 - ";
  // A delay long enough that no retry can come in between.
  server_->setAcceptRetryDelay(std::chrono::hours(1));
  server_->start();
  int fd = listeningDescriptor(listening());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
  ASSERT_TRUE(runUntil(io_, [&] { return logged(accepting) == 1; }));
  // No accept is armed while the server waits: were it armed, it would fail
  // at once and be ready to run here.
  EXPECT_EQ(io_.poll_one(), 0u);
  ASSERT_EQ(::listen(fd, SOMAXCONN), 0);
  EXPECT_EQ(io_.poll_one(), 0u);
  EXPECT_EQ(negotiators_.calls, 0);

  // A stop ends the wait.
  server_->stop();
  io_.restart();
  EXPECT_EQ(io_.poll(), 1u);

  // With the usual delay the server accepts again once the listener works.
  server_->setAcceptRetryDelay(KeldapV0Server::kAcceptRetryDelay);
  server_->start();
  fd = listeningDescriptor(listening());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
  ASSERT_TRUE(runUntil(io_, [&] { return logged(accepting) == 2; }));
  ASSERT_EQ(::listen(fd, SOMAXCONN), 0);
  tcp::socket client(io_);
  client.connect(listening());
  EXPECT_TRUE(runUntil(io_, [&] { return negotiators_.started().size() == 1; }));
}

}  // namespace
}  // namespace net::messaging
