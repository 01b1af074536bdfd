// Nodes as testnode processes, each with its own instance directory and TLS
// material made at run time: three on 127.0.0.1 to 127.0.0.3 discover each
// other, exchange messages and recover from a killed node; one on 127.0.0.1
// takes a real node on 127.0.0.5 in while idle connections from 127.0.0.2 to
// 127.0.0.4 flood it.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "net/messaging/testing/testnodeprocess.h"
#include "net/messaging/transportheader.h"
#include "testsupport/temp_dir.h"

namespace net::messaging {
namespace {

using testing::endpointText;
using testing::makeNodeDir;
using testing::NodeSetup;
using testing::sendWhenReady;
using testing::startNode;
using testsupport::waitUntil;

constexpr auto kTestnodeDeadline = testing::kNodeDeadline;

TEST(TestNodeTest, ThreeNodesDiscoverExchangeAndRecoverFromAKilledNode) {
  NodeSetup setups[3] = {makeNodeDir("127.0.0.1"), makeNodeDir("127.0.0.2"),
                         makeNodeDir("127.0.0.3")};
  auto logger = startNode(setups[0]);
  auto echo2 = startNode(setups[1]);
  auto echo3 = startNode(setups[2]);
  const std::string& g1 = setups[0].guid;
  const std::string& g2 = setups[1].guid;
  const std::string& g3 = setups[2].guid;

  ASSERT_EQ(logger->command("join 40 log"), "ok");
  ASSERT_EQ(echo2->command("join 40 echo"), "ok");
  ASSERT_EQ(echo3->command("join 40 echo"), "ok");
  // Another node at the endpoint: an error (the two are connected now).
  const std::string stranger = "00000000-0000-0000-0000-0000000000ff";
  EXPECT_EQ(echo2->command("peer " + stranger + " " + endpointText(setups[0])),
            "error " + g1 + " answered at " + endpointText(setups[0]));
  ASSERT_EQ(echo2->command("peer " + g1 + " " + endpointText(setups[0])), "ok");
  ASSERT_EQ(echo3->command("peer " + g1 + " " + endpointText(setups[0])), "ok");
  ASSERT_EQ(echo3->command("peer " + g2 + " " + endpointText(setups[1])), "ok");
  // Known already: answered at once.
  EXPECT_EQ(echo3->command("peer " + g1 + " " + endpointText(setups[0])), "ok");
  EXPECT_EQ(logger->command("send 40 not-a-guid 00"), "error invalid uuid string");

  // The logger's messages come back from each echoing node with their flags.
  ASSERT_TRUE(sendWhenReady(*logger, "send 40 " + g2 + " 0102 5"));
  ASSERT_TRUE(sendWhenReady(*logger, "send 40 " + g3 + " 0a0b0c 7"));
  EXPECT_TRUE(
      waitUntil([&] { return logger->received("recv 40 " + g2 + " 5 0102"); }, kTestnodeDeadline));
  EXPECT_TRUE(waitUntil([&] { return logger->received("recv 40 " + g3 + " 7 0a0b0c"); },
                        kTestnodeDeadline));
  EXPECT_TRUE(waitUntil([&] { return logger->stateOf(g2) == "CONNECTED"; }, kTestnodeDeadline));

  echo3->kill();
  EXPECT_TRUE(waitUntil([&] { return logger->stateOf(g3) != "CONNECTED"; }, kTestnodeDeadline));
  EXPECT_TRUE(waitUntil([&] { return echo2->stateOf(g3) != "CONNECTED"; }, kTestnodeDeadline));
  EXPECT_TRUE(waitUntil([&] { return logger->stateOf(g2) == "CONNECTED"; }, kTestnodeDeadline));

  echo3 = startNode(setups[2]);
  ASSERT_EQ(echo3->command("join 40 echo"), "ok");
  ASSERT_EQ(echo3->command("peer " + g1 + " " + endpointText(setups[0])), "ok");
  ASSERT_EQ(echo3->command("peer " + g2 + " " + endpointText(setups[1])), "ok");
  EXPECT_TRUE(waitUntil([&] { return logger->stateOf(g3) == "CONNECTED"; }, kTestnodeDeadline));
  ASSERT_TRUE(sendWhenReady(*logger, "send 40 " + g3 + " ff 9"));
  EXPECT_TRUE(
      waitUntil([&] { return logger->received("recv 40 " + g3 + " 9 ff"); }, kTestnodeDeadline));
  ASSERT_TRUE(sendWhenReady(*echo3, "send 40 " + g1 + " beef 11"));
  EXPECT_TRUE(
      waitUntil([&] { return logger->received("recv 40 " + g3 + " 11 beef"); }, kTestnodeDeadline));

  EXPECT_EQ(echo3->quit(), 0);
  EXPECT_EQ(echo2->quit(), 0);
  EXPECT_EQ(logger->quit(), 0);
}

// The live heap bytes the node reports ("memory <bytes>"); -1 when it does
// not answer so.
std::int64_t heapBytes(testing::NodeProcess& node) {
  const std::string line = node.command("memory");
  if (line.rfind("memory ", 0) != 0) return -1;
  return std::stoll(line.substr(7));
}

// An attacker's idle connection from `source` to `target`: kind 0 sends
// nothing, kind 1 part of a frame header, kind 2 a whole header announcing a
// body that never comes. Null when the connection could not be made.
std::unique_ptr<boost::asio::ip::tcp::socket> idleConnection(
    boost::asio::io_context& io, const std::string& source,
    const boost::asio::ip::tcp::endpoint& target, int kind) {
  using boost::asio::ip::tcp;
  auto socket = std::make_unique<tcp::socket>(io);
  boost::system::error_code error;
  socket->open(tcp::v4(), error);
  if (!error) socket->bind(tcp::endpoint(boost::asio::ip::make_address(source), 0), error);
  if (!error) socket->connect(target, error);
  if (error) return nullptr;
  TransportHeader header(14 + 16 + 200, 0, kNegotiationFlags, 0);
  header.encode();
  const std::size_t sent = kind == 0 ? 0 : kind == 1 ? 5 : 14;
  // The node may have closed it already; what it does is the point.
  if (sent != 0) boost::asio::write(*socket, boost::asio::buffer(header.bytes(), sent), error);
  return socket;
}

TEST(TestNodeTest, AnIdleConnectionFloodLocksNoRealNodeOut) {
  constexpr int kIdleConnections = 1500;
  constexpr std::int64_t kHeapMargin = 2 * 1024 * 1024;
  // The flood's own descriptors.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 4096 && files.rlim_max > files.rlim_cur) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  ASSERT_GT(files.rlim_cur, static_cast<rlim_t>(kIdleConnections + 100));

  NodeSetup flooded = makeNodeDir("127.0.0.1");
  NodeSetup real = makeNodeDir("127.0.0.5");
  auto target = startNode(flooded);
  auto node = startNode(real);
  const std::string& g1 = flooded.guid;
  const std::string& g2 = real.guid;
  ASSERT_EQ(target->command("join 40 echo"), "ok");
  ASSERT_EQ(node->command("join 40 log"), "ok");
  const std::int64_t before = heapBytes(*target);
  ASSERT_GT(before, 0);

  boost::asio::io_context io;
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(flooded.address),
                                                flooded.port);
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> flood;
  for (int i = 0; i < kIdleConnections; ++i) {
    const std::string source = "127.0.0." + std::to_string(2 + i % 3);
    if (auto socket = idleConnection(io, source, endpoint, (i / 3) % 3)) {
      flood.push_back(std::move(socket));
    }
  }
  EXPECT_EQ(flood.size(), static_cast<std::size_t>(kIdleConnections));

