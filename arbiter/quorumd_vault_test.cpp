// The arbiter's purpose, with the cluster as it is deployed: two storage
// nodes (testnodes T1 and T2) and quorumd (Q) breaking their tie. With one
// storage node down, the other and the arbiter keep the vault writable;
// nothing acknowledged is lost through any member's kill -9.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arbiter/testing/quorumdprocess.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/testing/testnodeprocess.h"
#include "raru/testing/testnodecluster.h"
#include "testsupport/temp_dir.h"
#include "tools/testnode/testnode_hex.h"

namespace arbiter::testing {
namespace {

using net::messaging::testing::endpointText;
using net::messaging::testing::kNodeDeadline;
using net::messaging::testing::makeNodeDir;
using net::messaging::testing::NodeProcess;
using net::messaging::testing::NodeSetup;
using net::messaging::testing::sendWhenReady;
using net::messaging::testing::startNode;
using raru::testing::readVault;
using raru::testing::StoredVault;
using testnode::hexOf;
using testsupport::waitUntil;

class QuorumdVault : public ::testing::Test {
 protected:
  void SetUp() override {
    TestInstance::get();
    // Conversion deadlines are local wall-clock seconds that peers compare.
    ::setenv("TZ", "UTC", 1);
  }

  // T1 and T2 link each other (from T1 only) and Q, and wait until each
  // link carries traffic.
  void link() {
    if (t2_) {
      ASSERT_EQ(t1_->command("peer " + t2Setup_.guid + " " + endpointText(t2Setup_)), "ok");
      ASSERT_TRUE(sendWhenReady(*t1_, "send 40 " + t2Setup_.guid + " 00"));
      ASSERT_TRUE(sendWhenReady(*t2_, "send 40 " + t1Setup_.guid + " 00"));
    }
    if (q_) {
      for (NodeProcess* node : {t1_.get(), t2_.get()}) {
        if (node == nullptr) continue;
        // quorumd accepts only: the storage nodes make the links.
        ASSERT_TRUE(
            sendWhenReady(*node, "peer " + q_instance_.guid + " " + q_instance_.endpoint()));
      }
    }
  }

  void startT2() {
    t2_ = startNode(t2Setup_);
    ASSERT_EQ(t2_->command("join 40 log"), "ok");
    ASSERT_EQ(t2_->command("vault start paxos"), "ok");
  }

  void startQ() {
    q_ = startQuorumd(q_instance_);
    ASSERT_TRUE(q_);
  }

  NodeSetup t1Setup_ = makeNodeDir("127.0.0.1");
  NodeSetup t2Setup_ = makeNodeDir("127.0.0.2");
  QuorumdInstance q_instance_ = makeQuorumdInstance("127.0.0.3");
  std::unique_ptr<NodeProcess> t1_;
  std::unique_ptr<NodeProcess> t2_;
  std::unique_ptr<QuorumdProcess> q_;
};

TEST_F(QuorumdVault, AcknowledgedWritesSurviveKillsOfTheArbiterAndAStorageNode) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  t1_ = startNode(t1Setup_);
  ASSERT_EQ(t1_->command("join 40 log"), "ok");
  ASSERT_EQ(t1_->command("vault start paxos"), "ok");
  startT2();
  startQ();
  if (HasFatalFailure()) return;
  link();
  if (HasFatalFailure()) return;
  ASSERT_EQ(t1_->command("vault create v " + t1Setup_.guid + ":1," + t2Setup_.guid + ":1," +
                         q_instance_.guid + ":1"),
            "ok");

  std::vector<int> acknowledged;
  int next = 0;
  const auto value = [](int i) { return hexOf("value " + std::to_string(i)); };
  const auto put = [&](int i) {
    return t1_->command("vault put v k" + std::to_string(i) + " " + value(i));
  };
  // Writes that must all be acknowledged: a quorum is up.
  const auto writeSome = [&](const char* phase) {
    const int count = std::uniform_int_distribution<int>(5, 25)(random);
    for (int n = 0; n < count; ++n, ++next) {
      ASSERT_EQ(put(next), "ok") << phase << " k" << next;
      acknowledged.push_back(next);
    }
  };

