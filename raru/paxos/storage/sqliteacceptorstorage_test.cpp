/*
 * Tests the acceptor storage against a real database file, opened through a VFS that can be told
 * to fail a chosen read or write. The fixture puts two storages, for state machines "a" and "b",
 * on one connection, so that most tests can check that a call on one leaves the other's rows
 * alone. Raw handles look at the file, or damage it, without passing through the storage. The
 * fault tests first count the operations of a successful run, then repeat it with one of them
 * failing.
 */
#include "raru/paxos/storage/sqliteacceptorstorage.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/exception/get_error_info.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/perfstats.h"
#include "common/classlib/testing/test_instance.h"
#include "common/sqlite/testing/faultvfs.h"
#include "raru/paxos/host/statscollector.h"
#include "raru/paxos/storage/sqlite/connection.h"
#include "raru/paxos/storage/sqlite/schema.h"
#include "raru/paxos/storage/sqlite/testing/sqlitetest.h"
#include "testsupport/temp_dir.h"

namespace raru::paxos {
namespace {

using sqlite::Connection;
using sqlite::testing::expectAFaultAtAnyReadStepRaises;
using ::sqlite::testing::FaultVfs;
using sqlite::testing::RawDatabase;
using sqlite::testing::storageErrorOf;

Address address(const std::string& host, const std::string& id) {
  Address a;
  a.__set_host_address(host);
  a.__set_state_machine_id(id);
  return a;
}

// The fixed default leader makes two ballots of the same number equal, so a test can build its
// expected value afresh instead of keeping the one it stored.
BallotNumber ballot(std::int64_t number, const std::string& leader = "leader-guid-1234") {
  BallotNumber b;
  b.__set_number(number);
  b.__set_leader_address(address(leader, "sm"));
  return b;
}

// The command id follows from the slot (slot 3 gives 30), so two values for the same slot and
// ballot differ only in their operation.
PValue pvalue(std::int64_t ballotNumber, std::int64_t slot, const std::string& operation) {
  PValue v;
  v.__set_ballot_number(ballot(ballotNumber));
  v.__set_slot_number(slot);
  Proposal p;
  ProposalId id;
  id.__set_client_id("client-guid-5678");
  id.__set_client_command_id(slot * 10);
  p.__set_id(id);
  p.__set_operation(operation);
  v.__set_proposal(p);
  return v;
}

// The deserializer's text of a stored value that does not decode.
std::string deserializeError(const std::function<void()>& call) {
  try {
    call();
  } catch (const StorageError& e) {
    const std::string* text = boost::get_error_info<sqlite::tag_deserialize_err>(e);
    return text == nullptr ? "<no deserialize detail>" : *text;
  }
  // Neither this marker nor the one for a missing detail begins with a mapper's prefix, so both
  // fail the caller's prefix check and show up in its output.
  return "<nothing raised>";
}

class SqliteAcceptorStorageTest : public ::testing::Test {
 protected:
  // The members' initializers have run by now, so open() finds the directory, the VFS and the
  // stats ready.
  SqliteAcceptorStorageTest() { open(); }
  // Stops the process-wide sampling that the latency test starts, so that it does not run on into
  // later tests.
  ~SqliteAcceptorStorageTest() override { kelda::PerfStats::instance().stop(); }

  // Every connection goes through the fault VFS, which lets every call
  // through until a test arms it.
  void open() {
    // The storages go first: each shares ownership of the connection it was made on and would keep
    // the old one open.
    a_.reset();
    b_.reset();
    connection_ = std::make_shared<Connection>(path(), vfs_.name());
    // The tables have to exist before the storages are made, because their constructors compile
    // the statements.
    update_schema(*connection_, schema_scripts, 4);
    a_ = std::make_unique<SqliteAcceptorStorage>(connection_, stats_.get(), "a");
    b_ = std::make_unique<SqliteAcceptorStorage>(connection_, stats_.get(), "b");
  }

  std::string path() const { return (dir_ / "paxos.db").string(); }

  std::set<PValue> after(SqliteAcceptorStorage& storage, std::int64_t slot) {
    std::set<PValue> values;
    storage.accepted_after(slot, values);
    return values;
  }

  std::vector<std::int64_t> slots(SqliteAcceptorStorage& storage) {
    std::vector<std::int64_t> out;
    // The bound is exclusive, so the smallest 64-bit value lets through every slot above it,
    // negative ones included.
    for (const auto& v : after(storage, INT64_MIN)) out.push_back(v.slot_number);
    std::sort(out.begin(), out.end());  // the set orders by ballot first
    return out;
  }

