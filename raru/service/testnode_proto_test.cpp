// Five testnode processes with forwarding and broadcast stacks on one
// session: a unicast reaches a node this one has no connection to through a
// route over a third node, and a broadcast along a fixed two-level tree
// reaches every member exactly once, each from the root.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/messaging/testing/testnodeprocess.h"
#include "testsupport/temp_dir.h"

namespace {

using net::messaging::testing::endpointText;
using net::messaging::testing::kNodeDeadline;
using net::messaging::testing::makeNodeDir;
using net::messaging::testing::NodeProcess;
using net::messaging::testing::NodeSetup;
using net::messaging::testing::sendWhenReady;
using net::messaging::testing::startNode;
using testsupport::waitUntil;

constexpr int kMessages = 100;

std::string body(int kind, int i) {
  char text[16];
  std::snprintf(text, sizeof text, "%02x%04x", kind, i);
  return text;
}

// The lines of `node` that end in one of this kind's bodies.
int countOf(NodeProcess& node, const std::string& prefix, int kind) {
  const auto lines = node.receivedLines();
  int count = 0;
  for (const auto& line : lines) {
    if (line.rfind(prefix, 0) == 0 && line.size() == prefix.size() + 6 &&
        line.compare(prefix.size(), 2, body(kind, 0).substr(0, 2)) == 0) {
      ++count;
    }
  }
  return count;
}

TEST(ProtoNodesTest, ForwardedUnicastsAndTreeBroadcastsArriveOnceFromTheirSource) {
  std::vector<NodeSetup> setups;
  for (const char* address : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    setups.push_back(makeNodeDir(address));
  }
  std::vector<std::unique_ptr<NodeProcess>> nodes;
  for (auto& setup : setups) nodes.push_back(startNode(setup));
  enum { A, B, C, D, E };
  auto guid = [&](int n) { return setups[n].guid; };
  for (auto& node : nodes) ASSERT_EQ(node->command("join 40 log 24"), "ok");

  // Every pair is linked but A-D, which only know each other's address.
  for (int x = A; x <= E; ++x) {
    for (int y = x + 1; y <= E; ++y) {
      if (x == A && y == D) continue;
      ASSERT_EQ(nodes[x]->command("peer " + guid(y) + " " + endpointText(setups[y])), "ok");
    }
  }
  ASSERT_EQ(nodes[A]->command("addpeer " + guid(D) + " " + endpointText(setups[D])), "ok");
  ASSERT_EQ(nodes[D]->command("addpeer " + guid(A) + " " + endpointText(setups[A])), "ok");
  // Each link carries traffic both ways before the test proper.
  for (int x = A; x <= E; ++x) {
    for (int y = A; y <= E; ++y) {
      if (x == y || (x == A && y == D) || (x == D && y == A)) continue;
      ASSERT_TRUE(sendWhenReady(*nodes[x], "send 40 " + guid(y) + " ff"));
      ASSERT_TRUE(waitUntil([&] { return nodes[y]->received("recv 40 " + guid(x) + " 0 ff"); },
                            kNodeDeadline));
    }
  }

  ASSERT_EQ(nodes[A]->command("route " + guid(D) + " " + guid(B)), "ok");
  ASSERT_EQ(nodes[A]->command("tree " + guid(A) + "," + guid(B) + "," + guid(C) + "," + guid(D) +
                              "," + guid(E) + " 0,0,1,2"),
            "ok");
  // Without a route the direct path to D has no channel.
  EXPECT_EQ(nodes[A]->command("send 40 " + guid(D) + " 00 0 0").rfind("error ", 0), 0u);

  const std::string fromA = "recv 40 " + guid(A) + " 0 ";
  // In rounds, so that no session queue (128 messages) runs full.
  constexpr int kRound = 20;
  for (int round = 0; round < kMessages / kRound; ++round) {
    for (int i = round * kRound; i < (round + 1) * kRound; ++i) {
      ASSERT_EQ(nodes[A]->command("send 40 " + guid(D) + " " + body(1, i)), "ok");
      ASSERT_EQ(nodes[A]->command("bcast 40 " + body(2, i)), "ok");
    }
    const int expected = (round + 1) * kRound;
    ASSERT_TRUE(waitUntil([&] { return countOf(*nodes[D], fromA, 1) >= expected; }, kNodeDeadline));
    for (int n : {B, C, D, E}) {
      SCOPED_TRACE(n);
      ASSERT_TRUE(
          waitUntil([&] { return countOf(*nodes[n], fromA, 2) >= expected; }, kNodeDeadline));
    }
  }
  // A last broadcast behind the others: any copy the tree made twice has
  // arrived before it.
  ASSERT_EQ(nodes[A]->command("bcast 40 03ffff"), "ok");
  for (int n : {B, C, D, E}) {
    EXPECT_TRUE(waitUntil([&] { return nodes[n]->received(fromA + "03ffff"); }, kNodeDeadline));
  }
  for (int i = 0; i < kMessages; ++i) {
    const auto lines = nodes[D]->receivedLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), fromA + body(1, i)), 1) << i;
    for (int n : {B, C, D, E}) {
      const auto seen = nodes[n]->receivedLines();
      EXPECT_EQ(std::count(seen.begin(), seen.end(), fromA + body(2, i)), 1) << n << " " << i;
    }
  }
  EXPECT_EQ(countOf(*nodes[B], fromA, 1), 0);
  // A took only the three links' first messages.
  EXPECT_EQ(nodes[A]->command("count 40"), "count 3");

  for (auto& node : nodes) EXPECT_EQ(node->quit(), 0);
}

}  // namespace