  // While the flood is held, the real node gets in within one negotiation
  // time-out and the two exchange messages.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(node->command("peer " + g1 + " " + endpointText(flooded)), "ok");
  const auto gotIn = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_LT(gotIn, std::chrono::seconds(10));
  ASSERT_TRUE(sendWhenReady(*node, "send 40 " + g1 + " 0102 5"));
  EXPECT_TRUE(
      waitUntil([&] { return node->received("recv 40 " + g1 + " 5 0102"); }, kTestnodeDeadline));
  const std::int64_t during = heapBytes(*target);

  flood.clear();
  std::int64_t after = -1;
  EXPECT_TRUE(waitUntil(
      [&] {
        after = heapBytes(*target);
        return after >= 0 && after <= before + kHeapMargin;
      },
      kTestnodeDeadline));
  const auto listed = target->peers();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].rfind(g2 + " CONNECTED", 0), 0u) << listed[0];
  std::cout << "flood of " << kIdleConnections << " idle connections: the real node got in after "
            << gotIn.count() << " ms; heap of the flooded node " << before << " bytes before, "
            << during << " during, " << after << " after" << std::endl;
  ::testing::Test::RecordProperty("real_node_ms", static_cast<int>(gotIn.count()));

  EXPECT_EQ(node->quit(), 0);
  EXPECT_EQ(target->quit(), 0);
}

}  // namespace
}  // namespace net::messaging
