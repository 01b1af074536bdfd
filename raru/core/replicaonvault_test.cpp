// The consensus replica performing decided commands on a vault over its
// SQLite store, as a node does.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "raru/core/rarubackend.h"
#include "raru/paxos/host/statscollector.h"
#include "raru/paxos/roles/acceptor.h"
#include "raru/paxos/roles/crossreplicasharedstate.h"
#include "raru/paxos/roles/heartbeatmonitor.h"
#include "raru/paxos/roles/replica.h"
#include "raru/paxos/roles/rolemessages.h"
#include "raru/paxos/roles/testing/heardstoragefailures.h"
#include "raru/paxos/roles/testing/rolefixture.h"
#include "raru/persistence/sqlitestore.h"
#include "raru/testing/compareandexecute.h"
#include "testsupport/temp_dir.h"

namespace raru {
namespace {

using paxos::testing::nodeAddress;
using paxos::testing::nodeGuid;

std::string request(ActionType::type type, const std::string& key, const std::string& text,
                    std::int64_t number = 0) {
  Action action;
  action.__set_type(type);
  action.__set_keyName(key);
  if (type == ActionType::ADD) {
    action.__set_intValue(number);
  } else {
    action.__set_stringValue(text);
  }
  return testing::compareAndExecuteRequest({}, {action});
}

// Replica 1 of a three-node configuration of vault "sm", over a RaruBackend
// on "raru.db" in a fresh folder; the decisions come from node 2.
class ReplicaOnVaultTest : public paxos::testing::RoleFixture {
 protected:
  ReplicaOnVaultTest() {
    acceptor_ = boost::make_shared<paxos::Acceptor>(env_.local, configuration_.first_slot, sender_,
                                                    acceptor_storage_, shared_, env_.trace);
    onLoop([&] {
      replica_ =
          boost::make_shared<paxos::Replica>(shared_, configuration_, sender_, acceptor_, *stats_,
                                             monitor_, env_.trace, paxos::nullConfiguration, 32);
    });
  }
  ~ReplicaOnVaultTest() override {
    onLoop([&] { replica_.reset(); });
  }

  void decide(std::int64_t slot, const paxos::Proposal& proposal) {
    const auto body = paxos::serialize_slot_proposal(slot, proposal);
    const std::vector<std::uint8_t> bytes(body->data(), body->data() + body->size());
    onLoop([&] {
      net::messaging::ThriftDeserializer reader;
      reader.reset(bytes.data(), bytes.size());
      replica_->handle_message(nodeAddress(2), paxos::msg_decision, reader);
    });
  }
  static paxos::Proposal command(std::int64_t id, const std::string& operation) {
    return paxos::makeProposal(nodeGuid(3), id, paxos::ProposalType::MODIFY, operation);
  }
  std::string stored(const std::string& key) {
    std::string value;
    return store_->get("sm", key, value) ? value : "(none)";
  }

  paxos::testing::HeardStorageFailures heard_;
  testsupport::TempDir dir_;
  // Open before the backend reads its executed slot.
  std::shared_ptr<persistence::SqliteStore> store_ = [this] {
    auto store = std::make_shared<persistence::SqliteStore>((dir_ / "raru.db").string());
    EXPECT_TRUE(store->open());
    return store;
  }();
  boost::shared_ptr<RaruBackend> backend_ = boost::make_shared<RaruBackend>("sm", store_);
  paxos::Configuration configuration_ =
      paxos::testing::weightedConfiguration(1, {{1, 1}, {2, 1}, {3, 1}});
  paxos::CrossReplicaSharedState shared_{
      env_.local, *backend_, env_.ids, [](const paxos::Proposal&) {}, 32, env_.dispatcher};
  boost::shared_ptr<paxos::Acceptor::Storage> acceptor_storage_ =
      paxos::testing::MemoryStorageProvider(env_.store)
          .makeReplicatorStorage()
          ->makeAcceptorStorage("sm");
  boost::shared_ptr<paxos::Acceptor> acceptor_;
  boost::shared_ptr<paxos::StatsCollector> stats_ = paxos::StatsCollector::create(env_.loop);
  boost::shared_ptr<paxos::HeartbeatMonitor> monitor_ = paxos::HeartbeatMonitor::create(env_.loop);
  boost::shared_ptr<paxos::Replica> replica_;
};

// A peer that reuses a command's id gets it decided twice, the same way on
// every replica: the second decision's slot is passed over, the command
// acts once, and nothing of it is taken for a failure of this node's own
// store (which would end every process that holds the vault, again at
// each restart).
TEST_F(ReplicaOnVaultTest, ACommandDecidedTwiceActsOnceAndTheVaultGoesOn) {
  decide(1, command(1, request(ActionType::SET, "n", "0")));
  decide(2, command(2, request(ActionType::ADD, "n", "", 5)));
  decide(3, command(3, request(ActionType::ADD, "n", "", 10)));
  decide(4, command(2, request(ActionType::ADD, "n", "", 5)));         // the same bytes
  decide(5, command(3, request(ActionType::SET, "other", "stolen")));  // other bytes
  decide(6, command(4, request(ActionType::ADD, "n", "", 100)));
  EXPECT_EQ(stored("n"), "115");
  EXPECT_EQ(stored("other"), "(none)");
  EXPECT_EQ(backend_->getLastExecuted(), 6);
  EXPECT_EQ(store_->getExecuted("sm"), 6);
  EXPECT_TRUE(heard_.heard().empty());
  EXPECT_FALSE(shared_.perform_failed);
  const auto first = store_->findInOperationLog("sm", command(2, "").id);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->slot, 2);
}

}  // namespace
}  // namespace raru
