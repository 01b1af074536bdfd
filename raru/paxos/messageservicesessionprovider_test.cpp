// The Paxos dispatcher over the real message service: three testnode
// processes on 127.0.0.1-3, two running a dispatcher on session 15 and one
// on a plain session 15 that shows the bytes and flags as they travel.
#include "raru/paxos/messageservicesessionprovider.h"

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

}  // namespace
}  // namespace paxos
}  // namespace raru
