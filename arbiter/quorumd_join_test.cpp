// A join vouches for nothing but its sender's word, with the arbiter as it
// is deployed: a storage node (testnode T1) and quorumd (Q) hold a vault,
// and a third testnode X, with a Paxos dispatcher of its own, sends Q
// messages by hand. Whatever X says of a configuration that the vault never
// decided, Q hands it no state, performs none of its decisions and goes on
// performing T1's writes.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arbiter/testing/quorumdprocess.h"
#include "common/classlib/guid.h"
#include "common/classlib/testing/test_instance.h"
#include "common/thriftio/buffer.h"
#include "net/messaging/testing/testnodeprocess.h"
#include "raru/paxos/roles/messagetype.h"
#include "raru/paxos/roles/types.h"
#include "raru/testing/compareandexecute.h"
#include "raru/testing/testnodecluster.h"
#include "raru/vault/vaulttypes.h"
#include "testsupport/temp_dir.h"
#include "tools/testnode/testnode_hex.h"

namespace arbiter::testing {
namespace {

using net::messaging::testing::kNodeDeadline;
using net::messaging::testing::makeNodeDir;
using net::messaging::testing::NodeProcess;
using net::messaging::testing::NodeSetup;
using net::messaging::testing::sendWhenReady;
using net::messaging::testing::startNode;
using raru::paxos::Configuration;
using raru::paxos::MessageType;
using raru::testing::readVault;
using raru::testing::StoredVault;
using testnode::hexOf;
using testsupport::waitUntil;

// The hex of a message body that `write` writes.
std::string hexBody(const std::function<void(net::messaging::ThriftBuffer&)>& write) {
  net::messaging::ThriftBuffer body;
  write(body);
  return hexOf(std::string(reinterpret_cast<const char*>(body.data()), body.size()));
}

class QuorumdVaultJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    TestInstance::get();
    q_ = startQuorumd(q_instance_);
    ASSERT_TRUE(q_);
    t1_ = startNode(t1Setup_);
    ASSERT_EQ(t1_->command("vault start paxos"), "ok");
    x_ = startNode(xSetup_, {"recv ", "paxos recv "});
    ASSERT_EQ(x_->command("paxos start"), "ok");
    // quorumd accepts only: the testnodes make the links.
    for (NodeProcess* node : {t1_.get(), x_.get()})
      ASSERT_TRUE(sendWhenReady(*node, "peer " + q_instance_.guid + " " + q_instance_.endpoint()));
  }

  raru::paxos::Address address(const std::string& node, const std::string& vault) const {
    return raru::paxos::makeAddress(Guid::fromString(node), vault);
  }

  // X sends Q `type` for `vault` with the body `write` writes.
  void xSends(MessageType type, const std::string& vault,
              const std::function<void(net::messaging::ThriftBuffer&)>& write) {
    ASSERT_EQ(
        x_->command("paxos send " + q_instance_.guid + " " +
                    std::to_string(static_cast<int>(type)) + " " + vault + " " + hexBody(write)),
        "ok");
  }

  // msg_join of `configuration`, as a replica of it announces it.
  void xJoins(const std::string& vault, const Configuration& configuration) {
    xSends(raru::paxos::msg_join, vault, [&](net::messaging::ThriftBuffer& out) {
      out.protocol().writeI64(configuration.first_slot);
      configuration.write(&out.protocol());
    });
  }

  // A decision of configuration `configurationId` for `slot`.
  void xDecides(const std::string& vault, std::int64_t configurationId, std::int64_t slot,
                const raru::paxos::Proposal& proposal) {
    xSends(raru::paxos::msg_decision, vault, [&](net::messaging::ThriftBuffer& out) {
      out.protocol().writeI64(configurationId);
      out.protocol().writeI64(slot);
      proposal.write(&out.protocol());
    });
  }

  // The types of the messages Q sent X for `vault` so far.
  std::vector<int> sentToX(const std::string& vault) {
    std::vector<int> types;
    const std::string prefix = "paxos recv " + q_instance_.guid + " ";
    for (const std::string& line : x_->receivedLines()) {
      if (line.rfind(prefix, 0) != 0) continue;
      const std::string rest = line.substr(prefix.size());
      const auto blank = rest.find(' ');
      if (rest.substr(blank + 1, vault.size() + 1) == vault + " ")
        types.push_back(std::stoi(rest.substr(0, blank)));
    }
    return types;
  }

  // Waits until Q has answered X's decision: nothing else of X's reached a
  // replica, so Q asks X to join the configuration the decision names.
  bool answered(const std::string& vault) {
    return waitUntil(
        [&] {
          for (const int type : sentToX(vault))
            if (type == raru::paxos::msg_join_request || type == raru::paxos::msg_performed)
              return true;
          return false;
        },
        kNodeDeadline);
  }

  // T1 creates `vault` with `view`, writes two records and waits until Q's
  // copy stands at T1's slot; returns that copy.
  StoredVault createWithTwoRecords(const std::string& vault, const std::string& view) {
    EXPECT_EQ(t1_->command("vault create " + vault + " " + view), "ok");
    EXPECT_EQ(t1_->command("vault put " + vault + " secret " + hexOf("the real secret")), "ok");
    EXPECT_EQ(t1_->command("vault put " + vault + " second " + hexOf("two")), "ok");
    return sameAtQ(vault);
  }