  enum Victim { kArbiter, kStorageNode, kBoth };
  constexpr int kRounds = 10;
  const int bothRound = std::uniform_int_distribution<int>(0, kRounds - 1)(random);
  bool terminated = false;
  for (int round = 0; round < kRounds; ++round) {
    const Victim victim =
        round == bothRound ? kBoth : (random() % 2 == 0 ? kArbiter : kStorageNode);
    SCOPED_TRACE("round " + std::to_string(round) + " victim " + std::to_string(victim));
    writeSome("before the kill");
    if (victim == kArbiter && !terminated) {
      // Once, a stop by SIGTERM while T1 goes on writing: a clean exit,
      // well inside systemd's 90 s before it kills.
      terminated = true;
      const auto stopping = std::chrono::steady_clock::now();
      q_->signal(SIGTERM);
      writeSome("arbiter stopping");
      EXPECT_EQ(q_->waitForExit(), 0) << q_->output();
      EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(30));
    }
    if (victim != kStorageNode) q_.reset();  // SIGKILL, reaped
    if (victim != kArbiter) t2_->kill();
    if (victim != kArbiter) t2_.reset();
    if (victim == kBoth) {
      // No quorum: the write times out and is not counted.
      EXPECT_NE(put(next), "ok");
      ++next;
    } else {
      // T1 with the survivor still decides; with T2 down, on Q's vote.
      writeSome(victim == kArbiter ? "arbiter down" : "storage node down");
    }
    if (HasFatalFailure()) return;
    if (victim != kStorageNode) startQ();
    if (victim != kArbiter) startT2();
    if (HasFatalFailure()) return;
    link();
    if (HasFatalFailure()) return;
    writeSome("after the restart");
    if (HasFatalFailure()) return;
  }

  // Every acknowledged write reads back through T1 and through T2.
  constexpr std::size_t kBatch = 200;
  for (std::size_t from = 0; from < acknowledged.size(); from += kBatch) {
    std::string get = "vault get v";
    std::string expected;
    std::size_t count = 0;
    for (std::size_t i = from; i < acknowledged.size() && i < from + kBatch; ++i, ++count) {
      get += " k" + std::to_string(acknowledged[i]);
    }
    for (NodeProcess* node : {t1_.get(), t2_.get()}) {
      const std::string answer = node->command(get);
      EXPECT_EQ(answer.rfind("values " + std::to_string(count) + " ", 0), 0u) << answer;
      for (std::size_t i = from; i < from + count; ++i) {
        const std::string record =
            " k" + std::to_string(acknowledged[i]) + "=" + value(acknowledged[i]);
        EXPECT_NE((answer + " ").find(record + " "), std::string::npos) << record;
      }
    }
  }

  // Once Q and T2 have executed as far as T1, the three stores agree.
  const auto t1Db = t1Setup_.dir / "raru" / "raru.db";
  const auto t2Db = t2Setup_.dir / "raru" / "raru.db";
  const auto qDb = q_instance_.instanceDir() / "raru" / "raru.db";
  StoredVault first;
  EXPECT_TRUE(waitUntil(
      [&] {
        first = readVault(t1Db, "v");
        return first.slot > 0 && readVault(t2Db, "v").slot == first.slot &&
               readVault(qDb, "v").slot == first.slot;
      },
      kNodeDeadline))
      << "slots " << first.slot << " " << readVault(t2Db, "v").slot << " "
      << readVault(qDb, "v").slot;
  // The stop is bounded well inside systemd's 90 s before it kills.
  const auto stopping = std::chrono::steady_clock::now();
  q_->signal(SIGTERM);
  EXPECT_EQ(q_->waitForExit(), 0) << q_->output();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(30));
  EXPECT_EQ(readVault(t2Db, "v"), first);
  EXPECT_EQ(readVault(qDb, "v"), first);
  EXPECT_EQ(t1_->quit(), 0);
  EXPECT_EQ(t2_->quit(), 0);
}

