// The performs of the vaults of a node over a real "raru.db", grouped as the
// Replicator wires them (the consensus database's CommitGroup, its end
// posted on the loop): one commit per loop turn, and nothing a perform owes
// (change events, the replication's reports) before that commit.
#include "raru/core/performturn.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/eventpublisher.h"
#include "common/classlib/testing/test_instance.h"
#include "common/sqlite/testing/faultvfs.h"
#include "raru/core/rarubackend.h"
#include "raru/paxos/roles/fatalstoragefailure.h"
#include "raru/paxos/roles/replicatorstorage.h"
#include "raru/paxos/roles/storageerror.h"
#include "raru/paxos/storage/sqlite/commitgroup.h"
#include "raru/paxos/storage/sqlite/testing/sqlitetest.h"
#include "raru/paxos/storage/sqlitestorageprovider.h"
#include "raru/persistence/sqlitestore.h"
#include "raru/testing/compareandexecute.h"
#include "testsupport/temp_dir.h"

namespace raru {
namespace {

using paxos::sqlite::testing::RawDatabase;
using ::sqlite::testing::FaultVfs;

std::string setRequest(const std::string& key, const std::string& value) {
  Action set;
  set.__set_type(ActionType::SET);
  set.__set_keyName(key);
  set.__set_stringValue(value);
  return testing::compareAndExecuteRequest({}, {set});
}

// A request no replica can perform: an action type that does not exist.
std::string unperformableRequest() {
  Action bad;
  bad.__set_type(static_cast<ActionType::type>(99));
  bad.__set_keyName("k");
  return testing::compareAndExecuteRequest({}, {bad});
}

paxos::ProposalId proposal(std::int64_t command) {
  return paxos::makeProposalId(std::string(16, '\xC1'), command);
}

// Records, in order, what the backends publish and what they report done
// or failed.
class Journal : public SynchronousEventSubscriber<SetEvent> {
 public:
  ~Journal() override { unsubscribeAll(); }
  void watch(RaruBackend& backend) {
    subscribe(backend);
    enable();
  }
  void onEvent(const SetEvent& e) override {
    lines.push_back("set " + e.vaultId + " " + e.key + "=" + e.stringValue.value_or("?"));
  }
  std::vector<std::string> lines;
};

// The vault store with a failure armed for the next begin of a
// transaction ("transaction") or of a savepoint ("savepoint").
class BeginFailingStore : public persistence::SqliteStore {
 public:
  using SqliteStore::SqliteStore;
  void beginTransaction() override {
    raiseArmed("transaction");
    SqliteStore::beginTransaction();
  }
  void beginSavepoint() override {
    raiseArmed("savepoint");
    SqliteStore::beginSavepoint();
  }
  std::string failing;  // empty: nothing fails

 private:
  void raiseArmed(const char* which) {
    if (failing != which) return;
    failing.clear();
    throw persistence::PersistenceException("cannot begin", SQLITE_IOERR);
  }
};

class PerformTurnTest : public ::testing::Test {
 protected:
  PerformTurnTest() {
    EXPECT_TRUE(store_->open());
    storage_ = provider_.makeReplicatorStorage();
    group_ = storage_->enableGroupCommit(
        [this](std::function<void()> task) { loop_.post(std::move(task)); });
    factory_->useCommitGroup(group_);
    for (const char* id : {"a", "b"}) {
      backends_[id] =
          boost::dynamic_pointer_cast<RaruBackend>(factory_->create(id, configuration()));
    }
  }
  ~PerformTurnTest() override {
    backends_.clear();
    loop_.runUntilIdle();
  }

  static paxos::Configuration configuration() {
    return paxos::makeConfiguration(
        1, {paxos::makeWeightedReplica(paxos::makeAddress(std::string(16, '\x33'), "v"), 1)});
  }

  // Queues the perform of `request` by vault `id` at `slot` on the loop, with
  // the report the replication asks for after it; a perform that throws is
  // journaled so.
  void queuePerform(const std::string& id, std::int64_t slot, const std::string& request) {
    loop_.post([this, id, slot, request] {
      RaruBackend& backend = *backends_.at(id);
      try {
        backend.execute(proposal(slot), slot, request);
      } catch (const std::exception&) {
        journal_.lines.push_back(id + " " + std::to_string(slot) + " threw");
        return;
      }
      const std::string name = id + " " + std::to_string(slot);
      backend.whenDurable([this, name] { journal_.lines.push_back(name + " done"); },
                          [this, name](const std::string& reason) {
                            journal_.lines.push_back(name + " failed");
                            reasons_.push_back(reason);
                          });
    });
  }

  // The keys of vault `id` in the file, as another process reads them.
  std::vector<std::string> storedKeys(const std::string& id) const {
    return RawDatabase((dir_ / "raru.db").string())
        .column("SELECT name FROM properties WHERE inst='" + id + "' ORDER BY name");
  }
  std::vector<std::string> storedExecuted(const std::string& id) const {
    return RawDatabase((dir_ / "raru.db").string())
        .column("SELECT seqno FROM meta WHERE inst='" + id + "'");
  }

