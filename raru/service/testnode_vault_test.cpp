// The `vault` commands of testnode: on one node, a core vault service over
// the sequencing test replica (which performs commands on a single node
// through the message service's local delivery) and a real "raru.db"; on
// three nodes, the production roles over real "paxos.db" and "raru.db" files
// through a member's crash and restart.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/messaging/testing/testnodeprocess.h"
#include "raru/testing/testnodecluster.h"
#include "testsupport/temp_dir.h"
#include "tools/testnode/testnode_hex.h"

namespace raru {
namespace {

using raru::testing::readVault;
using raru::testing::StoredVault;

using net::messaging::testing::endpointText;
using net::messaging::testing::kNodeDeadline;
using net::messaging::testing::makeNodeDir;
using net::messaging::testing::NodeProcess;
using net::messaging::testing::NodeSetup;
using net::messaging::testing::sendWhenReady;
using net::messaging::testing::startNode;
using testnode::hexOf;
using testsupport::waitUntil;

TEST(TestnodeVaultTest, CommandsOnOneNode) {
  auto setup = makeNodeDir("127.0.0.1");
  auto node = startNode(setup);
  EXPECT_EQ(node->command("vault create v"), "error vault is not started");
  ASSERT_EQ(node->command("vault start"), "ok");
  EXPECT_EQ(node->command("vault start"), "error vault is started already");
  ASSERT_EQ(node->command("vault create v"), "ok");
  EXPECT_EQ(node->command("vault create v"), "error system 17 File exists");
  EXPECT_EQ(node->command("vault put v a " + hexOf("one")), "ok");
  EXPECT_EQ(node->command("vault put v b " + hexOf("two")), "ok");
  // A matching compare-and-execute, and one failing at comparator 1.
  EXPECT_EQ(node->command("vault cae v STRING_EQ:a:" + hexOf("one") +
                          ",EXISTS:b GET:a,SET:c:" + hexOf("x")),
            "cae -1 1 a=" + hexOf("one"));
  EXPECT_EQ(node->command("vault cae v EXISTS:a,NOT_EXISTS:b -"), "cae 1 0");
  EXPECT_EQ(node->command("vault put v n " + hexOf("5")), "ok");
  EXPECT_EQ(node->command("vault cae v NUMERIC_EQ:n:5 ADD:n:-3"), "cae -1 0");
  EXPECT_EQ(node->command("vault dump v"), "records 4 a=" + hexOf("one") + " b=" + hexOf("two") +
                                               " c=" + hexOf("x") + " n=" + hexOf("2"));
  EXPECT_EQ(node->command("vault get v a c missing"),
            "values 2 a=" + hexOf("one") + " c=" + hexOf("x"));
  EXPECT_EQ(node->command("vault put absent k 00"), "error Raru 2 No such vault");
  EXPECT_EQ(node->command("vault get absent k"), "error Raru 2 No such vault");
  EXPECT_EQ(node->command("vault create " + setup.guid + " " + setup.guid + ":0"),
            "error system 22 Invalid argument");
  EXPECT_EQ(node->command("vault destroy v"), "ok");
  // The destruction is decided after the call returns.
  EXPECT_TRUE(testsupport::waitUntil([&] { return node->command("vault dump v") == "records 0"; },
                                     kNodeDeadline));
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return node->command("vault create v") == "error RSM v exists or previously existed"; },
      kNodeDeadline));
  EXPECT_EQ(node->command("vault stop"), "ok");
  EXPECT_EQ(node->command("vault dump v"), "error vault is not started");
}

// Three nodes on 127.0.0.1-3, linked to each other, each running the core
// vault service on the production roles, and vault "v" over all three (weight
// 1 each) made by node 0. start() reports a failure as a fatal one, which
// the caller checks with HasFatalFailure().
struct ThreeNodeVault : raru::testing::TestnodeCluster {
  ThreeNodeVault() : TestnodeCluster(3) {}
  void start(const std::vector<std::string>& prefixes = {"recv "}) {
    bringUpAll("vault start paxos", prefixes);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(nodes[0]->command("vault create v " + view()), "ok");
  }
  std::string view() const { return weightOneView(); }
};