// A legacy vault of T1, T2 and the arbiter converts: the arbiter takes its
// part like any member. T1 and T2 count the success and read every record
// back from the lightweight vault; T1's copy of the legacy vault holds the
// completion and every member's drained and initialised records, and no
// abort.
TEST_F(QuorumdVault, ConversionOfALegacyVaultTheArbiterBelongsTo) {
  // The arbiter's drain time-out, as the storage nodes' below: a loaded
  // machine may take longer than the 5 s default.
  testsupport::writeFile(
      q_instance_.configFile(),
      testsupport::readFile(q_instance_.configFile())
          .insert(
              testsupport::readFile(q_instance_.configFile()).rfind("</root>"),
              "<Raru><VaultConversionDrainTimeoutSeconds>30</VaultConversionDrainTimeoutSeconds>"
              "</Raru>"));
  t1_ = startNode(t1Setup_);
  ASSERT_EQ(t1_->command("join 40 log"), "ok");
  t2_ = startNode(t2Setup_);
  ASSERT_EQ(t2_->command("join 40 log"), "ok");
  startQ();
  if (HasFatalFailure()) return;
  link();
  if (HasFatalFailure()) return;
  for (NodeProcess* node : {t1_.get(), t2_.get()}) {
    ASSERT_EQ(node->command("lw start"), "ok");
    ASSERT_EQ(node->command("lw control legacy vault drain timeout set 30"), "control system 0");
  }

  const std::vector<std::string> members = {t1Setup_.guid, t2Setup_.guid, q_instance_.guid};
  ASSERT_EQ(
      t1_->command("vault create v " + members[0] + ":1," + members[1] + ":1," + members[2] + ":1"),
      "ok");
  constexpr int kRecords = 50;
  std::string actions;
  std::string get = "lw get v";
  std::string values = "values " + std::to_string(kRecords);
  std::map<std::string, std::string> sorted;
  for (int i = 0; i < kRecords; ++i)
    sorted["k" + std::to_string(i)] = hexOf("value " + std::to_string(i));
  for (const auto& [key, value] : sorted) {
    actions += (actions.empty() ? "SET:" : ",SET:") + key + ":" + value;
    get += " " + key;
    values += " " + key + "=" + value;
  }
  ASSERT_EQ(t1_->command("vault cae v - " + actions), "cae -1 0");
  for (NodeProcess* node : {t1_.get(), t2_.get()}) {
    ASSERT_TRUE(
        waitUntil([&] { return node->command("lw legacy") == "legacy 1 v"; }, kNodeDeadline))
        << node->command("lw legacy");
  }

  ASSERT_EQ(t1_->command("lw control legacy vault convert v"), "control system 0");
  for (NodeProcess* node : {t1_.get(), t2_.get()}) {
    EXPECT_TRUE(waitUntil(
        [&] {
          return (node->command("lw counters") + " ").find(" lwpico-vault-conversion-success=1 ") !=
                 std::string::npos;
        },
        kNodeDeadline))
        << node->command("lw counters");
    // The success is counted on the service's loop just before the vault
    // leaves the legacy registry: a command can fall between the two.
    EXPECT_TRUE(waitUntil([&] { return node->command("lw legacy") == "legacy 0"; }, kNodeDeadline))
        << node->command("lw legacy");
    EXPECT_EQ(node->command(get), values);
  }
  const std::string dump = t1_->command("vault dump v") + " ";
  EXPECT_NE(dump.find(" _C_COMPLETED+v+"), std::string::npos) << dump;
  EXPECT_EQ(dump.find(" _C_ABORTED+v="), std::string::npos) << dump;
  for (const std::string& member : members) {
    EXPECT_NE(dump.find(" _C_OP_DRAINED+v+" + member + "="), std::string::npos) << member;
    EXPECT_NE(dump.find(" _C_NEW_VAULT_INITIALIZED+v+" + member + "="), std::string::npos)
        << member;
  }
  for (NodeProcess* node : {t1_.get(), t2_.get()}) EXPECT_EQ(node->command("lw stop"), "ok");
  EXPECT_EQ(t1_->quit(), 0);
  EXPECT_EQ(t2_->quit(), 0);
}

}  // namespace
}  // namespace arbiter::testing
