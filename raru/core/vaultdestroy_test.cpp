// A vault destroyed on the production stack: the real roles in the real host
// (Replicator, DefaultRoleFactory) over "paxos.db" with its group commit, and
// the vault backends on "raru.db" sharing the commit of each loop turn
// (PerformTurn), on two nodes stepped by the test on one virtual clock. The
// test carries every message a node sends, as the message service would,
// and may drop some of them.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/guid.h"
#include "common/classlib/singleton.h"
#include "common/classlib/testing/test_instance.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/core/rarubackend.h"
#include "raru/paxos/host/replicatedstatemachineimpl.h"
#include "raru/paxos/host/replicator.h"
#include "raru/paxos/host/testing/fakesession.h"
#include "raru/paxos/roles/defaultrolefactory.h"
#include "raru/paxos/roles/errorcode.h"
#include "raru/paxos/storage/sqlitestorageprovider.h"
#include "raru/persistence/sqlitestore.h"
#include "raru/testing/compareandexecute.h"
#include "testsupport/temp_dir.h"
#include "upgrade/featurelevel.h"

namespace raru {
namespace {

using paxos::MessageType;

const char* const kVault = "v";

// A compare-and-execute that sets `key` to `value`.
std::string writeOf(const std::string& key, const std::string& value) {
  Action set;
  set.__set_type(ActionType::SET);
  set.__set_keyName(key);
  set.__set_stringValue(value);
  return testing::compareAndExecuteRequest({}, {set});
}

// What a caller heard: nothing yet, or the error and the result.
struct Heard {
  bool answered = false;
  boost::system::error_code error;
  std::string result;
  int calls = 0;
  paxos::ReplicatedStateMachine::ResultCallback callback() {
    return [this](const boost::system::error_code& e, const std::string& r) {
      answered = true;
      error = e;
      result = r;
      ++calls;
    };
  }
};

// One node: its consensus database and vault store in a directory of its
// own, the vault made on both before the node starts, as if created
// earlier.
struct Node {
  Node(kelda::ManualClock& clock, const paxos::Configuration& initial, const Guid& guid)
      : loop("destroytest", 20, 60, clock), id(guid) {
    {
      paxos::SqliteStorageProvider consensus(dir.path().string(), nullptr);
      consensus.makeReplicatorStorage()->insert(kVault, 0);
    }
    store = std::make_shared<persistence::SqliteStore>((dir / "raru.db").string());
    if (!store->open()) throw std::runtime_error("raru.db does not open");
    store->addConfig(kVault, initial);
  }

  void start(const Guid& peer) {
    sessions.connected.insert(peer);
    replicator = paxos::Replicator::create(
        id, boost::make_shared<RaruBackendFactory>(store, [](RaruBackend&) {}),
        boost::make_shared<paxos::DefaultRoleFactory>(), dir.path().string(), sessions, 15, loop,
        true);
  }

  boost::shared_ptr<paxos::ReplicatedStateMachineImpl> vault() {
    return boost::dynamic_pointer_cast<paxos::ReplicatedStateMachineImpl>(
        replicator->getStateMachine(kVault));
  }

  kelda::EventLoop loop;
  const Guid id;
  testsupport::TempDir dir;
  std::shared_ptr<persistence::SqliteStore> store;
  paxos::testing::FakeSessionProvider sessions;
  boost::shared_ptr<paxos::Replicator> replicator;
};

class VaultDestroyTest : public ::testing::Test {
 protected:
  ~VaultDestroyTest() override {
    stopNodes();
    feature_level_->setForTesting(FeatureLevel::kDefaultLevel, FeatureLevel::kDefaultLevel);
  }

  // Fixed ids: every run of a case is the same.
  static Guid nodeId(std::uint8_t index) {
    Guid::Bytes bytes{};
    bytes[15] = index;
    return Guid(bytes);
  }

