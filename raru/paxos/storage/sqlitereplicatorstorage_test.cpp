/*
 * Exercises the SQLite replicator storage, mostly over a real database file in a temporary
 * directory: the life of a row, epochs, tombstones, schema levels, injected I/O faults and latency
 * samples. The fixture opens the database through a fault-injecting VFS, and calling open() again
 * plays a restart over the same file. Results are checked both through the storage's own methods
 * and through a raw second connection that reads the tables. restore() stands for the start of a
 * host and is not a plain read: it also raises the stored epochs, and many expected ids below
 * count those calls.
 */
#include "raru/paxos/storage/sqlitereplicatorstorage.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional/optional_io.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/perfstats.h"
#include "common/classlib/testing/test_instance.h"
#include "common/sqlite/testing/faultvfs.h"
#include "raru/paxos/host/statscollector.h"
#include "raru/paxos/storage/sqlite/connection.h"
#include "raru/paxos/storage/sqlite/testing/sqlitetest.h"
#include "raru/paxos/storage/sqlitestorageprovider.h"
#include "testsupport/temp_dir.h"

namespace raru::paxos {
namespace {

using sqlite::testing::expectAFaultAtAnyReadStepRaises;
using ::sqlite::testing::FaultVfs;
using sqlite::testing::RawDatabase;
using sqlite::testing::storageErrorOf;
using Rows = std::vector<ReplicatorStorage::LiveRow>;

// A generated id holds the epoch in its upper 32 bits and a counter in its lower 32 bits, so one
// epoch step is 2^32. Epoch 3 with counter 2 gives 3 * 4294967296 + 2 = 12884901890.
constexpr std::int64_t kEpoch = std::int64_t{1} << 32;

// Keeps the order of the restored rows, so comparing the result also checks the sorting.
std::vector<std::string> ids(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.id);
  return out;
}

class SqliteReplicatorStorageTest : public ::testing::Test {
 protected:
  // PerfStats is a process-wide singleton that the latency test starts; stopping it here keeps it
  // from recording into later tests, even when that test ends early.
  ~SqliteReplicatorStorageTest() override { kelda::PerfStats::instance().stop(); }

  // A provider over the test's directory at feature level `level_`, through
  // the fault VFS (which lets everything through until armed).
  // Closes the database and starts over with an empty directory.
  void fresh() {
    // The handles go before the files, so no connection is left on a deleted database. storage_ is
    // null afterwards: a test must call open() before using it.
    storage_.reset();
    provider_.reset();
    connection_.reset();
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
  }

  // The old storage, provider and connection are released first, so the new connection starts from
  // what is in the file. The provider gets a callback and not a number, so a test may change
  // level_ while the storage is open and have a later upgradeSchema() see it.
  boost::shared_ptr<SqliteReplicatorStorage> open() {
    storage_.reset();
    provider_.reset();
    connection_.reset();
    provider_ = std::make_unique<SqliteStorageProvider>(
        dir_.path().string(), stats_.get(), [this] { return level_; }, vfs_.name());
    // makeReplicatorStorage() returns the interface and also brings the schema up to level_; the
    // cast gives the tests the concrete class, with methods such as bumpEpoch().
    storage_ =
        boost::dynamic_pointer_cast<SqliteReplicatorStorage>(provider_->makeReplicatorStorage());
    return storage_;
  }

  // As open(), but on a connection of the test's own, so that a test can
  // empty its page cache.
  void openDirect() {
    // The provider's schema update does not run on this path, so the tables must already be there
    // from an earlier open().
    storage_.reset();
    provider_.reset();
    connection_.reset();
    connection_ = std::make_shared<sqlite::Connection>(path(), vfs_.name());
    storage_ = boost::make_shared<SqliteReplicatorStorage>(connection_, stats_.get(),
                                                           [this] { return level_; });
  }

  // Each call raises the epoch of the rows by one, deleted rows included, so an extra call in a
  // test shifts the ids expected after it.
  Rows restore() {
    Rows rows;
    storage_->restoreAll(rows);
    return rows;
  }

  std::string path() const { return (dir_ / "paxos.db").string(); }

  // Uses a short-lived connection of its own that is not given the fault VFS's name. It sees
  // committed data only, which is what makes it fit to check what a failed call left behind.
  std::vector<std::string> raw(const std::string& sql) const {
    RawDatabase db(path());
    return db.column(sql);
  }

