// The `lw` commands of testnode: the vault service provider as production
// builds it, on one node and on three nodes whose stores hold lightweight
// vaults written by `vault` commands, through a member's crash and the
// restart of every member.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/messaging/testing/testnodeprocess.h"
#include "raru/testing/testnodecluster.h"
#include "raru/vault/view.h"
#include "testsupport/temp_dir.h"
#include "tools/testnode/testnode_hex.h"

namespace raru {
namespace {

using raru::testing::connect;

using net::messaging::testing::endpointText;
using net::messaging::testing::kNodeDeadline;
using net::messaging::testing::makeNodeDir;
using net::messaging::testing::NodeProcess;
using net::messaging::testing::NodeSetup;
using net::messaging::testing::sendWhenReady;
using net::messaging::testing::startNode;
using testnode::hexOf;
using testsupport::waitUntil;

// What answers the commands give on one node: who owns the core, the
// checks before any machine, the registry, and each operation's real answer.
TEST(TestnodeLwTest, CommandsOnOneNode) {
  auto setup = makeNodeDir("127.0.0.1");
  auto node = startNode(setup);
  EXPECT_EQ(node->command("lw create a"), "error lw is not started");
  // One core at a time on the node's session.
  ASSERT_EQ(node->command("vault start"), "ok");
  EXPECT_EQ(node->command("lw start memory"), "error vault is started");
  ASSERT_EQ(node->command("vault stop"), "ok");

  ASSERT_EQ(node->command("lw start memory"), "ok");
  EXPECT_EQ(node->command("lw start"), "error lw is started already");
  EXPECT_EQ(node->command("vault start"), "error lw is started");
  EXPECT_EQ(node->command("vault stop"), "error lw is started");
  // The vault commands reach the service's inner core.
  ASSERT_EQ(node->command("vault create legacy"), "ok");
  EXPECT_EQ(node->command("vault put legacy k " + hexOf("v")), "ok");
  EXPECT_EQ(node->command("vault dump legacy"), "records 1 k=" + hexOf("v"));

  struct Case {
    std::string command;
    std::string answer;
  };
  const std::string usage =
      "error usage: lw start [memory] | stop | create ID | put ID KEY HEX | get ID KEY... | cae "
      "ID CMPS ACTS | destroy ID | setview ID GUID:W,... [transitional] | setviewcond ID "
      "GUID:W,... MAXID | vaults | bases | legacy | control TEXT | trace on|off | counters";
  const Case cases[] = {
      {"lw create a", "ok"},
      {"lw create a", "error system 17 File exists"},
      {"lw create A", "error system 22 Invalid argument"},
      {"lw create _x", "error system 22 Invalid argument"},
      {"lw vaults", "vaults 1 a=" + nullBaseVaultId + ":0:"},
      // A type outside the lists reaches the checks as a number.
      {"lw cae a 15:k -", "error system 22 Invalid argument"},
      {"lw cae a - 4:k", "error system 22 Invalid argument"},
      {"vault cae legacy -1:k -", "error system 22 Invalid argument"},
      {"vault cae legacy 12:k 1:k", "cae -1 1 k=" + hexOf("v")},
      {"lw cae a BOGUS:k -", "error unknown type BOGUS"},
      {"lw get a bad!key", "error system 22 Invalid argument"},
      {"lw destroy bad!id", "error system 22 Invalid argument"},
      {"lw trace on", "ok"},
      {"lw trace off", "ok"},
      {"lw trace maybe", usage},
      // Set-views of this node alone: into the base vault of that view
      // (view id 0), then conditionally into another one (view id 0 is
      // above -1, at most 0).
      {"lw setview nobody " + setup.guid + ":1", "error Raru 2 No such vault"},
      {"lw setview a " + setup.guid, usage},
      {"lw setview a " + setup.guid + ":1", "ok"},
      {"lw put a k " + hexOf("v"), "ok"},
      {"lw setviewcond a " + setup.guid + ":2 -1", "reconfigured 0"},
      {"lw setviewcond a " + setup.guid + ":2 0", "reconfigured 1"},
      {"lw get a k", "values 1 k=" + hexOf("v")},
      {"lw legacy", "legacy 1 legacy"},
      {"lw control trace enable", "control system 0"},
      {"lw control legacy vault drain timeout set 61", "control system 22"},
      // Only a legacy vault converts ("a" is lightweight).
      {"lw control legacy vault convert a", "control system 22"},
      {"lw control no such command", "control system 22"},
      {"lw control", usage},
      {"lw control legacy vault conversion info",
       "control system 0 Number of legacy vaults:       1|Number of lightweight vaults:  1|Number "
       "of ongoing conversions: 0|Raru quiescence timeout:       5 sec|"},
  };
  for (const Case& c : cases) EXPECT_EQ(node->command(c.command), c.answer) << c.command;
  // The base vaults of both views that held a.
  {
    std::set<std::string> ids;
    for (const std::uint32_t weight : {1u, 2u}) {
      View own;
      own.insert(Guid::fromString(setup.guid), weight);
      ids.insert(baseVaultId(own));
    }
    std::string bases = "bases 2";
    for (const auto& id : ids) bases += " " + id;
    EXPECT_EQ(node->command("lw bases"), bases);
  }

  // A vault that no write has mapped yet lives in the null base vault,
  // where no operation runs.
  ASSERT_EQ(node->command("lw create unmapped"), "ok");
  EXPECT_EQ(node->command("lw put unmapped k " + hexOf("v")), "error Raru 5 Not ready");
  EXPECT_EQ(node->command("lw readview nobody"), "error Raru 2 No such vault");

  EXPECT_EQ(node->command("lw stop"), "ok");
  EXPECT_EQ(node->command("lw vaults"), "error lw is not started");
  EXPECT_EQ(node->command("vault dump legacy"), "error vault is not started");

  // Lightweight vault m mapped into a base vault of this node alone, written
  // through the core before a start loads it: each operation's real answer,
  // each row seeing what the rows before it did. `lw start memory` keeps only
  // the consensus database in memory; the vault store in the directory kept
  // the base vaults the set-views above made (weights 1 and 2), which the
  // fresh consensus database of this start knows nothing of, so this one is
  // a view of its own.
  ASSERT_EQ(node->command("lw start"), "ok");
  View view;
  view.insert(Guid::fromString(setup.guid), 3);
  const std::string base = baseVaultId(view);
  ASSERT_EQ(node->command("vault create " + base + " " + setup.guid + ":3"), "ok");
  ASSERT_EQ(node->command("vault put " + base + " _VIEW_ID+m " + hexOf("1")), "ok");
  ASSERT_EQ(node->command("vault put " + base + " _MAPPED_CONFIGURATION+m " + hexOf(view.digest())),
            "ok");
  // The base vault's own view, which a read-view answers.
  ASSERT_EQ(node->command("vault put " + base + " _VIEW " + hexOf(view.toString())), "ok");
  ASSERT_EQ(node->command("lw stop"), "ok");
  ASSERT_EQ(node->command("lw start"), "ok");
  const Case operations[] = {
      {"lw create m", "error system 17 File exists"},
      {"lw put m k " + hexOf("v1"), "ok"},
      {"lw get m k missing", "values 1 k=" + hexOf("v1")},
      {"lw cae m STRING_EQ:k:" + hexOf("v1") + " GET:k,SET:k:" + hexOf("v2"),
       "matched 1 1 k=" + hexOf("v1")},
      {"lw cae m STRING_EQ:k:" + hexOf("v1") + " GET:k,SET:k:" + hexOf("v3"), "matched 0 0"},
      {"lw get m k", "values 1 k=" + hexOf("v2")},
      {"lw readview m", "view 1 " + view.toString()},
      {"lw destroy m", "ok"},
      // The destroyed vault's records are gone, its erasure marked.
      {"vault dump " + base, "records 2 _ERASE+m= _VIEW=" + hexOf(view.toString())},
      // Its erasure record took it out of the registry.
      {"lw get m k", "error Raru 2 No such vault"},
      {"lw readview m", "error Raru 2 No such vault"},
      {"lw vaults", "vaults 0"},
  };
  for (const Case& c : operations) EXPECT_EQ(node->command(c.command), c.answer) << c.command;
  EXPECT_EQ(node->command("lw stop"), "ok");
  EXPECT_EQ(node->quit(), 0);
}

// A base vault of {A, B, C} holds the mappings of L1 to L3 (L3 moving to
// another base vault) and their data, and a mapping whose view id is not a
// number. After B is killed and every member restarted, all three load the
// same lightweight vaults, without the bad one.
TEST(TestnodeLwTest, ThreeNodesLoadTheSameVaultsAfterACrashAndRestarts) {
  raru::testing::TestnodeCluster cluster(3);
  cluster.bringUpAll("lw start");
  if (::testing::Test::HasFatalFailure()) return;
  auto& setups = cluster.setups;
  auto& nodes = cluster.nodes;
  const auto all = [&] { return cluster.all(); };

  View view;
  View elsewhere;
  for (const NodeSetup& setup : setups) view.insert(Guid::fromString(setup.guid), 1);
  elsewhere.insert(Guid::fromString(setups[0].guid), 1);
  const std::string base = baseVaultId(view);
  const std::string viewText =
      setups[0].guid + ":1," + setups[1].guid + ":1," + setups[2].guid + ":1";
  ASSERT_EQ(nodes[0]->command("vault create " + base + " " + viewText), "ok");
  const std::vector<std::pair<std::string, std::string>> records = {
      {"_VIEW_ID+L1", "1"},
      {"_MAPPED_CONFIGURATION+L1", view.digest()},
      {"L1+data", "one"},
      {"_VIEW_ID+L2", "2"},
      {"_MAPPED_CONFIGURATION+L2", view.digest()},
      {"L2+data", "two"},
      {"_VIEW_ID+L3", "3"},
      {"_MAPPED_CONFIGURATION+L3", elsewhere.digest()},
      {"L3+data", "three"},
      {"_VIEW_ID+bad", "7x"},
      {"_MAPPED_CONFIGURATION+bad", view.digest()},
  };
  std::string dump = "records " + std::to_string(records.size());
  {
    std::map<std::string, std::string> sorted(records.begin(), records.end());
    for (const auto& [key, value] : sorted) dump += " " + key + "=" + hexOf(value);
  }
  for (const auto& [key, value] : records) {
    ASSERT_EQ(nodes[0]->command("vault put " + base + " " + key + " " + hexOf(value)), "ok") << key;
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(
        waitUntil([&] { return nodes[i]->command("vault dump " + base) == dump; }, kNodeDeadline))
        << i << ": " << nodes[i]->command("vault dump " + base);
  }
  if (::testing::Test::HasFailure()) return;

  // B crashes and comes back; A and C stop in order and come back.
  nodes[1]->kill();
  nodes[1] = startNode(setups[1]);
  for (int i : {0, 2}) {
    EXPECT_EQ(nodes[i]->command("lw stop"), "ok");
    EXPECT_EQ(nodes[i]->quit(), 0);
    nodes[i] = startNode(setups[i]);
  }
  for (NodeProcess* node : all()) ASSERT_EQ(node->command("join 40 log"), "ok");
  connect(all(), cluster.setupList());
  if (::testing::Test::HasFatalFailure()) return;
  for (NodeProcess* node : all()) ASSERT_EQ(node->command("lw start"), "ok");

  const std::string expected = "vaults 3 L1=" + base + ":1: L2=" + base + ":2: L3=" + base +
                               ":2:" + baseVaultPrefix + elsewhere.digest();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(nodes[i]->command("lw vaults"), expected) << i;
  for (NodeProcess* node : all()) EXPECT_EQ(node->command("lw stop"), "ok");
  for (NodeProcess* node : all()) EXPECT_EQ(node->quit(), 0);
}

// Three members on the production roles move L between base vaults while B
// is killed: right after the set-view is sent, or 50 ms later (mid-move).
// A and C carry the move; nothing acknowledged is lost, the moved records end
// up in the new base vault alone on every member once B has caught up, and
// a transitional set-view and one back leave no migration base vault.
class TestnodeLwSetViewTest : public ::testing::TestWithParam<int> {};

TEST_P(TestnodeLwSetViewTest, AMoveCompletesWhileAMemberIsKilledAndLosesNothing) {
  raru::testing::TestnodeCluster cluster(3);
  cluster.bringUpAll("lw start");
  if (::testing::Test::HasFatalFailure()) return;
  auto& setups = cluster.setups;
  auto& nodes = cluster.nodes;
  const auto all = [&] { return cluster.all(); };
  NodeProcess* const a = nodes[0].get();

  const auto viewText = [&](int weightOfC) {
    return setups[0].guid + ":1," + setups[1].guid + ":1," + setups[2].guid + ":" +
           std::to_string(weightOfC);
  };
  // {A:1, B:1, C:weightOfC}.
  const auto viewOf = [&](int weightOfC) {
    View view;
    for (int i = 0; i < 3; ++i)
      view.insert(Guid::fromString(setups[i].guid), i == 2 ? weightOfC : 1);
    return view;
  };
  const std::string oldBase = baseVaultId(viewOf(1));
  const std::string oldView = viewOf(1).toString();
  const std::string newBase = baseVaultId(viewOf(2));
  const std::string newView = viewOf(2).toString();
  constexpr int kPuts = 600;
  const auto key = [](int i) {
    std::string digits = std::to_string(i);
    return "k" + std::string(4 - digits.size(), '0') + digits;
  };
  const auto value = [](int i) { return hexOf("value " + std::to_string(i)); };

  ASSERT_EQ(a->command("lw create L"), "ok");
  ASSERT_EQ(a->command("lw setview L " + viewText(1)), "ok");
  for (int i = 0; i < kPuts / 2; ++i) {
    ASSERT_EQ(a->command("lw put L " + key(i) + " " + value(i)), "ok") << key(i);
  }
  ASSERT_TRUE(a->send("lw setview L " + viewText(2)));
  if (GetParam() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
  nodes[1]->kill();
  ASSERT_EQ(a->nextAnswer(), "ok");
  for (int i = kPuts / 2; i < kPuts; ++i) {
    ASSERT_EQ(a->command("lw put L " + key(i) + " " + value(i)), "ok") << key(i);
  }
  cluster.bringUp({1}, "lw start");
  if (::testing::Test::HasFatalFailure()) return;

  std::string get = "lw get L";
  std::string values = "values " + std::to_string(kPuts);
  std::string records;
  for (int i = 0; i < kPuts; ++i) {
    get += " " + key(i);
    values += " " + key(i) + "=" + value(i);
    records += " L+" + key(i) + "=" + value(i);
  }
  EXPECT_EQ(a->command(get), values);

  // The new base vault holds L's mapping and records, the old one only its
  // own view, on every member.
  const auto mapped = [&](const std::string& viewId) {
    return "records " + std::to_string(kPuts + 3) + records +
           " _MAPPED_CONFIGURATION+L=" + hexOf(newBase.substr(baseVaultPrefix.size())) +
           " _VIEW=" + hexOf(newView) + " _VIEW_ID+L=" + hexOf(viewId);
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(waitUntil([&] { return nodes[i]->command("vault dump " + newBase) == mapped("1"); },
                          kNodeDeadline))
        << i << ": " << nodes[i]->command("vault dump " + newBase).substr(0, 300);
    EXPECT_TRUE(waitUntil(
        [&] {
          return nodes[i]->command("vault dump " + oldBase) == "records 1 _VIEW=" + hexOf(oldView);
        },
        kNodeDeadline))
        << i << ": " << nodes[i]->command("vault dump " + oldBase).substr(0, 300);
  }
  if (::testing::Test::HasFailure()) return;

  // Through a migration base vault of its own and back.
  ASSERT_EQ(a->command("lw setview L " + viewText(2) + " transitional"), "ok");
  const std::string listed = a->command("lw vaults");
  const auto from = listed.find("=Base+");
  ASSERT_NE(from, std::string::npos) << listed;
  const std::string migration = listed.substr(from + 1, listed.find(':', from) - from - 1);
  ASSERT_NE(migration, newBase);
  EXPECT_EQ(a->command(get), values);
  ASSERT_EQ(a->command("lw setview L " + viewText(2)), "ok");
  EXPECT_EQ(a->command("lw vaults"), "vaults 1 L=" + newBase + ":3:");
  EXPECT_EQ(a->command(get), values);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(waitUntil(
        [&] { return nodes[i]->command("vault dump " + migration) == "records 0"; }, kNodeDeadline))
        << i << ": " << nodes[i]->command("vault dump " + migration).substr(0, 300);
    EXPECT_TRUE(waitUntil([&] { return nodes[i]->command("vault dump " + newBase) == mapped("3"); },
                          kNodeDeadline))
        << i << ": " << nodes[i]->command("vault dump " + newBase).substr(0, 300);
  }
  for (NodeProcess* node : all()) EXPECT_EQ(node->command("lw stop"), "ok");
  for (NodeProcess* node : all()) EXPECT_EQ(node->quit(), 0);
}

// Milliseconds between sending the set-view and killing B.
INSTANTIATE_TEST_SUITE_P(KillDelays, TestnodeLwSetViewTest, ::testing::Values(0, 50));

// Three members replicating on the production roles, with a short history
// so that a member behind catches up by state transfer: their registries
// (lightweight, base and legacy vaults) agree while they run, after one of
// them is killed and misses a move, a destruction and a placement, and after
// every member restarted. A legacy vault's start record that is no deadline
// is warned about once per member and does not stop a restart.
TEST(TestnodeLwTest, ThreeNodesKeepTheirRegistriesInStepThroughACrashAndTransfers) {
  raru::testing::TestnodeCluster cluster(3);
  auto& setups = cluster.setups;
  auto& nodes = cluster.nodes;
  for (NodeSetup& setup : setups) {
    const auto file = setup.dir / "myconf" / "static" / "keldafs.xml";
    std::string text = testsupport::readFile(file);
    text.insert(text.rfind("</root>"),
                "<Raru><Paxos><HistoryPreservationLength>2</HistoryPreservationLength></Paxos>"
                "</Raru>");
    testsupport::writeFile(file, text);
  }
  const auto all = [&] { return cluster.all(); };
  // Every member's registries equal A's, in time.
  const auto agree = [&](const char* when) {
    for (const char* registry : {"lw vaults", "lw bases", "lw legacy"}) {
      const std::string want = nodes[0]->command(registry);
      for (int i : {1, 2}) {
        EXPECT_TRUE(waitUntil([&] { return nodes[i]->command(registry) == want; }, kNodeDeadline))
            << when << ", node " << i << ", " << registry << ": " << nodes[i]->command(registry)
            << " instead of " << want;
      }
    }
  };
  cluster.bringUp({0, 1, 2}, "lw start");
  if (::testing::Test::HasFatalFailure()) return;
  NodeProcess& a = *nodes[0];

  const std::string& ga = setups[0].guid;
  const std::string& gb = setups[1].guid;
  const std::string& gc = setups[2].guid;
  const std::string everyone = ga + ":1," + gb + ":1," + gc + ":1";
  const std::string heavyA = ga + ":2," + gb + ":1," + gc + ":1";
  for (const char* id : {"L1", "L2"}) {
    ASSERT_EQ(a.command(std::string("lw create ") + id), "ok");
    ASSERT_EQ(a.command(std::string("lw setview ") + id + " " + everyone), "ok");
    ASSERT_EQ(a.command(std::string("lw put ") + id + " k " + hexOf(id)), "ok");
  }
  agree("placed");
  EXPECT_EQ(a.command("lw vaults").rfind("vaults 2 ", 0), 0u) << a.command("lw vaults");

  // C misses a move (A and B hold the quorum of both views), a destruction,
  // a placement and more commands than the history keeps.
  nodes[2]->kill();
  ASSERT_EQ(a.command("lw setview L1 " + heavyA), "ok");
  ASSERT_EQ(a.command("lw destroy L2"), "ok");
  ASSERT_EQ(a.command("lw create L3"), "ok");
  ASSERT_EQ(a.command("lw setview L3 " + heavyA), "ok");
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(a.command("lw put L1 k " + hexOf("v" + std::to_string(i))), "ok");
    ASSERT_EQ(a.command("lw put L3 k " + hexOf("v" + std::to_string(i))), "ok");
  }
  cluster.bringUp({2}, "lw start");
  if (::testing::Test::HasFatalFailure()) return;
  // New commands in both base vaults show C what it missed.
  ASSERT_EQ(a.command("lw put L1 k " + hexOf("after")), "ok");
  ASSERT_EQ(a.command("lw put L3 k " + hexOf("after")), "ok");
  agree("after C's transfers");
  EXPECT_EQ(a.command("lw vaults").rfind("vaults 2 L1=", 0), 0u) << a.command("lw vaults");