  TestInstance& instance_ = TestInstance::get();
  // Members are destroyed from the last to the first: the storages and the connection are gone
  // before the directory that holds their file.
  testsupport::TempDir dir_;
  FaultVfs vfs_{"acceptor-test"};  // outlives the connection
  kelda::ManualClock clock_;
  kelda::EventLoop loop_{"accstore", 20, 60, clock_};
  boost::shared_ptr<StatsCollector> stats_ = StatsCollector::create(loop_);
  std::shared_ptr<Connection> connection_;
  std::unique_ptr<SqliteAcceptorStorage> a_;
  std::unique_ptr<SqliteAcceptorStorage> b_;
};

TEST_F(SqliteAcceptorStorageTest, PromisesPerConfigurationAndStateMachine) {
  EXPECT_EQ(a_->get_ballot_number(1), nullBallot);
  const BallotNumber first = ballot(7, "leader-one");
  a_->set_ballot_number(1, first);
  EXPECT_EQ(a_->get_ballot_number(1), first);  // every field, the leader address too
  EXPECT_EQ(a_->get_ballot_number(2), nullBallot);
  EXPECT_EQ(b_->get_ballot_number(1), nullBallot);
  const BallotNumber second = ballot(9, "leader-two");
  a_->set_ballot_number(1, second);
  EXPECT_EQ(a_->get_ballot_number(1), second);
  b_->set_ballot_number(1, ballot(3));
  EXPECT_EQ(a_->get_ballot_number(1), second);
  // Stored as the two tables say: the id as a length-prefixed BLOB.
  RawDatabase raw(path());
  // Four bytes of length, 00000001, then the id itself: 61 is "a" and 62 is "b". Only two rows
  // also shows that the second promise of "a" replaced its first. The raw handle is a separate
  // connection, so it sees committed rows only.
  EXPECT_EQ(raw.column("SELECT hex(state_machine_id) FROM ballot_numbers ORDER BY 1"),
            (std::vector<std::string>{"0000000161", "0000000162"}));
}

// The steps run in order on the same storage, and each expects what the earlier ones left behind;
// moving one changes the results of those after it.
TEST_F(SqliteAcceptorStorageTest, AcceptedValuesTable) {
  struct Step {
    const char* name;
    std::function<void()> run;
    std::vector<std::int64_t> slotsOfA;  // after the step
    std::int64_t minOfA;
  };
  // 2^33 has only zeros in its low 32 bits, so a slot cut to 32 bits anywhere on the way would
  // come back as 0.
  const std::int64_t big = std::int64_t{1} << 33;
  const std::vector<Step> steps = {
      {"empty batch", [&] { a_->accept({}); }, {}, 0},
      {"batch",
       [&] {
         a_->accept({pvalue(1, 3, "x"), pvalue(1, 4, "y"), pvalue(1, 5, "z")});
       },
       {3, 4, 5},
       3},
      {"same slot twice: the later wins",
       [&] {
         a_->accept({pvalue(2, 6, "first"), pvalue(2, 6, "second")});
       },
       {3, 4, 5, 6},
       3},
      {"another state machine's slots",
       [&] {
         // Slot 1 is below the lowest slot of "a", so a minimum taken without the state machine id
         // would give 1 instead of 3.
         b_->accept({pvalue(1, 1, "b"), pvalue(1, 9, "b")});
       },
       {3, 4, 5, 6},
       3},
      {"a slot above 2^31", [&] { a_->accept({pvalue(1, big, "big")}); }, {3, 4, 5, 6, big}, 3},
      {"prune deletes its own slot", [&] { a_->prune(4); }, {5, 6, big}, 5},
      {"prune everything", [&] { a_->prune(big); }, {}, 0},
      {"accept again, then erase_all", [&] { a_->accept({pvalue(1, 8, "again")}); }, {8}, 8},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    EXPECT_EQ(slots(*a_), step.slotsOfA);
    EXPECT_EQ(a_->min_accepted_slot(), step.minOfA);
  }
  // Slots 1 and 9 both lie below the bound of the last prune on "a", so they are still here only
  // because the delete is limited to its own state machine.
  EXPECT_EQ(slots(*b_), (std::vector<std::int64_t>{1, 9}));
  EXPECT_EQ(after(*a_, 8).size(), 0u);  // strictly above
  EXPECT_EQ(after(*a_, 7).size(), 1u);
  std::set<PValue> kept = {pvalue(5, 100, "already there")};
  a_->accepted_after(0, kept);  // added to, not cleared
  EXPECT_EQ(kept.size(), 2u);
  // Compares the whole value, so the ballot and the proposal must survive storing and decoding,
  // not just the slot.
  EXPECT_EQ(*after(*a_, 0).begin(), pvalue(1, 8, "again"));
}

// The table above sees only that slot 6 is listed once; this checks which of the two operations
// stayed.
TEST_F(SqliteAcceptorStorageTest, TheLaterValueOfASlotInOneBatchIsKept) {
  a_->accept({pvalue(2, 6, "first"), pvalue(2, 6, "second")});
  const auto values = after(*a_, 0);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values.begin()->proposal.operation, "second");
}

TEST_F(SqliteAcceptorStorageTest, EraseAllRemovesPromisesAndValuesOfOneStateMachine) {
  a_->set_ballot_number(1, ballot(4));
  a_->set_ballot_number(7, ballot(5));
  a_->accept({pvalue(4, 2, "x")});
  // The same configuration and slot as in "a", so that only the id tells the rows apart.
  b_->set_ballot_number(1, ballot(6));
  b_->accept({pvalue(6, 2, "y")});
  a_->erase_all();
  EXPECT_EQ(a_->get_ballot_number(1), nullBallot);
  EXPECT_EQ(a_->get_ballot_number(7), nullBallot);
  EXPECT_EQ(a_->min_accepted_slot(), 0);
  EXPECT_TRUE(after(*a_, 0).empty());
  EXPECT_EQ(b_->get_ballot_number(1), ballot(6));
  EXPECT_EQ(slots(*b_), (std::vector<std::int64_t>{2}));
  RawDatabase raw(path());
  // Counted in the table itself: the one row left is that of "b", so the promises of "a" are
  // deleted and not merely read as null.
  EXPECT_EQ(raw.column("SELECT count(*) FROM ballot_numbers"), (std::vector<std::string>{"1"}));
}

// Stored bytes are file input: each damaged value fails with its mapper's
// text, without allocating what a damaged length announces.
TEST_F(SqliteAcceptorStorageTest, CorruptBlobsRaiseWithTheMapperTexts) {
  // The damage is done by updates, which need a row in each table to change.
  a_->set_ballot_number(1, ballot(4));
  a_->accept({pvalue(4, 2, "x")});
  struct Case {
    const char* name;
    const char* sql;  // damages the stored values
    std::function<void()> read;
    const char* prefix;
  };
  // The damage to the accepted row adds up from case to case. The two proposal cases need a ballot
  // that decodes, or the ballot's error would come first: the earlier one stores it in place of
  // the truncated ballot, and the last relies on it still being there.
  const std::vector<Case> cases = {
      {"truncated promise", "UPDATE ballot_numbers SET number = substr(number, 1, 5)",
       [&] { a_->get_ballot_number(1); }, "Error reading ballot_number: "},
      {"promise announcing 2 GiB",
       "UPDATE ballot_numbers SET number = x'0A00010000000000000004' || x'0C00020B0001' || "
       "x'7FFFFFFF41'",
       [&] { a_->get_ballot_number(1); }, "Error reading ballot_number: "},
      {"accepted ballot truncated", "UPDATE accepted SET ballot_number = x'0A0001'",
       [&] { after(*a_, 0); }, "Error reading pvalue.ballot_number: "},
      {"proposal announcing 2 GiB",
       "UPDATE accepted SET ballot_number = x'00', proposal = x'0B0003' || x'7FFFFFFF' || x'41'",
       [&] { after(*a_, 0); }, "Error reading pvalue.proposal: "},
      {"proposal empty", "UPDATE accepted SET proposal = x''", [&] { after(*a_, 0); },
       "Error reading pvalue.proposal: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The update has committed and the raw handle is closed at the end of this block, before the
      // storage reads.
      RawDatabase raw(path());
      raw.exec(c.sql);
    }
    const std::string text = deserializeError(c.read);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // text begins with the prefix.
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    EXPECT_GT(text.size(), std::string(c.prefix).size()) << text;  // the reader's message follows
  }
}

// A read that meets an I/O error raises: no promise, no accepted value and
// slot 0 would each let the acceptor vote against what it promised.
TEST_F(SqliteAcceptorStorageTest, AFaultAtAnyReadStepRaises) {
  FaultVfs& vfs = vfs_;
  a_->set_ballot_number(1, ballot(4));
  std::vector<PValue> many;
  // The operations alone take 60000 bytes, over fourteen pages at SQLite's default of 4096, so a
  // scan meets faults in the middle of its rows as well as at the start.
  for (int slot = 1; slot <= 300; ++slot) many.push_back(pvalue(4, slot, std::string(200, 'v')));
  a_->accept(many);
  struct Read {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Read> reads = {
      {"get_ballot_number", [&] { a_->get_ballot_number(1); }},
      {"accepted_after", [&] { after(*a_, 0); }},
      {"min_accepted_slot", [&] { a_->min_accepted_slot(); }},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.name);
    expectAFaultAtAnyReadStepRaises(vfs, connection_->handle(), read.run);
    // A fatal assertion in the helper only returns from the helper, so the test has to stop
    // itself.
    if (HasFatalFailure()) return;
  }
  std::set<PValue> values = {pvalue(9, 999, "mine")};
  // Pages still in the cache would be served without a read, and the armed fault might never be
  // met.
  sqlite3_db_release_memory(connection_->handle());
  vfs.failAt(FaultVfs::Operation::read, 2, SQLITE_IOERR_READ);
  EXPECT_TRUE(storageErrorOf([&] { a_->accepted_after(0, values); }).raised);
  vfs.disarm();
  EXPECT_EQ(values.size(), 1u);  // a failed read adds nothing
}

// A batch is stored whole or not at all, whichever write fails.
TEST_F(SqliteAcceptorStorageTest, AFailedBatchStoresNothing) {
  FaultVfs& vfs = vfs_;
  a_->accept({pvalue(1, 1, "before")});
  std::vector<PValue> batch;
  for (int slot = 2; slot <= 200; ++slot) batch.push_back(pvalue(1, slot, std::string(100, 'w')));
  // From here the count covers the batch alone, which gives the range of writes to fail below.
  vfs.resetCounts();
  a_->accept(batch);
  const auto writes = vfs.count(FaultVfs::Operation::write);
  // Removes the batch and slot 1 with it, then puts slot 1 back, so each failing run starts from
  // the same stored values as the counted one.
  a_->prune(1000);
  a_->accept({pvalue(1, 1, "before")});
  ASSERT_GT(writes, 1u);
  // Tries one write in seven: the 1st, 8th, 15th and so on.
  for (std::uint64_t k = 1; k <= writes; k += 7) {
    SCOPED_TRACE(k);
    vfs.failAt(FaultVfs::Operation::write, k, SQLITE_IOERR_WRITE);
    const auto failed = storageErrorOf([&] { a_->accept(batch); });
    vfs.disarm();
    EXPECT_TRUE(failed.raised);
    // Read on the same connection after the fault is disarmed: slot 1 was committed earlier and
    // stays, and none of slots 2 to 200 may show.
    EXPECT_EQ(slots(*a_), (std::vector<std::int64_t>{1}));
  }
}

TEST_F(SqliteAcceptorStorageTest, EveryCallRecordsItsLatencyAndAcceptEachRow) {
  auto* point = stats_->storageLatencyHistogram();
  ASSERT_NE(point, nullptr);
  kelda::PerfStats::instance().start(false);
  struct Case {
    const char* name;
    std::function<void()> run;
    std::int64_t samples;
  };
  // The order matters: erase_all leaves the tables of "a" empty, so the failing case has to store
  // a value of its own before it can damage one.
  const std::vector<Case> cases = {
      {"get_ballot_number", [&] { a_->get_ballot_number(1); }, 1},
      {"set_ballot_number", [&] { a_->set_ballot_number(1, ballot(2)); }, 1},
      {"accept of three",
       [&] {
         // One sample for the call and one for each of the three rows.
         a_->accept({pvalue(2, 1, ""), pvalue(2, 2, ""), pvalue(2, 3, "")});
       },
       4},
      {"accepted_after", [&] { after(*a_, 0); }, 1},
      {"min_accepted_slot", [&] { a_->min_accepted_slot(); }, 1},
      {"prune", [&] { a_->prune(1); }, 1},
      {"erase_all", [&] { a_->erase_all(); }, 1},
      {"a failing call",
       [&] {
         // This accept records two samples, for the call and its row, and the failing read the
         // third; the raw handle records none.
         a_->accept({pvalue(2, 5, "")});
         RawDatabase raw(path());
         raw.exec("UPDATE accepted SET proposal = x''");
         EXPECT_TRUE(storageErrorOf([&] { after(*a_, 0); }).raised);
       },
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The point outlives each case and goes on counting, so only the difference belongs to the
    // call.
    const auto before = point->sampleCount();
    c.run();
    EXPECT_EQ(point->sampleCount() - before, c.samples);
  }
}

}  // namespace
}  // namespace raru::paxos