  TestInstance& instance_ = TestInstance::get();  // first: the process set-up
  testsupport::TempDir dir_;
  kelda::ManualClock clock_{1000000};
  kelda::EventLoop loop_{"turn", 20, 60, clock_};
  FaultVfs vfs_{"performturn"};
  std::shared_ptr<BeginFailingStore> store_ =
      std::make_shared<BeginFailingStore>((dir_ / "raru.db").string(), vfs_.name());
  paxos::SqliteStorageProvider provider_{dir_.path().string(), nullptr, [] { return 4u; }};
  boost::shared_ptr<paxos::ReplicatorStorage> storage_;
  std::shared_ptr<paxos::sqlite::CommitGroup> group_;
  Journal journal_;
  // What the failed reports were told, in order.
  std::vector<std::string> reasons_;
  boost::shared_ptr<RaruBackendFactory> factory_ = boost::make_shared<RaruBackendFactory>(
      store_, [this](RaruBackend& backend) { journal_.watch(backend); });
  std::map<std::string, boost::shared_ptr<RaruBackend>> backends_;
};

// Two vaults' performs of one turn, one of them failing alone in between:
// one commit, one sync, and the events and reports after it, in order.
TEST_F(PerformTurnTest, ThePerformsOfOneTurnShareOneCommitAndReportAfterIt) {
  queuePerform("a", 1, setRequest("x", "1"));
  queuePerform("a", 2, unperformableRequest());
  queuePerform("b", 1, setRequest("y", "2"));
  std::vector<std::string> journalBeforeCommit{"not read"};
  std::vector<std::string> storedBeforeCommit{"not read"};
  loop_.post([&] {
    journalBeforeCommit = journal_.lines;
    storedBeforeCommit = storedKeys("a");
  });
  const std::uint64_t syncs = vfs_.count(FaultVfs::Operation::sync);
  loop_.runUntilIdle();

  EXPECT_EQ(journalBeforeCommit, std::vector<std::string>{"a 2 threw"});
  EXPECT_TRUE(storedBeforeCommit.empty());
  EXPECT_EQ(journal_.lines, (std::vector<std::string>{"a 2 threw", "set a x=1", "a 1 done",
                                                      "set b y=2", "b 1 done"}));
  EXPECT_EQ(storedKeys("a"), std::vector<std::string>{"x"});
  EXPECT_EQ(storedKeys("b"), std::vector<std::string>{"y"});
  EXPECT_EQ(storedExecuted("a"), std::vector<std::string>{"1"});
  EXPECT_EQ(backends_["a"]->getLastExecuted(), 1);
  EXPECT_EQ(group_->committed(), 1u);
  EXPECT_EQ(vfs_.count(FaultVfs::Operation::sync) - syncs, 1u);
}

// A command decided twice in one turn: the replication's lookup before the
// second perform finds the first one's entry, written in the open turn and
// not yet committed, and the horizon it gives bounds the search.
TEST_F(PerformTurnTest, ACommandPerformedEarlierInTheTurnIsFoundBeforeItsCommit) {
  std::optional<paxos::OperationLogEntry> found, beyond, committed;
  std::vector<std::string> storedBeforeCommit{"not read"};
  queuePerform("a", 1, setRequest("x", "1"));
  loop_.post([&] {
    found = backends_.at("a")->findPerformed(proposal(1), 1);
    beyond = backends_.at("a")->findPerformed(proposal(1), 2);
    storedBeforeCommit = storedKeys("a");
  });
  loop_.runUntilIdle();
  EXPECT_TRUE(storedBeforeCommit.empty());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->slot, 1);
  EXPECT_EQ(found->id, proposal(1));
  EXPECT_FALSE(beyond);
  loop_.post([&] { committed = backends_.at("a")->findPerformed(proposal(1), 1); });
  loop_.runUntilIdle();
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->result, found->result);
  EXPECT_FALSE(backends_.at("a")->findPerformed(proposal(2), 0));
}

// A commit that fails takes every perform of the turn with it: no event and
// no report leaves, every perform hears of the failure, nothing is stored.
TEST_F(PerformTurnTest, AFailedCommitReportsNothingAndTellsEveryPerform) {
  const std::int64_t slot = 1;
  std::uint64_t failed = 0;
  for (const auto& c : ::sqlite::testing::commitFaults()) {
    SCOPED_TRACE(c.name);
    journal_.lines.clear();
    reasons_.clear();
    queuePerform("a", slot, setRequest("x" + std::to_string(slot), "1"));
    queuePerform("b", slot, setRequest("y" + std::to_string(slot), "2"));
    // Runs after the performs, before the end of the turn.
    loop_.post([&] { vfs_.failAt(c.operation, 1, c.code); });
    loop_.runUntilIdle();
    vfs_.disarm();
    EXPECT_EQ(journal_.lines, (std::vector<std::string>{"a " + std::to_string(slot) + " failed",
                                                        "b " + std::to_string(slot) + " failed"}));
    EXPECT_EQ(group_->failed(), ++failed);
    // Each hears SQLite's reason, which the node's fatal line names.
    const std::string reason =
        std::string("Unable to commit transaction: ") + sqlite3_errstr(c.code);
    EXPECT_EQ(reasons_, (std::vector<std::string>{reason, reason}));
    EXPECT_TRUE(storedKeys("a").empty());
    EXPECT_TRUE(storedKeys("b").empty());
    // The backends stand where the store stands, before anything reads
    // them: nothing announces a slot that is not stored.
    EXPECT_EQ(backends_["a"]->getLastExecuted(), 0);
    EXPECT_EQ(backends_["b"]->getLastExecuted(), 0);
    // The replication stops such a vault; one opened again starts from the
    // store, where nothing of the turn is.
    loop_.post([&] {
      for (const char* id : {"a", "b"}) {
        backends_[id] = boost::dynamic_pointer_cast<RaruBackend>(factory_->open(id));
      }
    });
    loop_.runUntilIdle();
    EXPECT_EQ(backends_["a"]->getLastExecuted(), 0);
  }
}