// A vault over three nodes on the production roles: A puts 1,000 keys in
// turn while B is killed after the 300th acknowledged put and restarted on
// its directory after the 600th. Nothing acknowledged may be lost, the three
// stores must end up identical, and a destruction must reach all of them.
TEST(TestnodeVaultTest, ThreeNodesKeepEveryAcknowledgedPutThroughAMembersRestart) {
  ThreeNodeVault cluster;
  cluster.start();
  if (::testing::Test::HasFatalFailure()) return;
  auto& setups = cluster.setups;
  auto& nodes = cluster.nodes;
  NodeProcess* const a = nodes[0].get();
  const auto all = [&] { return cluster.all(); };
  const std::string view = cluster.view();

  constexpr int kPuts = 1000;
  const auto key = [](int i) {
    std::string digits = std::to_string(i);
    return "k" + std::string(4 - digits.size(), '0') + digits;
  };
  const auto value = [](int i) { return hexOf("value " + std::to_string(i)); };
  for (int i = 0; i < kPuts; ++i) {
    ASSERT_EQ(a->command("vault put v " + key(i) + " " + value(i)), "ok") << key(i);
    if (i + 1 == 300) nodes[1]->kill();
    if (i + 1 == 600) {
      cluster.bringUp({1}, "vault start paxos");
      if (::testing::Test::HasFatalFailure()) return;
      // Its stored configuration makes it serve at once, before a peer's
      // message could have made it join again.
      EXPECT_EQ(nodes[1]->command("vault get v " + key(0)), "values 1 " + key(0) + "=" + value(0));
    }
  }

  // Every acknowledged value, read through a quorum from each node (in
  // batches: testnode takes at most 1,000 words a command).
  constexpr int kBatch = 250;
  for (int from = 0; from < kPuts; from += kBatch) {
    std::string get = "vault get v";
    std::string expected = "values " + std::to_string(kBatch);
    for (int i = from; i < from + kBatch; ++i) {
      get += " " + key(i);
      expected += " " + key(i) + "=" + value(i);
    }
    for (NodeProcess* node : all()) EXPECT_EQ(node->command(get), expected) << from;
  }
  EXPECT_EQ(a->command("vault cae v STRING_EQ:k0007:" + value(7) + " SET:extra:" + hexOf("x")),
            "cae -1 0");
  EXPECT_EQ(a->command("vault cae v EXISTS:k0001,STRING_EQ:k0002:" + value(3) + " SET:k0002:00"),
            "cae 1 0");

  // Once every node has executed the same slot, their stores agree.
  const auto stored = [&](int i) { return readVault(setups[i].dir / "raru" / "raru.db", "v"); };
  StoredVault first;
  EXPECT_TRUE(waitUntil(
      [&] {
        first = stored(0);
        return first.slot > kPuts && stored(1) == first && stored(2) == first;
      },
      kNodeDeadline))
      << "slots " << stored(0).slot << " " << stored(1).slot << " " << stored(2).slot;
  for (int i = 0; i < kPuts; ++i) {
    const auto found = first.records.find(key(i));
    ASSERT_NE(found, first.records.end()) << key(i);
    EXPECT_EQ(hexOf(found->second), value(i)) << key(i);
  }
  EXPECT_EQ(first.records.count("extra"), 1u);

  // A destruction leaves no records anywhere, and the id stays used.
  ASSERT_EQ(a->command("vault destroy v"), "ok");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(waitUntil([&] { return stored(i).records.empty(); }, kNodeDeadline)) << i;
    EXPECT_TRUE(
        waitUntil([&] { return nodes[i]->command("vault dump v") == "records 0"; }, kNodeDeadline))
        << i;
  }
  EXPECT_TRUE(waitUntil(
      [&] {
        return a->command("vault create v " + view) == "error RSM v exists or previously existed";
      },
      kNodeDeadline));
  for (NodeProcess* node : all()) EXPECT_EQ(node->command("vault stop"), "ok");
  for (NodeProcess* node : all()) EXPECT_EQ(node->quit(), 0);
}