  // Waits until Q's copy of `vault` equals T1's (records and slot); returns
  // T1's.
  StoredVault sameAtQ(const std::string& vault) {
    StoredVault atT1;
    EXPECT_TRUE(waitUntil(
        [&] {
          atT1 = readVault(t1Db(), vault);
          return atT1.slot > 0 && readVault(qDb(), vault) == atT1;
        },
        kNodeDeadline))
        << "T1 at slot " << atT1.slot << ", Q at " << readVault(qDb(), vault).slot;
    return atT1;
  }

  std::filesystem::path t1Db() const { return t1Setup_.dir / "raru" / "raru.db"; }
  std::filesystem::path qDb() const { return q_instance_.instanceDir() / "raru" / "raru.db"; }

  QuorumdInstance q_instance_ = makeQuorumdInstance("127.0.0.3");
  NodeSetup t1Setup_ = makeNodeDir("127.0.0.1");
  NodeSetup xSetup_ = makeNodeDir("127.0.0.4");
  std::unique_ptr<QuorumdProcess> q_;
  std::unique_ptr<NodeProcess> t1_;
  std::unique_ptr<NodeProcess> x_;
};

// X, in no configuration of the vault under an id of its own, joins a
// configuration {X: 100, Q: 1} that starts at the slot after the last one
// T1 wrote, asks Q for the vault's state, and sends a decision of that
// slot: a write over the secret, or the vault's destruction. Q sends X
// nothing but the request to join, neither copy changes, and T1's next
// write is performed at both.
TEST_F(QuorumdVaultJoin, AStrangersJoinGetsItNoStateAndItsDecisionChangesNothing) {
  struct Case {
    const char* vault;
    std::int32_t type;
    std::string operation;
  };
  const std::vector<Case> cases = {
      {"rewritten", raru::paxos::ProposalType::MODIFY,
       raru::testing::compareAndExecuteRequest(
           {}, {raru::makeSetAction("secret", "FAKE from the stranger")})},
      {"destroyed", raru::paxos::ProposalType::DIE_YOU_GRAVY_SUCKING_PIG_DOG, "destroyed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vault);
    const std::string vault = c.vault;
    const StoredVault before =
        createWithTwoRecords(vault, t1Setup_.guid + ":1," + q_instance_.guid + ":1");
    if (HasFailure()) return;
    const std::int64_t next = before.slot + 1;
    std::set<raru::paxos::WeightedReplica> own = {
        raru::paxos::makeWeightedReplica(address(xSetup_.guid, vault), 100),
        raru::paxos::makeWeightedReplica(address(q_instance_.guid, vault), 1)};
    xJoins(vault, raru::paxos::makeConfiguration(next, own));
    xSends(raru::paxos::msg_sync_request, vault, [](net::messaging::ThriftBuffer& out) {
      out.serializer().writeString(std::string(16, 's'));
    });
    xDecides(vault, next, next,
             raru::paxos::makeProposal(
                 Guid::fromString(xSetup_.guid), 1, c.type,
                 c.type == raru::paxos::ProposalType::MODIFY ? c.operation : vault));
    ASSERT_TRUE(answered(vault));

    for (const auto& db : {t1Db(), qDb()}) {
      const StoredVault now = readVault(db, vault);
      EXPECT_EQ(now.slot, before.slot) << db;
      EXPECT_EQ(now.records, before.records) << db;
    }
    ASSERT_EQ(t1_->command("vault put " + vault + " third " + hexOf("three")), "ok");
    const StoredVault after = sameAtQ(vault);
    EXPECT_EQ(after.slot, next);
    EXPECT_EQ(after.records.at("secret"), "the real secret");
    EXPECT_EQ(after.records.at("third"), "three");
    for (const int type : sentToX(vault)) EXPECT_EQ(type, raru::paxos::msg_join_request);
  }
}

// X is a member of the vault's configuration (listed, running no replica:
// T1 and Q weigh the majority) and tells Q of a configuration {Q: 1, X: 2}
// that was never decided, from the slot after T1's last write, then sends a
// decision of it. Q performs nothing of it, and every write of T1 after it,
// in the configuration the vault decided.
TEST_F(QuorumdVaultJoin, AMembersJoinOfAConfigurationNeverDecidedChangesNothing) {
  const std::string vault = "listed";
  const StoredVault before = createWithTwoRecords(
      vault, t1Setup_.guid + ":1," + q_instance_.guid + ":1," + xSetup_.guid + ":1");
  if (HasFailure()) return;
  const std::int64_t next = before.slot + 1;
  std::set<raru::paxos::WeightedReplica> never = {
      raru::paxos::makeWeightedReplica(address(q_instance_.guid, vault), 1),
      raru::paxos::makeWeightedReplica(address(xSetup_.guid, vault), 2)};
  xJoins(vault, raru::paxos::makeConfiguration(next, never));
  xDecides(vault, next, next,
           raru::paxos::makeProposal(
               Guid::fromString(xSetup_.guid), 1, raru::paxos::ProposalType::MODIFY,
               raru::testing::compareAndExecuteRequest(
                   {}, {raru::makeSetAction("secret", "from a configuration never decided")})));
  ASSERT_TRUE(answered(vault));

  for (const char* key : {"third", "fourth"})
    ASSERT_EQ(t1_->command("vault put " + vault + " " + key + " " + hexOf(key)), "ok");
  const StoredVault after = sameAtQ(vault);
  EXPECT_EQ(after.slot, next + 1);
  EXPECT_EQ(after.records.at("secret"), "the real secret");
  EXPECT_EQ(after.records.at("fourth"), "fourth");
}

}  // namespace
}  // namespace arbiter::testing
