// Paxos over the real message service, one testnode process per node on
// 127.0.0.0/8: bare dispatchers exchanging envelopes (and a plain session 15
// showing the bytes and flags as they travel), and Replicators with the
// sequencing test replica running one state machine on three nodes while an
// outsider sends it what it should ignore.
#include "raru/paxos/host/messageservicesessionprovider.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/messaging/testing/testnodeprocess.h"
#include "testsupport/temp_dir.h"

namespace raru {
namespace paxos {
namespace {

using net::messaging::testing::endpointText;
using net::messaging::testing::kNodeDeadline;
using net::messaging::testing::makeNodeDir;
using net::messaging::testing::NodeProcess;
using net::messaging::testing::NodeSetup;
using net::messaging::testing::sendWhenReady;
using net::messaging::testing::startNode;
using testsupport::waitUntil;

bool receives(NodeProcess& node, const std::string& line) {
  return waitUntil([&] { return node.received(line); }, kNodeDeadline);
}

TEST(MessageServiceSessionProviderTest, DispatchersExchangeEnvelopesOverTheMessageService) {
  NodeSetup setups[3] = {makeNodeDir("127.0.0.1"), makeNodeDir("127.0.0.2"),
                         makeNodeDir("127.0.0.3")};
  const std::vector<std::string> prefixes = {"recv ", "paxos recv "};
  auto a = startNode(setups[0], prefixes);
  auto b = startNode(setups[1], prefixes);
  auto raw = startNode(setups[2], prefixes);
  const std::string& ga = setups[0].guid;
  const std::string& gb = setups[1].guid;
  const std::string& graw = setups[2].guid;

  EXPECT_EQ(a->command("paxos send " + gb + " 9 sm 00"), "error paxos is not started");
  ASSERT_EQ(a->command("paxos start"), "ok");
  ASSERT_EQ(b->command("paxos start"), "ok");
  EXPECT_EQ(a->command("paxos start"), "error paxos is started already");
  EXPECT_EQ(a->command("paxos send " + gb + " 9"),
            "error usage: paxos start | paxos send GUID TYPE SMID [HEXBODY]");
  EXPECT_EQ(a->command("paxos send not-a-guid 9 sm 00"), "error invalid uuid string");
  // Session 15 belongs to the dispatcher now.
  EXPECT_NE(a->command("join 15 log"), "ok");
  ASSERT_EQ(raw->command("join 15 log"), "ok");
  ASSERT_EQ(b->command("peer " + ga + " " + endpointText(setups[0])), "ok");
  ASSERT_EQ(raw->command("peer " + ga + " " + endpointText(setups[0])), "ok");
  ASSERT_EQ(raw->command("peer " + gb + " " + endpointText(setups[1])), "ok");

  // Dispatcher to dispatcher, both ways: sender, type, id and body intact,
  // whatever the type's value (one outside the known types as well) and an
  // empty body.
  struct Case {
    NodeProcess* from;
    const std::string* to;
    NodeProcess* at;
    const std::string* sender;
    std::string type;
    std::string id;
    std::string body;
  };
  const Case cases[] = {
      {a.get(), &gb, b.get(), &ga, "9", "vault-7", "0001feff"},
      {b.get(), &ga, a.get(), &gb, "14", "sm", "deadbeef"},
      {a.get(), &gb, b.get(), &ga, "0", "x", ""},
      {b.get(), &ga, a.get(), &gb, "4242", "another-id", "00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.id);
    ASSERT_TRUE(
        sendWhenReady(*c.from, "paxos send " + *c.to + " " + c.type + " " + c.id + " " + c.body));
    const std::string line = "paxos recv " + *c.sender + " " + c.type + " " + c.id + " " + c.body;
    EXPECT_TRUE(receives(*c.at, line)) << line;
  }

  // On the wire: the type is the session's message flags, the payload the
  // id as a Thrift binary string (4-byte big-endian length) and the body.
  ASSERT_TRUE(sendWhenReady(*a, "paxos send " + graw + " 13 sm1 beef"));
  EXPECT_TRUE(receives(*raw, "recv 15 " + ga + " 13 00000003736d31beef"));
  // And the other way: a plain session message reaches the dispatcher's
  // handler with its flags as the type.
  ASSERT_TRUE(sendWhenReady(*raw, "send 15 " + gb + " 00000003696463afe0 7"));
  EXPECT_TRUE(receives(*b, "paxos recv " + graw + " 7 idc afe0"));
  // A payload without a readable id is dropped; the next one still arrives.
  ASSERT_TRUE(sendWhenReady(*raw, "send 15 " + gb + " 000000ff00 7"));
  ASSERT_TRUE(sendWhenReady(*raw, "send 15 " + gb + " 0000000161 8"));
  EXPECT_TRUE(receives(*b, "paxos recv " + graw + " 8 a "));
  std::multiset<std::string> fromRaw;
  for (const std::string& line : b->receivedLines()) {
    if (line.rfind("paxos recv " + graw, 0) == 0) fromRaw.insert(line);
  }
  EXPECT_EQ(fromRaw, (std::multiset<std::string>{"paxos recv " + graw + " 7 idc afe0",
                                                 "paxos recv " + graw + " 8 a "}));

  EXPECT_EQ(raw->quit(), 0);
  EXPECT_EQ(b->quit(), 0);
  EXPECT_EQ(a->quit(), 0);
}

// Joins session 40 on every node and sends between every ordered pair until
// the session accepts: afterwards the channels between them are up.
void connectAll(const std::vector<NodeProcess*>& nodes, const std::vector<NodeSetup*>& setups) {
  for (NodeProcess* node : nodes) ASSERT_EQ(node->command("join 40 log"), "ok");
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      ASSERT_EQ(nodes[i]->command("peer " + setups[j]->guid + " " + endpointText(*setups[j])),
                "ok");
    }
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      if (i != j) {
        ASSERT_TRUE(sendWhenReady(*nodes[i], "send 40 " + setups[j]->guid + " 00"));
      }
    }
  }
}

// Whether some received line starts with `prefix`.
bool receivesPrefix(NodeProcess& node, const std::string& prefix) {
  return waitUntil(
      [&] {
        for (const std::string& line : node.receivedLines()) {
          if (line.rfind(prefix, 0) == 0) return true;
        }
        return false;
      },
      kNodeDeadline);
}

TEST(MessageServiceSessionProviderTest, ReplicatorsRunOneStateMachineOnThreeNodes) {
  NodeSetup setups[4] = {makeNodeDir("127.0.0.1"), makeNodeDir("127.0.0.2"),
                         makeNodeDir("127.0.0.3"), makeNodeDir("127.0.0.4")};
  const std::vector<std::string> prefixes = {"recv ", "paxos recv ", "rsm result "};
  auto a = startNode(setups[0], prefixes);
  auto b = startNode(setups[1], prefixes);
  auto c = startNode(setups[2], prefixes);
  auto outsider = startNode(setups[3], prefixes);
  const std::string& ga = setups[0].guid;
  const std::string& gb = setups[1].guid;
  const std::string& gc = setups[2].guid;
  NodeProcess* members[] = {a.get(), b.get(), c.get()};
  connectAll({a.get(), b.get(), c.get(), outsider.get()},
             {&setups[0], &setups[1], &setups[2], &setups[3]});
  if (::testing::Test::HasFatalFailure()) return;

  EXPECT_EQ(a->command("rsm ids"), "error rsm is not started");
  for (NodeProcess* node : members) ASSERT_EQ(node->command("rsm start"), "ok");
  ASSERT_EQ(outsider->command("paxos start"), "ok");
  // Session 15 is the Replicator's.
  EXPECT_NE(a->command("paxos start"), "ok");

  ASSERT_EQ(a->command("rsm create v " + ga + "," + gb + "," + gc), "ok");
  for (NodeProcess* node : members) {
    EXPECT_TRUE(waitUntil([&] { return node->command("rsm ids") == "ids v"; }, kNodeDeadline));
  }

  // Commands from two members, each answered to its own callback, reach
  // every application in one order.
  const auto executeRound = [&](const std::string& round) {
    for (NodeProcess* node : {a.get(), b.get()}) {
      const std::string command = (node == a.get() ? "a" : "b") + round;
      ASSERT_EQ(node->command("rsm execute v " + command), "ok");
    }
    for (NodeProcess* node : {a.get(), b.get()}) {
      const std::string command = (node == a.get() ? "a" : "b") + round;
      EXPECT_TRUE(receives(*node, "rsm result v 0 done:" + command)) << command;
    }
  };
  executeRound("1");
  executeRound("2");
  const auto logsAgree = [&](std::size_t entries) {
    return waitUntil(
        [&] {
          const std::string log = a->command("rsm log v");
          return std::count(log.begin(), log.end(), ':') == static_cast<long>(2 * entries) &&
                 b->command("rsm log v") == log && c->command("rsm log v") == log;
        },
        kNodeDeadline);
  };
  EXPECT_TRUE(logsAgree(4));
  const std::string logBefore = a->command("rsm log v");
  EXPECT_EQ(logBefore.rfind("log v 1:done:", 0), 0u) << logBefore;

  // A node outside the view sends destroyed, defunct and read messages for
  // the live id, and a message for an id nobody has; each member answers the
  // last one (a msg_join_request), so the others were handled before it.
  const std::string hostile[] = {"17 v 00000001" + std::string("76"), "5 v 0000000000000001",
                                 "11 v 0000000000000001", "17 w 0000000177"};
  for (int i = 0; i < 3; ++i) {
    const std::string& to = setups[i].guid;
    for (const std::string& message : hostile) {
      ASSERT_EQ(outsider->command("paxos send " + to + " " + message), "ok");
    }
    ASSERT_EQ(outsider->command("paxos send " + to + " 7 w 0000000000000001"), "ok");
    EXPECT_TRUE(receives(*outsider, "paxos recv " + to + " 3 w 0000000000000001"));
  }
  for (NodeProcess* node : members) {
    EXPECT_EQ(node->command("rsm ids"), "ids v");
    EXPECT_EQ(node->command("rsm log v"), logBefore);
  }
  executeRound("3");
  EXPECT_TRUE(logsAgree(6));

  // Destroy erases it everywhere; later messages for it are answered
  // msg_state_machine_destroyed, and it cannot be made again.
  ASSERT_EQ(a->command("rsm destroy v"), "ok");
  for (NodeProcess* node : members) {
    EXPECT_TRUE(waitUntil([&] { return node->command("rsm ids") == "ids"; }, kNodeDeadline));
  }
  EXPECT_EQ(b->command("rsm execute v late"), "error no state machine v");
  for (int i = 0; i < 3; ++i) {
    const std::string& to = setups[i].guid;
    ASSERT_EQ(outsider->command("paxos send " + to + " 13 v 00"), "ok");
    EXPECT_TRUE(receivesPrefix(*outsider, "paxos recv " + to + " 17 v "));
  }
  EXPECT_EQ(a->command("rsm create v " + ga + "," + gb + "," + gc),
            "error RSM v exists or previously existed");
  EXPECT_EQ(c->command("rsm ids"), "ids");

  EXPECT_EQ(outsider->quit(), 0);
  EXPECT_EQ(c->quit(), 0);
  EXPECT_EQ(b->quit(), 0);
  EXPECT_EQ(a->quit(), 0);
}

}  // namespace
}  // namespace paxos
}  // namespace raru
