#pragma once

// Nodes of one vault on the production stack: the real roles in the real
// host (Replicator, DefaultRoleFactory) over "paxos.db" with its group
// commit, and the vault backends on "raru.db" sharing the commit of each
// loop turn (PerformTurn), stepped by the test on one virtual clock. The
// test carries every message a node sends, as the message service would,
// and may drop, hold or change some of them. Test code.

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

namespace raru::testing {

inline const char* const kVault = "v";

// A compare-and-execute that sets `key` to `value`.
inline std::string writeOf(const std::string& key, const std::string& value) {
  Action set;
  set.__set_type(ActionType::SET);
  set.__set_keyName(key);
  set.__set_stringValue(value);
  return compareAndExecuteRequest({}, {set});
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
// earlier. `vfs`: the VFS that "raru.db" is opened through (a fault VFS),
// or null.
struct VaultNode {
  VaultNode(kelda::ManualClock& clock, const paxos::Configuration& initial, const Guid& guid,
            const char* vfs = nullptr)
      : loop("vaultnodes", 20, 60, clock), id(guid) {
    {
      paxos::SqliteStorageProvider consensus(dir.path().string(), nullptr);
      consensus.makeReplicatorStorage()->insert(kVault, 0);
    }
    store = std::make_shared<persistence::SqliteStore>((dir / "raru.db").string(), vfs);
    if (!store->open()) throw std::runtime_error("raru.db does not open");
    store->addConfig(kVault, initial);
  }

  void start(const std::vector<Guid>& peers) {
    for (const Guid& peer : peers) sessions.connected.insert(peer);
    replicator =
        paxos::Replicator::create(id,
                                  boost::make_shared<RaruBackendFactory>(
                                      store, [this](RaruBackend& made) { backend = &made; }),
                                  boost::make_shared<paxos::DefaultRoleFactory>(),
                                  dir.path().string(), sessions, 15, loop, true);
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
  // The vault's backend as last opened (valid while the vault lives).
  RaruBackend* backend = nullptr;
};

class VaultNodesTest : public ::testing::Test {
 protected:
  ~VaultNodesTest() override {
    stopNodes();
    feature_level_->setForTesting(FeatureLevel::kDefaultLevel, FeatureLevel::kDefaultLevel);
  }

  // Fixed ids: every run of a case is the same.
  static Guid nodeId(std::uint8_t index) {
    Guid::Bytes bytes{};
    bytes[15] = index;
    return Guid(bytes);
  }

  // Nodes A and B, which hold the vault in configuration 1 with the weights
  // `weightA` and `weightB`, at feature level `level` (from 256 on a caller
  // hears of its command once a quorum of the configuration performed it).
  // `vfsA`: the VFS of A's "raru.db", or null.
  void startNodes(std::uint32_t level, const char* vfsA = nullptr, std::int32_t weightA = 1,
                  std::int32_t weightB = 1) {
    stopNodes();
    feature_level_->setForTesting(level, level);
    const Guid a = nodeId(1), b = nodeId(2);
    const paxos::Configuration initial = paxos::makeConfiguration(
        1, {paxos::makeWeightedReplica(paxos::makeAddress(a, kVault), weightA),
            paxos::makeWeightedReplica(paxos::makeAddress(b, kVault), weightB)});
    nodes_.push_back(std::make_unique<VaultNode>(clock_, initial, a, vfsA));
    nodes_.push_back(std::make_unique<VaultNode>(clock_, initial, b));
    nodes_[0]->start({b});
    nodes_[1]->start({a});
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
          const auto type = static_cast<paxos::MessageType>(s.mflags);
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

  // Node B (the second) campaigns, and both nodes see it lead the vault.
  // A's own campaign at its start, delayed by its place in the
  // configuration, is over first: it would take the lead from B later.
  void makeBLead() {
    VaultNode& a = *nodes_[0];
    VaultNode& b = *nodes_[1];
    ASSERT_TRUE(a.vault() && b.vault());
    runFor(boost::posix_time::seconds(1));
    onNode(1, [&] { b.vault()->campaign(); });
    const paxos::Address leading = paxos::makeAddress(b.id, kVault);
    ASSERT_TRUE(settle([&] {
      return a.vault()->current_leader() == leading && b.vault()->current_leader() == leading;
    })) << "B does not lead";
  }

  // Pumps (and releases what waits for A once release_ allows), moving
  // virtual time on in 10 ms steps, until `done` holds or two virtual
  // minutes have passed.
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

  // Pumps and moves virtual time on in 10 ms steps for `duration`: the
  // delayed campaigns of a start, for one, are over then.
  void runFor(boost::posix_time::time_duration duration) {
    for (boost::posix_time::time_duration passed; passed < duration;
         passed += boost::posix_time::milliseconds(10)) {
      pump();
      clock_.advance(boost::posix_time::milliseconds(10));
    }
    pump();
  }

  // Runs `work` on node `i`'s loop, then everything it leads to.
  void onNode(std::size_t i, const std::function<void()>& work) {
    nodes_[i]->loop.post(work);
    pump();
  }

  TestInstance& instance_ = TestInstance::get();  // first: the process set-up
  SingletonWrapper<FeatureLevel> feature_level_;
  kelda::ManualClock clock_;
  std::vector<std::unique_ptr<VaultNode>> nodes_;
  std::function<bool(const VaultNode& from, const VaultNode& to, paxos::MessageType type)> drop_;
  // Which messages to A wait, and when they may go.
  std::function<bool(paxos::MessageType type)> hold_;
  std::function<bool()> release_;
  std::vector<std::pair<Guid, paxos::testing::FakeSession::Sent>> held_;
};

}  // namespace raru::testing