  TestInstance& instance_ = TestInstance::get();
  testsupport::TempDir dir_;
  FaultVfs vfs_{"replicator-storage-test"};  // outlives the connection
  kelda::ManualClock clock_;
  kelda::EventLoop loop_{"repstore", 20, 60, clock_};
  // The storage gets a raw pointer to this object, so it is declared before the storage members
  // and is destroyed after them.
  boost::shared_ptr<StatsCollector> stats_ = StatsCollector::create(loop_);
  // Read at call time through the lambdas above. Level 4 has tombstones but not yet the table of
  // left-out members.
  std::uint32_t level_ = 4;
  std::unique_ptr<SqliteStorageProvider> provider_;
  std::shared_ptr<sqlite::Connection> connection_;
  boost::shared_ptr<SqliteReplicatorStorage> storage_;
};

TEST_F(SqliteReplicatorStorageTest, LocationIsMemoryOnlyWhenExactlyMemory) {
  SqliteStorageProvider memory(":memory:", nullptr, [] { return 4u; });
  EXPECT_EQ(memory.path(), ":memory:");
  Rows rows;
  auto storage = memory.makeReplicatorStorage();
  storage->restoreAll(rows);
  EXPECT_TRUE(rows.empty());
  storage->insert("v", 0);
  for (const std::string name : {"x:memory:", ":memory:x"}) {
    SCOPED_TRACE(name);
    const auto directory = dir_ / name;
    // Only the opening of the database can fail here: the constructor stores the default
    // feature-level callback without calling it.
    EXPECT_TRUE(storageErrorOf([&] { SqliteStorageProvider(directory.string(), nullptr); }).raised);
    std::filesystem::create_directory(directory);
    SqliteStorageProvider provider(directory.string(), nullptr, [] { return 4u; });
    EXPECT_EQ(provider.path(), (directory / "paxos.db").string());
    EXPECT_TRUE(std::filesystem::exists(directory / "paxos.db"));
  }
}

// The steps build on each other and must keep their order: "gone" starts out marked deleted, is
// refused, then erased, then inserted afresh.
TEST_F(SqliteReplicatorStorageTest, RowsLifeTable) {
  open();
  storage_->insert("b", 0);
  storage_->insert("a", 0);
  storage_->insert("gone", 0);
  storage_->markDeleted("gone");
  struct Check {
    const char* name;
    std::function<void()> step;
    std::vector<std::string> live;  // restored afterwards (each start raises every epoch)
  };
  const std::vector<Check> checks = {
      {"restore: ascending, the deleted one left out", [] {}, {"a", "b"}},
      {"a row marked deleted is refused again",
       [&] {
         // Marking deleted keeps the row and only sets its time, so the id is still taken. That is
         // why exists() and wasDeleted() are both true while restore() leaves the row out.
         const auto refused = storageErrorOf([&] { storage_->insert("gone", 0); });
         EXPECT_TRUE(refused.constraint);
         EXPECT_TRUE(storage_->wasDeleted("gone"));
         EXPECT_TRUE(storage_->exists("gone"));
       },
       {"a", "b"}},
      {"a live row is refused again",
       [&] {
         EXPECT_TRUE(storageErrorOf([&] { storage_->insert("a", 0); }).constraint);
         EXPECT_FALSE(storage_->wasDeleted("a"));
       },
       {"a", "b"}},
      {"after erase the id is free",
       [&] {
         storage_->erase("gone");
         EXPECT_FALSE(storage_->exists("gone"));
         EXPECT_FALSE(storage_->wasDeleted("gone"));
         storage_->insert("gone", 0);
       },
       {"a", "b", "gone"}},
      {"ids without a row change nothing",
       [&] {
         // Updates and deletes that match no row are not errors, and none of them creates a row as
         // a side effect.
         storage_->markDeleted("none");
         storage_->erase("none");
         storage_->setHighestDefunctConfiguration("none", 5);
         EXPECT_FALSE(storage_->wasDeleted("none"));
         EXPECT_FALSE(storage_->exists("none"));
       },
       {"a", "b", "gone"}},
  };
  for (const auto& check : checks) {
    SCOPED_TRACE(check.name);
    check.step();
    EXPECT_EQ(ids(restore()), check.live);
  }
  // Marked deleted again: a new time.
  RawDatabase db(path());
  // Gives each row an old time that is easy to recognise, so that the next call must overwrite a
  // value and not merely fill in a null.
  db.exec("UPDATE replicated_state_machines SET deleted = '2000-01-01 00:00:00'");
  storage_->markDeleted("a");
  // Ids are stored with a four-byte big-endian length in front: 00000001 is the length 1 and 61 is
  // the letter "a".
  EXPECT_NE(db.column("SELECT deleted FROM replicated_state_machines WHERE hex(id) = '0000000161'"),
            (std::vector<std::string>{"2000-01-01 00:00:00"}));
}

TEST_F(SqliteReplicatorStorageTest, EveryStartRaisesEveryEpochDeletedRowsToo) {
  open();
  storage_->insert("live", 0);
  storage_->insert("dead", 0);
  storage_->markDeleted("dead");
  EXPECT_EQ(storage_->makeIdGenerator("live")->next(), 1);  // a new row: epoch 0
  for (std::int64_t start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    // One open() and one restore() make up a start. After the third, the epoch is 3 and the first
    // id is 3 * 2^32 + 1.
    open();
    EXPECT_EQ(ids(restore()), (std::vector<std::string>{"live"}));
    // From here on this local hides the ids() helper, so the helper has to be called before it.
    auto ids = storage_->makeIdGenerator("live");
    EXPECT_EQ(ids->next(), start * kEpoch + 1);
    EXPECT_EQ(ids->next(), start * kEpoch + 2);
    // Two equal values: the deleted row was raised along with the live one, although restoreAll()
    // does not return it.
    EXPECT_EQ(raw("SELECT epoch FROM replicated_state_machines ORDER BY epoch"),
              (std::vector<std::string>{std::to_string(start), std::to_string(start)}));
  }
}

TEST_F(SqliteReplicatorStorageTest, AnUsedUpCounterRaisesTheEpochAndReadsItBack) {
  open();
  storage_->insert("v", 0);
  restore();  // epoch 1
  // The last argument is the counter already used. With UINT32_MAX - 1 one id is left in epoch 1;
  // the call after it has to raise the epoch in the database.
  SqliteReplicatorStorage::IdGen ids("v", 1, storage_, UINT32_MAX - 1);
  EXPECT_EQ(ids.next(), kEpoch + UINT32_MAX);
  EXPECT_EQ(ids.next(), 2 * kEpoch);  // the new epoch, low half 0
  EXPECT_EQ(ids.next(), 2 * kEpoch + 1);
  EXPECT_EQ(raw("SELECT epoch FROM replicated_state_machines"), (std::vector<std::string>{"2"}));
  // The stored epoch is read back, not computed: another raise in between
  // shows.
  RawDatabase(path()).exec("UPDATE replicated_state_machines SET epoch = 7");
  // The generator last knew epoch 2, so a computed raise would give 3; the stored 7 gives 8.
  EXPECT_EQ(storage_->bumpEpoch("v"), 8 * kEpoch);
}

// A generator whose row is gone hands out nothing: epoch 0 would repeat ids.
TEST_F(SqliteReplicatorStorageTest, MissingRowsRaise) {
  open();
  const auto missing = storageErrorOf([&] { storage_->makeIdGenerator("none"); });
  EXPECT_TRUE(missing.raised);
  // SQLITE_DONE is the result of a query that ended without a row, so a missing row is told apart
  // from an I/O error.
  EXPECT_EQ(missing.code, SQLITE_DONE);
  storage_->insert("v", 0);
  // The counter starts used up, so the very first next() depends on the row being there to raise
  // its epoch.
  SqliteReplicatorStorage::IdGen ids("v", 0, storage_, UINT32_MAX);
  storage_->erase("v");
  EXPECT_TRUE(storageErrorOf([&] { ids.next(); }).raised);
  EXPECT_TRUE(storageErrorOf([&] { ids.next(); }).raised);  // still used up
  storage_->insert("v", 0);
  // The new row has epoch 0, the raise makes it 1, and the low half is 0, hence exactly 2^32.
  EXPECT_EQ(ids.next(), kEpoch);  // a raise that succeeds goes on
}

TEST_F(SqliteReplicatorStorageTest, HighestDefunctConfigurationByFeatureLevel) {
  struct Case {
    std::uint32_t level;
    std::int64_t restored;
  };
  // Level 2 has no place for the value, level 3 keeps it in the row, and level 4 adds the
  // tombstone table.
  for (const Case c : {Case{2, 0}, Case{3, 40}, Case{4, 40}}) {
    SCOPED_TRACE(c.level);
    // Starting from an empty directory makes each file at its own level, not upgraded from the
    // previous case.
    fresh();
    level_ = c.level;
    open();
    storage_->insert("v", 0);
    storage_->setHighestDefunctConfiguration("v", 40);  // no row changes under version 2
    const auto rows = restore();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].highestDefunctConfiguration, c.restored);
    // Without the tombstone table the clean-up leaves none.
    storage_->eraseAcceptorStateAndRow("v");
    EXPECT_EQ(static_cast<bool>(storage_->leftHighestDefunct("v")), c.level >= 4);
  }
  // A version-2 file moves on when the level rises: its row reads 0, then
  // takes the value.
  level_ = 2;
  fresh();
  open();
  storage_->insert("w", 0);
  level_ = 4;
  // Upgrades the open database in place; the storage object stays usable and takes the new value
  // without being reopened.
  storage_->upgradeSchema();
  EXPECT_EQ(restore().at(0).highestDefunctConfiguration, 0);
  storage_->setHighestDefunctConfiguration("w", 9);
  EXPECT_EQ(restore().at(0).highestDefunctConfiguration, 9);
  EXPECT_EQ(raw("PRAGMA user_version"), (std::vector<std::string>{"4"}));
}