  // A legacy vault whose start record any member might have written.
  ASSERT_EQ(a.command("vault create LV " + everyone), "ok");
  ASSERT_EQ(a.command("vault cae LV - SET:_C_START+LV:" + hexOf("zz")), "cae -1 0");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(
        waitUntil([&] { return nodes[i]->command("lw legacy") == "legacy 1 LV"; }, kNodeDeadline))
        << i << ": " << nodes[i]->command("lw legacy");
  }
  const std::string warning = "Skipping record _C_START+LV of legacy vault LV";
  const auto warnings = [&](int i) {
    const std::string log = testsupport::readFile(setups[i].dir / "node.log");
    std::size_t count = 0;
    for (auto at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1))
      ++count;
    return count;
  };
  // A node records the vault as legacy before it reads the record, so the
  // warning may still be on its way when "lw legacy" shows the vault.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(waitUntil([&] { return warnings(i) >= 1u; }, kNodeDeadline)) << i;
    EXPECT_EQ(warnings(i), 1u) << i;
  }

  for (NodeProcess* node : all()) {
    EXPECT_EQ(node->command("lw stop"), "ok");
    EXPECT_EQ(node->quit(), 0);
  }
  cluster.bringUp({0, 1, 2}, "lw start");
  if (::testing::Test::HasFatalFailure()) return;
  agree("after every member restarted");
  for (NodeProcess* node : all()) EXPECT_EQ(node->command("lw legacy"), "legacy 1 LV");
  for (NodeProcess* node : all()) EXPECT_EQ(node->command("lw stop"), "ok");
  for (NodeProcess* node : all()) EXPECT_EQ(node->quit(), 0);
}

}  // namespace
}  // namespace raru