// Whether the node whose log is at `log` last saw itself become the active
// leader of the vault with id `id` (its latest leadership line for it says
// so, not that another node leads).
bool leadsVault(const std::filesystem::path& log, const std::string& id) {
  std::ifstream in(log);
  const std::string machine = "state_machine_id = " + id + "; ";
  bool leads = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find(machine) == std::string::npos) continue;
    if (line.find("Becoming active leader of configuration") != std::string::npos) leads = true;
    if (line.find("New leader of configuration") != std::string::npos) leads = false;
  }
  return leads;
}

// The leading node of a three-node vault is killed with SIGKILL while 64
// callers on it put keys of their own. The other two keep the vault
// writable, and once it restarts, every put it acknowledged before it died,
// and every put acknowledged meanwhile, is read back from every node.
TEST(TestnodeVaultTest, EveryAcknowledgedPutOfABurstOutlivesTheLeadersKill) {
  const std::vector<std::string> prefixes = {"recv ", "burst "};
  ThreeNodeVault cluster;
  cluster.start(prefixes);
  if (::testing::Test::HasFatalFailure()) return;
  auto& setups = cluster.setups;
  auto& nodes = cluster.nodes;
  const auto all = [&] { return cluster.all(); };
  // A decided put settles who leads.
  ASSERT_EQ(nodes[0]->command("vault put v settled " + hexOf("settled")), "ok");
  int leader = -1;
  ASSERT_TRUE(waitUntil(
      [&] {
        leader = -1;
        int leading = 0;
        for (int i = 0; i < 3; ++i) {
          if (leadsVault(setups[i].dir / "node.log", "v")) {
            leader = i;
            ++leading;
          }
        }
        return leading == 1;
      },
      kNodeDeadline));
  const int follower = (leader + 1) % 3;

  // Adds the keys whose puts `node`'s bursts acknowledged so far (each
  // put's value is its key's text); returns how many that node has.
  std::set<std::string> acknowledged;
  const auto collect = [&](NodeProcess& node) {
    int count = 0;
    for (const std::string& line : node.receivedLines()) {
      const std::string acked = "burst acked ";
      if (line.rfind(acked, 0) != 0) continue;
      acknowledged.insert(line.substr(acked.size()));
      ++count;
    }
    return count;
  };

  // 64 callers of 20 puts each on the leader; it dies with some 128 puts
  // acknowledged and most of its callers' next ones in flight.
  ASSERT_EQ(nodes[leader]->command("vault burst v 64 20 a"), "ok");
  ASSERT_TRUE(waitUntil([&] { return collect(*nodes[leader]) >= 128; }, kNodeDeadline));
  nodes[leader]->kill();
  // The end of its output: every line it wrote before it died is in.
  EXPECT_EQ(nodes[leader]->nextAnswer(), "");
  const int ackedBeforeKill = collect(*nodes[leader]);
  EXPECT_GE(ackedBeforeKill, 128);
  EXPECT_LT(ackedBeforeKill, 64 * 20);

  // The other two elect a leader and take puts meanwhile.
  ASSERT_EQ(nodes[follower]->command("vault burst v 64 5 b"), "ok");
  const auto doneLine = [](NodeProcess& node, const std::string& prefix) {
    for (const std::string& line : node.receivedLines()) {
      if (line.rfind("burst done " + prefix + " ", 0) == 0) return line;
    }
    return std::string();
  };
  ASSERT_TRUE(waitUntil([&] { return !doneLine(*nodes[follower], "b").empty(); },
                        std::chrono::seconds(120)));
  const int ackedMeanwhile = collect(*nodes[follower]);
  EXPECT_GT(ackedMeanwhile, 0) << doneLine(*nodes[follower], "b");
  ASSERT_EQ(nodes[follower]->command("vault put v meanwhile " + hexOf("meanwhile")), "ok");

  cluster.bringUp({static_cast<std::size_t>(leader)}, "vault start paxos", {}, prefixes);
  if (::testing::Test::HasFatalFailure()) return;
  // It serves reads once it learned again from the others where the vault
  // stands.
  const std::string meanwhile = "values 1 meanwhile=" + hexOf("meanwhile");
  EXPECT_TRUE(waitUntil(
      [&] { return nodes[leader]->command("vault get v meanwhile") == meanwhile; }, kNodeDeadline));

  // Every acknowledged put, read through a quorum from each node, the
  // restarted one included (in batches: testnode takes at most 1,000 words
  // a command).
  const std::vector<std::string> keys(acknowledged.begin(), acknowledged.end());
  constexpr std::size_t kBatch = 250;
  for (std::size_t from = 0; from < keys.size(); from += kBatch) {
    const std::size_t to = std::min(keys.size(), from + kBatch);
    std::string get = "vault get v";
    std::string expected = "values " + std::to_string(to - from);
    for (std::size_t i = from; i < to; ++i) {
      get += " " + keys[i];
      expected += " " + keys[i] + "=" + hexOf(keys[i]);
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(nodes[i]->command(get), expected) << from << " node " << i;
    }
  }

  // Once the restarted node caught up, the three stores agree and hold
  // every acknowledged put.
  const auto stored = [&](int i) { return readVault(setups[i].dir / "raru" / "raru.db", "v"); };
  StoredVault first;
  EXPECT_TRUE(waitUntil(
      [&] {
        first = stored(0);
        return first.records.count("meanwhile") == 1 && stored(1) == first && stored(2) == first;
      },
      kNodeDeadline))
      << "slots " << stored(0).slot << " " << stored(1).slot << " " << stored(2).slot;
  for (const std::string& key : keys) {
    const auto found = first.records.find(key);
    ASSERT_NE(found, first.records.end()) << key;
    EXPECT_EQ(found->second, key);
  }
  for (NodeProcess* node : all()) EXPECT_EQ(node->command("vault stop"), "ok");
  for (NodeProcess* node : all()) EXPECT_EQ(node->quit(), 0);
}