TEST_F(SqliteReplicatorStorageTest, TheCleanUpLeavesATombstoneThatTheNextRowContinues) {
  open();
  storage_->insert("v", 0);
  restore();
  restore();  // epoch 2
  storage_->setHighestDefunctConfiguration("v", 30);
  auto acceptor = storage_->makeAcceptorStorage("v");
  BallotNumber promise;
  promise.__set_number(3);
  // One promise and one accepted value, so that the counts of zero below show that the clean-up
  // removed acceptor state that was really there.
  acceptor->set_ballot_number(30, promise);
  PValue value;
  value.__set_slot_number(31);
  acceptor->accept({value});
  storage_->eraseAcceptorStateAndRow("v");
  EXPECT_FALSE(storage_->exists("v"));
  EXPECT_EQ(raw("SELECT count(*) FROM accepted"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(raw("SELECT count(*) FROM ballot_numbers"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(storage_->leftHighestDefunct("v"), boost::optional<std::int64_t>(30));
  EXPECT_FALSE(storage_->leftHighestDefunct("w"));
  // A start keeps the tombstone as it is.
  open();
  // No live row is left to restore. The epoch in the tombstone is not raised by a start, so it
  // still reads 2 below.
  EXPECT_TRUE(restore().empty());
  EXPECT_EQ(raw("SELECT epoch || '/' || highest_defunct_configuration_id FROM left_state_machines"),
            (std::vector<std::string>{"2/30"}));
  storage_->insert("v", 30);
  EXPECT_FALSE(storage_->leftHighestDefunct("v"));
  // The insert takes the tombstone's epoch 2 plus one and uses the tombstone up. Starting at epoch
  // 0 instead would hand out ids the earlier row had already given.
  EXPECT_EQ(storage_->makeIdGenerator("v")->next(), 3 * kEpoch + 1);
  EXPECT_EQ(restore().at(0).highestDefunctConfiguration, 30);
  // Cleaned up again, and created anew by the application: the epoch goes
  // on, the configurations start over.
  storage_->eraseAcceptorStateAndRow("v");  // at epoch 4
  storage_->insert("v", 0);
  EXPECT_EQ(storage_->makeIdGenerator("v")->next(), 5 * kEpoch + 1);
  // The defunct configuration comes from the insert's argument, not from the tombstone, which held
  // 30.
  EXPECT_EQ(restore().at(0).highestDefunctConfiguration, 0);
}

// The members a state machine left out are kept from schema version 5
// (feature level 5) on: a record is replaced by one of the same or a later
// configuration only, dropped by forgetLeftOut, kept by the clean-up's
// tombstone and by a start, and dropped with the destroy mark. A file of
// version 4 opens with its rows and tombstones as they were.
TEST_F(SqliteReplicatorStorageTest, LeftOutMembersFromVersion5) {
  using Member = ReplicatorStorage::LeftOutMember;
  const std::string a(16, 'a');
  const std::string b(16, 'b');
  level_ = 4;
  open();
  storage_->insert("v", 0);
  storage_->setHighestDefunctConfiguration("v", 7);
  storage_->insert("w", 0);
  storage_->eraseAcceptorStateAndRow("w");
  // Below level 5 recording is accepted and dropped without an error, so callers need not check
  // the level.
  storage_->recordLeftOut("v", {{a, 1, 35}});  // no table yet: nothing
  EXPECT_FALSE(storage_->leftOut("v", a));
  level_ = 5;
  open();
  EXPECT_EQ(raw("PRAGMA user_version"), (std::vector<std::string>{"5"}));
  EXPECT_EQ(restore().at(0).highestDefunctConfiguration, 7);
  // A tombstone holding 0 is not the same as no tombstone: the optional is set and its value is 0.
  EXPECT_EQ(storage_->leftHighestDefunct("w"), boost::optional<std::int64_t>(0));
  storage_->recordLeftOut("v", {{a, 36, 60}, {b, 1, 35}});
  storage_->recordLeftOut("v", {{a, 1, 35}});  // older: kept as it was
  EXPECT_TRUE(storage_->leftOut("v", a) == boost::optional<Member>(Member{a, 36, 60}));
  EXPECT_TRUE(storage_->leftOut("v", b) == boost::optional<Member>(Member{b, 1, 35}));
  // Records belong to a state machine and a member together; the one for "v" does not show under
  // "w".
  EXPECT_FALSE(storage_->leftOut("w", a));
  storage_->recordLeftOut("v", {{b, 61, 90}});  // later: replaces
  EXPECT_TRUE(storage_->leftOut("v", b) == boost::optional<Member>(Member{b, 61, 90}));
  storage_->forgetLeftOut("v", {b});
  EXPECT_FALSE(storage_->leftOut("v", b));
  storage_->eraseAcceptorStateAndRow("v");
  open();
  EXPECT_TRUE(storage_->leftOut("v", a) == boost::optional<Member>(Member{a, 36, 60}));
  // Inserting uses up the tombstone but leaves the member records, so the one for a has now
  // outlived the clean-up, a restart and a new row.
  storage_->insert("v", 7);
  EXPECT_TRUE(storage_->leftOut("v", a));
  storage_->markDeleted("v");
  EXPECT_FALSE(storage_->leftOut("v", a));
  EXPECT_EQ(raw("SELECT count(*) FROM left_out_members"), (std::vector<std::string>{"0"}));
}

// Each write of the one-step erase and of the insert after a tombstone can
// fail: the database then holds what it held before the call.
TEST_F(SqliteReplicatorStorageTest, TheTombstoneStepsAreAtomic) {
  open();
  storage_->insert("v", 0);
  auto acceptor = storage_->makeAcceptorStorage("v");
  BallotNumber promise;
  promise.__set_number(3);
  acceptor->set_ballot_number(1, promise);
  // Gives live and deleted rows, promises and tombstones as one string: "1/1/0" is one row with
  // one promise and no tombstone.
  const auto state = [&] {
    return raw(
        "SELECT (SELECT count(*) FROM replicated_state_machines) || '/' || (SELECT count(*) FROM "
        "ballot_numbers) || '/' || (SELECT count(*) FROM left_state_machines)");
  };
  struct Step {
    const char* name;
    std::function<void()> run;
    std::string before;
    std::string after;
  };
  // The second step starts from the state the first one leaves, so the order matters.
  const std::vector<Step> steps = {
      {"erase", [&] { storage_->eraseAcceptorStateAndRow("v"); }, "1/1/0", "0/0/1"},
      {"insert after the tombstone", [&] { storage_->insert("v", 0); }, "0/0/1", "1/0/0"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Fails the first write, then the second, and so on. The loop ends when k is beyond the step's
    // last write: nothing raises, and that run is the one that completes the step. Each failed run
    // must leave the old state, or the next try would start from a half-done one.
    for (std::uint64_t k = 1;; ++k) {
      SCOPED_TRACE(k);
      vfs_.failAt(FaultVfs::Operation::write, k, SQLITE_IOERR_WRITE);
      const auto failed = storageErrorOf(step.run);
      // Disarmed before the state is read, so that the fault cannot reach into the check or the
      // next round's set-up.
      vfs_.disarm();
      if (!failed.raised) break;
      EXPECT_EQ(state(), std::vector<std::string>{step.before});
    }
    EXPECT_EQ(state(), std::vector<std::string>{step.after});
  }
}

// Reads that meet an I/O error raise rather than reading as "no row",
// "not deleted" or fewer restored state machines.
TEST_F(SqliteReplicatorStorageTest, AFaultAtAnyReadStepRaises) {
  open();
  // The stored ids alone come to about 4 KB, so the full restore has more to read than a lookup of
  // one row.
  for (int i = 0; i < 200; ++i) storage_->insert("state machine " + std::to_string(i), 0);
  storage_->markDeleted("state machine 7");
  storage_->eraseAcceptorStateAndRow("state machine 8");
  struct Read {
    const char* name;
    std::function<void()> run;
  };
  Rows rows;
  const std::vector<Read> reads = {
      {"restoreAll", [&] { rows.clear(), storage_->restoreAll(rows); }},
      {"wasDeleted", [&] { storage_->wasDeleted("state machine 7"); }},
      {"exists", [&] { storage_->exists("state machine 9"); }},
      {"the epoch", [&] { storage_->makeIdGenerator("state machine 9"); }},
      {"the tombstone", [&] { storage_->leftHighestDefunct("state machine 8"); }},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.name);
    openDirect();
    // Nothing cached: every page the read needs comes through the VFS.
    expectAFaultAtAnyReadStepRaises(vfs_, connection_->handle(), read.run);
    // A fatal failure inside the helper returns from the helper only, so the test has to stop
    // itself.
    if (HasFatalFailure()) return;
  }
}

TEST_F(SqliteReplicatorStorageTest, CorruptIdsRaiseWithTheMapperText) {
  open();
  storage_->insert("v", 0);
  // The length prefix claims 0x7FFFFFFF = 2147483647 bytes while a single byte follows, so the id
  // cannot be read back.
  RawDatabase(path()).exec("UPDATE replicated_state_machines SET id = x'7FFFFFFF41'");
  Rows rows;
  try {
    storage_->restoreAll(rows);
    FAIL() << "nothing raised";
  } catch (const StorageError& e) {
    const auto* text = boost::get_error_info<sqlite::tag_deserialize_err>(e);
    ASSERT_NE(text, nullptr);
    // rfind with position 0 matches at the start only, which makes this a prefix test; the rest of
    // the text is left open.
    EXPECT_EQ(text->rfind("Error reading rsm_id: ", 0), 0u) << *text;
  }
  EXPECT_TRUE(rows.empty());
}

TEST_F(SqliteReplicatorStorageTest, TimedCallsRecordTheirLatency) {
  open();
  storage_->insert("v", 0);
  auto* point = stats_->storageLatencyHistogram();
  ASSERT_NE(point, nullptr);
  kelda::PerfStats::instance().start(false);
  Rows rows;
  struct Case {
    const char* name;
    std::function<void()> run;
    std::int64_t samples;
  };
  // The cases run in order on the same rows: "w" is inserted, marked, looked up and erased. The
  // last one shows that a call that raises is timed too.
  const std::vector<Case> cases = {
      {"restoreAll", [&] { storage_->restoreAll(rows); }, 2},
      {"insert", [&] { storage_->insert("w", 0); }, 1},
      {"markDeleted", [&] { storage_->markDeleted("w"); }, 1},
      {"wasDeleted", [&] { storage_->wasDeleted("w"); }, 1},
      {"erase", [&] { storage_->erase("w"); }, 1},
      {"setHighestDefunctConfiguration", [&] { storage_->setHighestDefunctConfiguration("v", 2); },
       1},
      {"bumpEpoch", [&] { storage_->bumpEpoch("v"); }, 1},
      {"a failing insert", [&] { storageErrorOf([&] { storage_->insert("v", 0); }); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as a difference, since the histogram keeps the samples of the earlier cases.
    const auto before = point->sampleCount();
    c.run();
    EXPECT_EQ(point->sampleCount() - before, c.samples);
  }
}

}  // namespace
}  // namespace raru::paxos
