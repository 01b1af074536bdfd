// A vault destroyed on the production stack (testing/vaultnodes.h), on two
// nodes stepped by the test on one virtual clock.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/thriftio/thriftdeserializer.h"
#include "raru/core/testing/vaultnodes.h"
#include "raru/paxos/roles/errorcode.h"
#include "upgrade/featurelevel.h"

namespace raru {
namespace {

using paxos::MessageType;
using testing::Heard;
using testing::kVault;
using testing::writeOf;
using Node = testing::VaultNode;

class VaultDestroyTest : public testing::VaultNodesTest {};

// A write W of node A performed before the destroy D of its vault stands on
// every replica: it was decided at a slot below D's, and every replica that
// performs up to D performs it. Its caller hears W's outcome, never that
// the vault is destroyed: also when W's report waits for the commit of the
// very loop turn that then performs D (W, D and W2 proposed in one call to
// A, which follows B; the decisions come to A together), and
// when W still awaits the quorum of performs that its completion asks for
// (B's reports to A are lost here, and after D none can come). A write W2
// proposed after D is never performed: its caller hears that the vault is
// destroyed, as does D's.
TEST_F(VaultDestroyTest, AWritePerformedBeforeTheDestroyHearsItsOutcome) {
  struct Case {
    const char* name;
    std::uint32_t level;
    bool oneTurn;  // else W is performed before D is proposed
  };
  const std::vector<Case> cases = {
      {"quorum completion, one turn", FeatureLevel::kDefaultLevel, true},
      {"quorum completion, W in an earlier turn", FeatureLevel::kDefaultLevel, false},
      {"local completion, one turn", 255, true},
  };
  const auto destroyed = paxos::makeErrorCode(paxos::err_state_machine_destroyed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startNodes(c.level);
    Node& a = *nodes_[0];
    Node& b = *nodes_[1];
    const auto vault = a.vault();
    ASSERT_NO_FATAL_FAILURE(makeBLead());
    // B's word that it performed a command never reaches A.
    drop_ = [](const Node& from, const Node& to, MessageType type) {
      return &from != &to && (type == paxos::msg_performed || type == paxos::msg_slot_status);
    };
    if (c.oneTurn) {
      // Every decision waits until B has performed D; then A takes them all
      // in one turn, having performed nothing before.
      hold_ = [](MessageType type) { return type == paxos::msg_decision; };
      release_ = [&] {
        if (b.vault()) return false;
        EXPECT_EQ(a.store->getExecuted(kVault), 0) << "A performed W before the decisions came";
        return true;
      };
    }
    Heard w, d, w2;
    const auto propose = [&](Heard& heard, const std::string& request) {
      EXPECT_EQ(vault->propose_modification(request, heard.callback()), paxos::err_success);
    };
    if (c.oneTurn) {
      onNode(0, [&] {
        propose(w, writeOf("k0", "w"));
        EXPECT_EQ(vault->propose_destruction(d.callback()), paxos::err_success);
        propose(w2, writeOf("k0", "w2"));
      });
    } else {
      onNode(0, [&] { propose(w, writeOf("k0", "w")); });
      ASSERT_TRUE(settle([&] { return a.store->getExecuted(kVault) >= 1; }))
          << "W not performed at A";
      if (c.level >= 256) {
        EXPECT_FALSE(w.answered) << "W completed short of its quorum";
      }
      onNode(0, [&] {
        EXPECT_EQ(vault->propose_destruction(d.callback()), paxos::err_success);
        propose(w2, writeOf("k0", "w2"));
      });
    }
    ASSERT_TRUE(settle([&] { return w.answered && d.answered && w2.answered; }))
        << "W " << w.answered << ", D " << d.answered << ", W2 " << w2.answered;
    EXPECT_FALSE(a.vault()) << "A still holds the vault";
    EXPECT_EQ(w.error, paxos::makeErrorCode(paxos::err_success)) << w.error.message();
    EXPECT_FALSE(w.result.empty());
    if (!w.result.empty()) {
      net::messaging::ThriftDeserializer reader;
      reader.reset(reinterpret_cast<const std::uint8_t*>(w.result.data()), w.result.size());
      msg::CompareAndExecuteResult outcome;
      reader.read(outcome);
      EXPECT_TRUE(outcome.compareSuccess);
    }
    EXPECT_EQ(d.error, destroyed);
    EXPECT_EQ(w2.error, destroyed);
    EXPECT_EQ(w.calls + d.calls + w2.calls, 3);
    a.replicator->checkInvariants();
  }
}

// Node A follows B and learns no decision of B's any more: B decides and
// performs A's write W2 and then A's destroy D, and erases the vault; A,
// still holding it, hears of the destroy from B (msg_state_machine_destroyed,
// B's answer to a message of A's for the vault). W2 stands, so "destroyed"
// would tell its caller that it failed: as A cannot know what became of W2
// and D, their callers hear a time-out (the outcome is unknown). A write W1
// that A performed before, still awaiting the quorum of performs (B's
// reports to A are lost), hears its outcome.
TEST_F(VaultDestroyTest, ANodeToldOfTheDestroyAnswersWhatItDidNotPerformWithATimeOut) {
  startNodes(FeatureLevel::kDefaultLevel);
  Node& a = *nodes_[0];
  Node& b = *nodes_[1];
  const auto vault = a.vault();
  ASSERT_NO_FATAL_FAILURE(makeBLead());
  bool decisionsToA = true;
  drop_ = [&](const Node& from, const Node&, MessageType type) {
    return &from == &b && (type == paxos::msg_performed || type == paxos::msg_slot_status ||
                           (type == paxos::msg_decision && !decisionsToA));
  };
  Heard w1, w2, d;
  onNode(0, [&] {
    EXPECT_EQ(vault->propose_modification(writeOf("k0", "w1"), w1.callback()), paxos::err_success);
  });
  ASSERT_TRUE(settle([&] { return a.store->getExecuted(kVault) >= 1; })) << "W1 not performed";
  EXPECT_FALSE(w1.answered) << "W1 completed short of its quorum";
  decisionsToA = false;
  onNode(0, [&] {
    EXPECT_EQ(vault->propose_modification(writeOf("k0", "w2"), w2.callback()), paxos::err_success);
    EXPECT_EQ(vault->propose_destruction(d.callback()), paxos::err_success);
  });
  ASSERT_TRUE(settle([&] { return !b.vault() && w1.answered && w2.answered && d.answered; }))
      << "B holds the vault " << static_cast<bool>(b.vault()) << ", W1 " << w1.answered << ", W2 "
      << w2.answered << ", D " << d.answered;
  EXPECT_FALSE(a.vault()) << "A still holds the vault";
  EXPECT_EQ(a.store->getExecuted(kVault), 0) << "A's vault rows stay";
  EXPECT_EQ(w1.error, paxos::makeErrorCode(paxos::err_success)) << w1.error.message();
  EXPECT_FALSE(w1.result.empty());
  const auto unknown = paxos::makeErrorCode(paxos::err_timed_out);
  EXPECT_EQ(w2.error, unknown) << w2.error.message();
  EXPECT_EQ(d.error, unknown) << d.error.message();
  EXPECT_EQ(w1.calls + w2.calls + d.calls, 3);
  a.replicator->checkInvariants();
}

}  // namespace
}  // namespace raru