// With in-memory consensus storage the vault still spans the three nodes
// (every node answers a quorum read with what A put), and no consensus
// database file is written beside the vault store.
TEST(TestnodeVaultTest, InMemoryConsensusStorageReplicatesWithoutAConsensusFile) {
  raru::testing::TestnodeCluster cluster(3);
  cluster.bringUpAll("vault start paxos memory");
  if (::testing::Test::HasFatalFailure()) return;
  const std::vector<NodeProcess*> all = cluster.all();
  const auto& setups = cluster.setups;
  ASSERT_EQ(all[0]->command("vault create v " + cluster.weightOneView()), "ok");
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(all[0]->command("vault put v k" + std::to_string(i) + " " + hexOf("x")), "ok") << i;
  }
  for (NodeProcess* node : all) {
    EXPECT_EQ(node->command("vault get v k0 k19"),
              "values 2 k0=" + hexOf("x") + " k19=" + hexOf("x"));
  }
  for (const NodeSetup& setup : setups) {
    EXPECT_TRUE(std::filesystem::exists(setup.dir / "raru" / "raru.db"));
    EXPECT_FALSE(std::filesystem::exists(setup.dir / "raru" / "paxos.db"));
  }
  for (NodeProcess* node : all) EXPECT_EQ(node->command("vault stop"), "ok");
  for (NodeProcess* node : all) EXPECT_EQ(node->quit(), 0);
}

}  // namespace
}  // namespace raru
