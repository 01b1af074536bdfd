// The consensus replica performing decided commands on a vault over its
// SQLite store, as a node does.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/make_shared.hpp>

#include "common/sqlite/testing/faultvfs.h"
#include "raru/core/rarubackend.h"
#include "raru/core/testing/failingallocation.h"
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
using ::sqlite::testing::FaultVfs;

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

// The backend as the replica sees it, with a hook right after the lookup
// of a command performed already (the first step of a perform) and one
// right before a reconfiguration's change: between the two the replica
// reads the reconfiguration's bytes.
class HookedMachine : public paxos::StateMachineWrapper {
 public:
  using StateMachineWrapper::StateMachineWrapper;
  std::optional<paxos::OperationLogEntry> findPerformed(const paxos::ProposalId& id,
                                                        std::int64_t fromSlot) override {
    std::optional<paxos::OperationLogEntry> found =
        StateMachineWrapper::findPerformed(id, fromSlot);
    if (afterLookup) afterLookup();
    return found;
  }
  bool executeConditionalConfigurationChange(const paxos::ProposalId& id, std::int64_t slot,
                                             std::int64_t maxConfigurationId,
                                             const paxos::Configuration& configuration,
                                             std::string& result) override {
    if (beforeReconfigure) beforeReconfigure();
    return StateMachineWrapper::executeConditionalConfigurationChange(id, slot, maxConfigurationId,
                                                                      configuration, result);
  }
  std::function<void()> afterLookup;
  std::function<void()> beforeReconfigure;
};

// Replica 1 of a three-node configuration of vault "sm", over a RaruBackend
// on "raru.db" in a fresh folder, opened through a VFS that can fail its
// reads and writes; the decisions come from node 2.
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
  FaultVfs vfs_{"replica-on-vault"};  // outlives the store
  // Open before the backend reads its executed slot.
  std::shared_ptr<persistence::SqliteStore> store_ = [this] {
    auto store =
        std::make_shared<persistence::SqliteStore>((dir_ / "raru.db").string(), vfs_.name());
    EXPECT_TRUE(store->open());
    return store;
  }();
  boost::shared_ptr<RaruBackend> backend_ = boost::make_shared<RaruBackend>("sm", store_);
  HookedMachine machine_{backend_};
  paxos::Configuration configuration_ =
      paxos::testing::weightedConfiguration(1, {{1, 1}, {2, 1}, {3, 1}});
  paxos::CrossReplicaSharedState shared_{
      env_.local, machine_, env_.ids, [](const paxos::Proposal&) {}, 32, env_.dispatcher};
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

// A reconfiguration's perform that runs out of memory while the replica
// reads its bytes, or anywhere else between the lookup before it and the
// state machine's change, fails on this node alone: its bytes decode on
// every replica. So the failure is the node's own, whichever allocation it
// is (each in turn, one per try): the process's handler hears it, nothing
// takes the reconfiguration for one no replica can perform, and the vault
// stays at its slot, until the try in which nothing fails performs it.
TEST_F(ReplicaOnVaultTest, RunningOutOfMemoryWhileReadingAReconfigurationIsTheNodesOwn) {
  decide(1, command(1, request(ActionType::SET, "k", "1")));
  const paxos::Proposal reconfiguration = paxos::makeProposal(
      nodeGuid(3), 2, paxos::ProposalType::CONDITIONAL_RECONFIGURE,
      paxos::serialize_reconfiguration({paxos::makeWeightedReplica(nodeAddress(1), 1),
                                        paxos::makeWeightedReplica(nodeAddress(2), 1)},
                                       1));
  std::uint64_t failAt = 0;
  std::uint64_t between = 0;  // allocations from the lookup to the change
  machine_.afterLookup = [&] { testing::failNthAllocation(failAt); };
  machine_.beforeReconfigure = [&] {
    between = testing::allocationsCounted();
    testing::failNthAllocation(0);
  };
  for (failAt = 1;; ++failAt) {
    SCOPED_TRACE("allocation " + std::to_string(failAt));
    heard_.clear();
    between = 0;
    decide(2, reconfiguration);
    if (between != 0) break;  // nothing failed: performed
    std::vector<std::string> heard;
    for (const auto& failure : heard_.heard())
      heard.push_back(failure.subject + " slot " + std::to_string(failure.slot));
    EXPECT_EQ(heard, std::vector<std::string>{"state machine sm slot 2"});
    ASSERT_FALSE(shared_.unperformable) << "taken for the command's failure";
    EXPECT_EQ(backend_->getLastExecuted(), 1);
    EXPECT_EQ(store_->getExecuted("sm"), 1);
    // Restarted, the replica performs the slot again.
    shared_.perform_failed = false;
    ASSERT_LT(failAt, 10000u) << "the perform never got through";
  }
  EXPECT_GT(failAt, 1u);
  EXPECT_EQ(between, failAt - 1) << "an allocation failed but was not heard";
  EXPECT_TRUE(heard_.heard().empty());
  EXPECT_EQ(backend_->getLastExecuted(), 2);
  machine_.afterLookup = nullptr;
  machine_.beforeReconfigure = nullptr;
}

