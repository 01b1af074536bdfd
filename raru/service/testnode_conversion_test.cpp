// Converting a legacy vault of four testnodes on the production roles into a
// lightweight vault: while every member keeps writing to it, and when a
// member is killed while the others wait for it to drain.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/messaging/testing/testnodeprocess.h"
#include "raru/testing/testnodecluster.h"
#include "raru/vault/view.h"
#include "testsupport/temp_dir.h"
#include "tools/testnode/testnode_hex.h"

namespace raru {
namespace {

using net::messaging::testing::kNodeDeadline;
using net::messaging::testing::NodeProcess;
using net::messaging::testing::NodeSetup;
using testnode::hexOf;
using testsupport::waitUntil;

constexpr int kNodes = 4;
constexpr int kRecords = 200;
// The most keys one `lw get` asks for.
constexpr std::size_t kKeysPerGet = 200;

bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class TestnodeConversionTest : public ::testing::Test {
 protected:
  TestnodeConversionTest() {
    // Conversion deadlines are local wall-clock seconds that members
    // compare: every node inherits this zone.
    ::setenv("TZ", "UTC", 1);
  }

  std::vector<NodeProcess*> all() { return cluster_.all(); }

  // Starts the nodes `which` (on their directories), links them to the
  // others and starts their vault services.
  void bringUp(const std::vector<std::size_t>& which) { cluster_.bringUp(which, "lw start"); }

  View view() const {
    View members;
    for (const NodeSetup& setup : setups_) members.insert(Guid::fromString(setup.guid), 1);
    return members;
  }

  static std::string recordKey(int i) {
    const std::string digits = std::to_string(i);
    return "r" + std::string(3 - digits.size(), '0') + digits;
  }
  static std::string recordValue(int i) { return hexOf("record " + std::to_string(i)); }

  // Legacy vault "v" over the four members with kRecords records, written by
  // node 0 through its inner core; every member knows it and holds them.
  void makeLegacyVault() {
    ASSERT_EQ(nodes_[0]->command("vault create v " + cluster_.weightOneView()), "ok");
    for (int from = 0; from < kRecords; from += 50) {
      std::string actions;
      for (int i = from; i < from + 50; ++i) {
        actions += (actions.empty() ? "" : ",") + std::string("SET:") + recordKey(i) + ":" +
                   recordValue(i);
      }
      ASSERT_EQ(nodes_[0]->command("vault cae v - " + actions), "cae -1 0");
    }
    for (int i = 0; i < kNodes; ++i) {
      ASSERT_TRUE(waitUntil(
          [&] {
            return nodes_[i]->command("lw legacy") == "legacy 1 v" &&
                   nodes_[i]
                           ->command("vault dump v")
                           .rfind("records " + std::to_string(kRecords) + " ", 0) == 0;
          },
          kNodeDeadline))
          << i << ": " << nodes_[i]->command("lw legacy");
    }
  }

  // The drain time-out of every member's later conversions.
  void setDrainTimeout(int seconds) {
    for (NodeProcess* node : all()) {
      ASSERT_EQ(
          node->command("lw control legacy vault drain timeout set " + std::to_string(seconds)),
          "control system 0");
    }
  }

  std::string counters(int i) { return nodes_[i]->command("lw counters") + " "; }

  // Every key of `expected` reads back through node i's `lw get`.
  void expectReadBack(int i, const std::map<std::string, std::string>& expected) {
    auto next = expected.begin();
    while (next != expected.end()) {
      std::string get = "lw get v";
      std::string values;
      std::size_t count = 0;
      for (; next != expected.end() && count < kKeysPerGet; ++next, ++count) {
        get += " " + next->first;
        values += " " + next->first + "=" + next->second;
      }
      EXPECT_EQ(nodes_[i]->command(get), "values " + std::to_string(count) + values) << i;
    }
  }

  std::map<std::string, std::string> records() const {
    std::map<std::string, std::string> expected;
    for (int i = 0; i < kRecords; ++i) expected[recordKey(i)] = recordValue(i);
    return expected;
  }

  raru::testing::TestnodeCluster cluster_{kNodes};
  std::vector<NodeSetup>& setups_ = cluster_.setups;
  std::vector<std::unique_ptr<NodeProcess>>& nodes_ = cluster_.nodes;
};

// Node 0 converts while every member writes one record per round, until all
// four have counted the success and one round more: each write is answered
// once, with success, and every member ends with the lightweight vault in
// the base vault of the four, holding the records and the writes.
TEST_F(TestnodeConversionTest, ConversionWithOperationsCompletesOnEveryMember) {
  bringUp({0, 1, 2, 3});
  if (HasFatalFailure()) return;
  makeLegacyVault();
  if (HasFatalFailure()) return;
  // A loaded machine may take longer than the 5 s default to drain.
  setDrainTimeout(30);
  if (HasFatalFailure()) return;

  ASSERT_EQ(nodes_[0]->command("lw control legacy vault convert v"), "control system 0");
  std::map<std::string, std::string> expected = records();
  const auto everyMemberCounted = [&] {
    for (int i = 0; i < kNodes; ++i) {
      if (!holds(counters(i), " lwpico-vault-conversion-success=1 ")) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + 2 * kNodeDeadline;
  // The round after every member counted the success is the last one.
  bool last = false;
  for (int round = 0;; ++round) {
    for (int i = 0; i < kNodes; ++i) {
      const std::string key = "w" + std::to_string(i) + "-" + std::to_string(round);
      const std::string value = hexOf("write " + std::to_string(i) + " " + std::to_string(round));
      ASSERT_TRUE(nodes_[i]->send("lw put v " + key + " " + value));
      expected[key] = value;
    }
    for (int i = 0; i < kNodes; ++i) {
      ASSERT_EQ(nodes_[i]->nextAnswer(), "ok") << "node " << i << " round " << round;
    }
    if (last) break;
    last = everyMemberCounted();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the conversion did not complete";
  }

  const std::string base = baseVaultId(view());
  for (int i = 0; i < kNodes; ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    const std::string tally = counters(i);
    EXPECT_TRUE(holds(tally, " answers-twice=0 ")) << tally;
    EXPECT_TRUE(holds(tally, " lwpico-vault-conversion-success=1 ")) << tally;
    EXPECT_FALSE(holds(tally, "-conversion-abort")) << tally;
    // The success is counted on the service's loop just before the vault
    // leaves the legacy registry: a command can fall between the two.
    EXPECT_TRUE(
        waitUntil([&] { return nodes_[i]->command("lw legacy") == "legacy 0"; }, kNodeDeadline))
        << nodes_[i]->command("lw legacy");
    const std::string vaults = nodes_[i]->command("lw vaults");
    EXPECT_EQ(vaults.rfind("vaults 1 v=" + base + ":", 0), 0u) << vaults;
    expectReadBack(i, expected);
    EXPECT_TRUE(holds(nodes_[i]->command("lw control legacy vault conversion info"),
                      "Number of ongoing conversions: 0|"));
  }
  for (NodeProcess* node : all()) EXPECT_EQ(node->command("lw stop"), "ok");
  for (NodeProcess* node : all()) EXPECT_EQ(node->quit(), 0);
}

// Node 3 is held stopped so that the conversion stays quiescing; once nodes
// 0 to 2 have recorded their drain, node 1 is killed and node 3 goes on. The
// others abort and "v" stays a legacy vault, whole and writable; node 1,
// restarted on its directory, aborts what it finds unfinished (once its
// copy of the vault is served again) and stays legacy too.
TEST_F(TestnodeConversionTest, MemberKilledWhileQuiescingLeavesTheLegacyVaultWhole) {
  bringUp({0, 1, 2, 3});
  if (HasFatalFailure()) return;
  makeLegacyVault();
  if (HasFatalFailure()) return;
  // Long enough for nodes 0 to 2 to drain on a loaded machine.
  setDrainTimeout(15);
  if (HasFatalFailure()) return;

  nodes_[3]->signal(SIGSTOP);
  ASSERT_EQ(nodes_[0]->command("lw control legacy vault convert v"), "control system 0");
  ASSERT_TRUE(waitUntil(
      [&] {
        const std::string dump = nodes_[0]->command("vault dump v");
        for (int i = 0; i < 3; ++i) {
          if (!holds(dump, " _C_OP_DRAINED+v+" + setups_[i].guid + "=")) return false;
        }
        return true;
      },
      kNodeDeadline))
      << nodes_[0]->command("vault dump v").substr(0, 600);
  nodes_[1]->kill();
  nodes_[3]->signal(SIGCONT);

  for (int i : {0, 2, 3}) {
    EXPECT_TRUE(waitUntil([&] { return holds(counters(i), " lwpico-vault-conversion-aborted=1 "); },
                          kNodeDeadline))
        << i << ": " << counters(i);
  }
  if (HasFailure()) return;
  const std::map<std::string, std::string> expected = records();
  for (int i : {0, 2, 3}) {
    SCOPED_TRACE("node " + std::to_string(i));
    EXPECT_FALSE(holds(counters(i), "-conversion-success")) << counters(i);
    EXPECT_EQ(nodes_[i]->command("lw legacy"), "legacy 1 v");
    expectReadBack(i, expected);
  }
  ASSERT_EQ(nodes_[0]->command("lw put v later " + hexOf("later")), "ok");
  EXPECT_EQ(nodes_[2]->command("lw get v later"), "values 1 later=" + hexOf("later"));
  {
    const std::string dump = nodes_[0]->command("vault dump v");
    EXPECT_TRUE(holds(dump, " later=" + hexOf("later"))) << dump.substr(0, 300);
    EXPECT_TRUE(holds(dump, " _C_ABORTED+v=")) << dump.substr(0, 300);
    EXPECT_FALSE(holds(dump, " _C_COMPLETED+v+")) << dump.substr(0, 300);
  }

  // Node 1 comes back on its directory; what it logs from here on.
  const auto logFile = setups_[1].dir / "node.log";
  const std::size_t before = testsupport::readFile(logFile).size();
  const auto logSinceRestart = [&] {
    const std::string log = testsupport::readFile(logFile);
    return log.size() >= before ? log.substr(before) : log;
  };
  bringUp({1});
  if (HasFatalFailure()) return;
  EXPECT_TRUE(waitUntil([&] { return holds(counters(1), " lwpico-vault-conversion-aborted=1 "); },
                        kNodeDeadline))
      << counters(1);
  EXPECT_TRUE(waitUntil(
      [&] { return holds(logSinceRestart(), "conversion of vault v was successfully aborted"); },
      kNodeDeadline));
  const std::string log = logSinceRestart();
  EXPECT_TRUE(holds(log, "Aborting suspected ongoing conversion for vault=v"));
  EXPECT_FALSE(holds(log, "initiating conversion of vault v upon notification"));
  EXPECT_FALSE(holds(counters(1), "-conversion-success")) << counters(1);
  EXPECT_EQ(nodes_[1]->command("lw legacy"), "legacy 1 v");
  expectReadBack(1, expected);
  EXPECT_TRUE(waitUntil(
      [&] { return nodes_[1]->command("lw get v later") == "values 1 later=" + hexOf("later"); },
      kNodeDeadline));

  for (NodeProcess* node : all()) EXPECT_EQ(node->command("lw stop"), "ok");
  for (NodeProcess* node : all()) EXPECT_EQ(node->quit(), 0);
}

}  // namespace
}  // namespace raru
