/*
 * Checks the negotiator table and the shared socket maker against real Asio objects. The table
 * tests file fake negotiators under loopback endpoints, first one by one and then from four
 * threads, and compare the table's size and the references left. The socket test connects over
 * loopback and watches from the accepting end.
 */
#include "net/messaging/negotiatortable.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "net/messaging/tcpsocketdeleter.h"
#include "net/messaging/testing/fakenegotiator.h"

namespace net::messaging {
namespace {

using boost::asio::ip::tcp;

// The result callback is empty, so these negotiators can be filed and removed but have nobody to
// report to.
boost::shared_ptr<Negotiator> makeNegotiator(boost::asio::io_context& io) {
  return boost::make_shared<testing::FakeNegotiator>(io, kPriorityLow, kModeClear,
                                                     Negotiator::ResultCallback(), true);
}

TEST(NegotiatorTableTest, RemovesExactlyTheGivenNegotiator) {
  boost::asio::io_context io;
  NegotiatorTable table;
  const tcp::endpoint a(boost::asio::ip::make_address("127.0.0.1"), 4000);
  const tcp::endpoint b(boost::asio::ip::make_address("127.0.0.2"), 4000);
  auto first = makeNegotiator(io);
  auto second = makeNegotiator(io);
  auto third = makeNegotiator(io);
  table.add(a, first);
  table.add(a, second);  // several under one endpoint
  table.add(b, third);
  EXPECT_EQ(table.size(), 3u);
  table.remove(second);
  EXPECT_EQ(table.size(), 2u);
  table.remove(second);  // absent: nothing
  EXPECT_EQ(table.size(), 2u);
  table.remove(third);
  table.remove(first);
  EXPECT_EQ(table.size(), 0u);
  // The table held the only other references.
  EXPECT_EQ(first.use_count(), 1);
}

TEST(NegotiatorTableTest, ConcurrentAddsAndRemoves) {
  boost::asio::io_context io;
  NegotiatorTable table;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Threads 0 and 2 share port 5000, threads 1 and 3 port 5001, so equal keys are added and
      // removed concurrently and removal has to go by identity.
      const tcp::endpoint remote(boost::asio::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(5000 + t % 2));
      for (int i = 0; i < 500; ++i) {
        auto negotiator = makeNegotiator(io);
        table.add(remote, negotiator);
        table.size();
        table.remove(negotiator);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(table.size(), 0u);
}

// The last holder of a connected socket closes it: the other side sees the
// end of the connection. A socket that was never opened is only freed.
TEST(TcpSocketDeleterTest, LastReferenceClosesTheConnection) {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto socket = makeSharedTcpSocket(io);
  socket->connect(acceptor.local_endpoint());
  tcp::socket remote(io);
  acceptor.accept(remote);
  auto copy = socket;
  socket.reset();
  // One reference is left and nothing was sent, so there is nothing to read yet.
  EXPECT_EQ(remote.available(), 0u);
  copy.reset();
  char byte;
  boost::system::error_code error;
  // Blocks until the close arrives, so the test needs no sleep.
  remote.read_some(boost::asio::buffer(&byte, 1), error);
  EXPECT_EQ(error, boost::asio::error::eof);

  makeSharedTcpSocket(io).reset();
}

}  // namespace
}  // namespace net::messaging