// A perform of this node that its store fails in, before it acts, and what
// the store failure's report names.
struct FailingPerform {
  const char* name;
  // Submits the local call that slot 2 then performs.
  std::function<paxos::ErrorCode(paxos::Replica&, paxos::ProposalCallback)> submit;
  const char* subject;
  std::int64_t slot;  // of the report
};

void PrintTo(const FailingPerform& perform, std::ostream* out) {
  *out << perform.name;
}

class ReplicaOnFailingVaultTest : public ReplicaOnVaultTest,
                                  public ::testing::WithParamInterface<FailingPerform> {};

// A read of this node's own store that fails in a perform, before the perform
// acts, is the node's failure, never the command's: the process's handler
// hears it (quorumd exits 244 there, to restart from what is stored), the
// vault is not stopped as one whose command no replica can perform, and the
// caller is not told that the vault is gone: its peers perform the slot,
// and the vault lives on. Slot 1 is performed; then a second connection's
// commit leaves this connection's page cache stale, so that the perform of
// slot 2 reads the file, and that read fails once.
TEST_P(ReplicaOnFailingVaultTest, AReadFailureBeforeThePerformActsIsTheNodesOwn) {
  const FailingPerform& c = GetParam();
  decide(1, command(1, request(ActionType::SET, "k", "1")));
  // Held by the callback too, which the shared state may outlive the test with.
  const auto heardByCaller = std::make_shared<std::vector<std::string>>();
  paxos::ErrorCode submitted = paxos::err_success;
  onLoop([&] {
    submitted = c.submit(
        *replica_, [heardByCaller](const boost::system::error_code& error, const std::string&) {
          heardByCaller->push_back(error.message());
        });
  });
  ASSERT_EQ(submitted, paxos::err_success);
  const auto placed = replica_->slot_window().find(2);
  ASSERT_NE(placed, replica_->slot_window().end());
  const paxos::Proposal local = placed->second.proposal;
  {
    persistence::SqliteStore other((dir_ / "raru.db").string(), vfs_.name());
    ASSERT_TRUE(other.open());
    other.set("elsewhere", "k", "v");
  }
  vfs_.onlyFiles("raru.db");
  vfs_.failAt(FaultVfs::Operation::read, 1, SQLITE_IOERR_READ);
  decide(2, local);
  vfs_.disarm();
  ASSERT_EQ(vfs_.failures(), 1u);

  std::vector<std::string> heard;
  for (const auto& failure : heard_.heard()) {
    heard.push_back(failure.subject + " slot " + std::to_string(failure.slot));
    EXPECT_NE(failure.reason.find("disk I/O error"), std::string::npos) << failure.reason;
  }
  EXPECT_EQ(heard,
            std::vector<std::string>{std::string(c.subject) + " slot " + std::to_string(c.slot)});
  EXPECT_FALSE(shared_.unperformable);
  EXPECT_TRUE(shared_.perform_failed);  // until the process restarts
  EXPECT_EQ(*heardByCaller, std::vector<std::string>{});
  EXPECT_EQ(stored("k"), "1");
  EXPECT_EQ(backend_->getLastExecuted(), 1);
  EXPECT_EQ(store_->getExecuted("sm"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Performs, ReplicaOnFailingVaultTest,
    ::testing::Values(FailingPerform{"TheLookupOfACommandPerformedAlready",
                                     [](paxos::Replica& replica, paxos::ProposalCallback callback) {
                                       return replica.submit(request(ActionType::SET, "k", "2"),
                                                             std::move(callback));
                                     },
                                     "state machine sm", 2},
                      FailingPerform{"TheLookupOfAReconfiguration",
                                     [](paxos::Replica& replica, paxos::ProposalCallback callback) {
                                       return replica.submit_reconfigure(
                                           {paxos::makeWeightedReplica(nodeAddress(1), 1),
                                            paxos::makeWeightedReplica(nodeAddress(2), 1)},
                                           1, std::move(callback));
                                     },
                                     "state machine sm", 2},
                      FailingPerform{"TheErasureOfADestroy",
                                     [](paxos::Replica& replica, paxos::ProposalCallback callback) {
                                       return replica.submit_destroy(std::move(callback));
                                     },
                                     "vault sm", 0}),
    [](const ::testing::TestParamInfo<FailingPerform>& info) { return info.param.name; });

}  // namespace
}  // namespace raru