// A use of the consensus database in the middle of a turn (the acceptor's
// pruning in a perform's garbage collection) commits the turn early. When
// the vault store's commit fails there, the caller of that use meets the
// consensus storage's own failure type, naming the vault store's reason,
// whatever the vault store threw: a failure of the node's store, which no
// caller can take for anything else. Every perform of the turn hears it,
// and the backends stand where the store stands.
TEST_F(PerformTurnTest, ACommitOfTheVaultStoreThatFailsEarlyFailsAsTheConsensusStorages) {
  queuePerform("a", 1, setRequest("x", "1"));
  queuePerform("b", 1, setRequest("y", "2"));
  bool typed = false;
  std::string what;
  std::int64_t executedAfter = -1;
  loop_.post([&] {
    vfs_.failAt(FaultVfs::Operation::write, 1, SQLITE_IOERR_WRITE);
    try {
      storage_->exists("elsewhere");
      ADD_FAILURE() << "the early commit did not fail";
    } catch (const paxos::StorageError& e) {
      typed = true;
      what = e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not the consensus storage's failure: " << e.what();
    }
    executedAfter = backends_.at("a")->getLastExecuted();
  });
  loop_.runUntilIdle();
  vfs_.disarm();
  EXPECT_TRUE(typed);
  EXPECT_NE(what.find("the commit of the partner database failed: Unable to commit transaction"),
            std::string::npos)
      << what;
  EXPECT_EQ(journal_.lines, (std::vector<std::string>{"a 1 failed", "b 1 failed"}));
  EXPECT_EQ(executedAfter, 0);
  EXPECT_EQ(backends_.at("b")->getLastExecuted(), 0);
  EXPECT_TRUE(storedKeys("a").empty());
  EXPECT_EQ(group_->failed(), 1u);
}

// A perform whose part of the turn does not begin (the turn's transaction,
// or the perform's savepoint in it) failed before its command ran, for no
// command: the failure is marked as the node's own, with the vault and the
// slot, and nothing of the perform is stored.
TEST_F(PerformTurnTest, APerformWhosePartOfTheTurnCannotBeginFailsAsTheNodesOwn) {
  for (const char* failing : {"transaction", "savepoint"}) {
    SCOPED_TRACE(failing);
    bool threw = false;
    std::optional<paxos::FatalStorageFailure> mark;
    loop_.post([&] {
      store_->failing = failing;
      try {
        backends_.at("a")->execute(proposal(1), 1, setRequest("x", "1"));
      } catch (const std::exception& e) {
        threw = true;
        if (const auto* fatal = boost::get_error_info<paxos::errinfo_fatal_storage_failure>(e))
          mark = *fatal;
      }
    });
    loop_.runUntilIdle();
    EXPECT_TRUE(threw);
    if (!mark) {
      ADD_FAILURE() << "not marked";
    } else {
      EXPECT_EQ(mark->subject, "vault a");
      EXPECT_EQ(mark->slot, 1);
      EXPECT_EQ(mark->reason, "cannot begin");
    }
    EXPECT_TRUE(storedKeys("a").empty());
    EXPECT_EQ(backends_.at("a")->getLastExecuted(), 0);
  }
}

// A read answers at once, so it may tell nothing uncommitted: the turn
// commits before it, and what the turn held has left by then.
TEST_F(PerformTurnTest, AReadEndsTheTurnFirst) {
  queuePerform("a", 1, setRequest("x", "1"));
  std::vector<std::string> journalAtRead;
  std::int64_t readExecuted = -1;
  loop_.post([&] {
    msg::StateMachineRequestHeader header;
    header.__set_type(msg::StateMachineRequestType::READ_VALUES);
    msg::ReadValuesRequest read;
    read.__set_keyNames({"x"});
    backends_["a"]->executeRead(net::messaging::serializeAll(header, read), readExecuted);
    journalAtRead = journal_.lines;
  });
  loop_.runUntilIdle();
  EXPECT_EQ(journalAtRead, (std::vector<std::string>{"set a x=1", "a 1 done"}));
  EXPECT_EQ(readExecuted, 1);
  EXPECT_EQ(group_->committed(), 1u);
}

}  // namespace
}  // namespace raru