  // Nodes A and B, which hold the vault in configuration 1, weight 1 each,
  // at feature level `level` (from 256 on a caller hears of its command once
  // a quorum of the configuration performed it).
  void startNodes(std::uint32_t level) {
    stopNodes();
    feature_level_->setForTesting(level, level);
    const Guid a = nodeId(1), b = nodeId(2);
    const paxos::Configuration initial =
        paxos::makeConfiguration(1, {paxos::makeWeightedReplica(paxos::makeAddress(a, kVault), 1),
                                     paxos::makeWeightedReplica(paxos::makeAddress(b, kVault), 1)});
    nodes_.push_back(std::make_unique<Node>(clock_, initial, a));
    nodes_.push_back(std::make_unique<Node>(clock_, initial, b));
    nodes_[0]->start(b);
    nodes_[1]->start(a);
    pump();
  }

  void stopNodes() {
    for (auto& node : nodes_) node->replicator.reset();
    for (auto& node : nodes_) node->loop.runUntilIdle();
    nodes_.clear();
    drop_ = nullptr;
    hold_ = nullptr;
    release_ = nullptr;
    held_.clear();
  }

  // Runs every loop and carries every message not dropped until all are
  // idle and no message is under way; those to A that hold_ picks wait in
  // held_ instead.
  void pump() {
    for (bool moved = true; moved;) {
      moved = false;
      for (auto& node : nodes_) node->loop.runUntilIdle();
      for (auto& node : nodes_) {
        auto sent = std::move(node->sessions.session->sent);
        node->sessions.session->sent.clear();
        for (const auto& s : sent) {
          const auto type = static_cast<MessageType>(s.mflags);
          for (auto& to : nodes_) {
            if (to->id != s.destination || (drop_ && drop_(*node, *to, type))) continue;
            if (hold_ && to == nodes_[0] && hold_(type)) {
              held_.push_back({node->id, s});
              continue;
            }
            moved = true;
            to->replicator->dispatcher().callback()->handle(s.message, node->id, s.mflags);
          }
        }
      }
    }
  }

  // Hands A every held message, one after the other, before its loop runs
  // again: what they set off at A happens in one turn of its loop.
  void releaseToA() {
    auto held = std::move(held_);
    held_.clear();
    for (const auto& [from, s] : held)
      nodes_[0]->replicator->dispatcher().callback()->handle(s.message, from, s.mflags);
  }

  // Pumps (and releases what waits for A once release_ allows), moving
  // virtual time on in 10 ms steps, until `done` holds or two virtual
  // minutes have passed.
  // Node B (the second) campaigns, and both nodes see it lead the vault.
  void makeBLead() {
    Node& a = *nodes_[0];
    Node& b = *nodes_[1];
    ASSERT_TRUE(a.vault() && b.vault());
    onNode(1, [&] { b.vault()->campaign(); });
    const paxos::Address leading = paxos::makeAddress(b.id, kVault);
    ASSERT_TRUE(settle([&] {
      return a.vault()->current_leader() == leading && b.vault()->current_leader() == leading;
    })) << "B does not lead";
  }

  bool settle(const std::function<bool()>& done) {
    for (int step = 0; step < 12000; ++step) {
      pump();
      if (done()) return true;
      if (!held_.empty() && (!release_ || release_())) {
        releaseToA();
        continue;
      }
      clock_.advance(boost::posix_time::milliseconds(10));
    }
    return done();
  }

  // Runs `work` on node `i`'s loop, then everything it leads to.
  void onNode(std::size_t i, const std::function<void()>& work) {
    nodes_[i]->loop.post(work);
    pump();
  }

  TestInstance& instance_ = TestInstance::get();  // first: the process set-up
  SingletonWrapper<FeatureLevel> feature_level_;
  kelda::ManualClock clock_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::function<bool(const Node& from, const Node& to, MessageType type)> drop_;
  // Which messages to A wait, and when they may go.
  std::function<bool(MessageType type)> hold_;
  std::function<bool()> release_;
  std::vector<std::pair<Guid, paxos::testing::FakeSession::Sent>> held_;
};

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
