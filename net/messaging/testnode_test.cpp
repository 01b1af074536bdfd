// Three nodes, each a testnode process with its own instance directory and
// TLS material made at run time, on 127.0.0.1, 127.0.0.2 and 127.0.0.3: they
// discover each other and exchange messages on a session; one is killed and
// restarted on the same directory and is reached again.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "net/messaging/testing/testnodeprocess.h"
#include "testsupport/temp_dir.h"

namespace net::messaging {
namespace {

using testing::endpointText;
using testing::makeNodeDir;
using testing::NodeSetup;
using testing::sendWhenReady;
using testing::startNode;
using testsupport::waitUntil;

constexpr auto kDeadline = testing::kNodeDeadline;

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
  EXPECT_TRUE(waitUntil([&] { return logger->received("recv 40 " + g2 + " 5 0102"); }, kDeadline));
  EXPECT_TRUE(
      waitUntil([&] { return logger->received("recv 40 " + g3 + " 7 0a0b0c"); }, kDeadline));
  EXPECT_TRUE(waitUntil([&] { return logger->stateOf(g2) == "CONNECTED"; }, kDeadline));

  echo3->kill();
  EXPECT_TRUE(waitUntil([&] { return logger->stateOf(g3) != "CONNECTED"; }, kDeadline));
  EXPECT_TRUE(waitUntil([&] { return echo2->stateOf(g3) != "CONNECTED"; }, kDeadline));
  EXPECT_TRUE(waitUntil([&] { return logger->stateOf(g2) == "CONNECTED"; }, kDeadline));

  echo3 = startNode(setups[2]);
  ASSERT_EQ(echo3->command("join 40 echo"), "ok");
  ASSERT_EQ(echo3->command("peer " + g1 + " " + endpointText(setups[0])), "ok");
  ASSERT_EQ(echo3->command("peer " + g2 + " " + endpointText(setups[1])), "ok");
  EXPECT_TRUE(waitUntil([&] { return logger->stateOf(g3) == "CONNECTED"; }, kDeadline));
  ASSERT_TRUE(sendWhenReady(*logger, "send 40 " + g3 + " ff 9"));
  EXPECT_TRUE(waitUntil([&] { return logger->received("recv 40 " + g3 + " 9 ff"); }, kDeadline));
  ASSERT_TRUE(sendWhenReady(*echo3, "send 40 " + g1 + " beef 11"));
  EXPECT_TRUE(waitUntil([&] { return logger->received("recv 40 " + g3 + " 11 beef"); }, kDeadline));

  EXPECT_EQ(echo3->quit(), 0);
  EXPECT_EQ(echo2->quit(), 0);
  EXPECT_EQ(logger->quit(), 0);
}

}  // namespace
}  // namespace net::messaging
