#include "tools/paxossim/simstorefaults.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/sqlite/testing/faultvfs.h"
#include "testsupport/temp_dir.h"

namespace raru {
namespace paxos {
namespace sim {
namespace simstorefaultstest {
namespace {

using ::sqlite::testing::FaultVfs;

// A database file opened through a VFS, on a connection of its own. A
// failed open (SQLite may read the file there) fails every exec.
class Database {
 public:
  Database(const std::string& path, const char* vfs)
      : open_(
            sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs)) {}
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  int exec(const std::string& sql) {
    if (open_ != SQLITE_OK) return open_;
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* db_ = nullptr;
  const int open_;
};

// The outcome of each of 60 inserts, each its own transaction, into a new
// database through a VFS whose calls `faults` fails as node 3's.
std::vector<int> insertOutcomes(SimStoreFaults& faults) {
  testsupport::TempDir dir;
  FaultVfs vfs("storefaults-test");
  std::vector<int> outcomes;
  {
    Database db((dir.path() / "raru.db").string(), vfs.name());
    EXPECT_EQ(db.exec("CREATE TABLE t (v)"), SQLITE_OK);
    faults.attach(3, vfs);
    for (int i = 0; i < 60; ++i)
      outcomes.push_back(db.exec("INSERT INTO t VALUES (" + std::to_string(i) + ")"));
  }
  vfs.setDecider(nullptr);
  return outcomes;
}

int failuresIn(const std::vector<int>& outcomes) {
  int failures = 0;
  for (const int outcome : outcomes) failures += outcome != SQLITE_OK ? 1 : 0;
  return failures;
}

// A seed fails the same calls every time, so that a schedule replays; the
// failures are drawn in the fault phase alone, never under a Quiet scope,
// and count per node.
TEST(SimStoreFaults, DrawnFailuresRepeatWithTheSeedWhileOnAndNotQuiet) {
  SimStoreFaults first(0.05, 7);
  first.setOn(true);
  const std::vector<int> outcomes = insertOutcomes(first);
  EXPECT_GT(failuresIn(outcomes), 0);
  EXPECT_LT(failuresIn(outcomes), 60);
  EXPECT_GE(first.injected(), static_cast<std::uint64_t>(failuresIn(outcomes)));
  EXPECT_EQ(first.injected(3), first.injected());
  EXPECT_EQ(first.injected(0), 0u);

  SimStoreFaults again(0.05, 7);
  again.setOn(true);
  EXPECT_EQ(insertOutcomes(again), outcomes);
  EXPECT_EQ(again.injected(), first.injected());

  SimStoreFaults other(0.05, 8);
  other.setOn(true);
  EXPECT_NE(insertOutcomes(other), outcomes);

  SimStoreFaults off(0.05, 7);
  EXPECT_EQ(failuresIn(insertOutcomes(off)), 0);
  off.setOn(true);
  {
    const SimStoreFaults::Quiet quiet;
    EXPECT_EQ(failuresIn(insertOutcomes(off)), 0);
  }
  EXPECT_EQ(off.injected(), 0u);
  EXPECT_GT(failuresIn(insertOutcomes(off)), 0);
}

// Without a chance or plans nothing goes through the decider: the files of
// the schedules without --store-faults stay as they were.
TEST(SimStoreFaults, UnusedFaultsLeaveTheVfsAlone) {
  SimStoreFaults unused(0, 7);
  EXPECT_FALSE(unused.inUse());
  unused.setOn(true);
  EXPECT_EQ(failuresIn(insertOutcomes(unused)), 0);
  EXPECT_TRUE(SimStoreFaults(0.01, 7).inUse());
  EXPECT_TRUE(SimStoreFaults(0, 7, true).inUse());
}

struct PlannedCase {
  const char* name;
  SimStoreFaults::Place place;
};

class SimStoreFaultsPlan : public ::testing::TestWithParam<PlannedCase> {};

// A planned failure strikes the vault store once, at its place and node
// only: paxos.db, another node's files, and the same calls outside the
// place pass. An install's failure strikes the sync of its commit, not the
// reads before it.
TEST_P(SimStoreFaultsPlan, StrikesTheVaultStoreOnceAtItsPlace) {
  const SimStoreFaults::Place place = GetParam().place;
  const bool install = place == SimStoreFaults::Place::install;
  testsupport::TempDir dir;
  FaultVfs node0("storefaults-plan-0");
  FaultVfs node1("storefaults-plan-1");
  const std::string vault = (dir.path() / "raru.db").string();
  const std::string consensus = (dir.path() / "paxos.db").string();
  {
    Database db(vault, node0.name());
    // As the stores keep their files.
    ASSERT_EQ(db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (v); INSERT INTO t VALUES (0)"),
              SQLITE_OK);
    Database other(consensus, node0.name());
    ASSERT_EQ(other.exec("CREATE TABLE t (v)"), SQLITE_OK);
  }
  // Open for the whole test, as a node's store is: a connection that
  // closes is not the last one, and does not checkpoint the WAL.
  Database holder(vault, nullptr);
  ASSERT_EQ(holder.exec("SELECT count(*) FROM t"), SQLITE_OK);
  SimStoreFaults faults(0, 1, true);
  faults.attach(0, node0);
  faults.attach(1, node1);
  faults.plan(0, place);
  const auto write = [&](const std::string& path, FaultVfs& vfs) {
    Database db(path, vfs.name());
    return db.exec("INSERT INTO t VALUES (1)");
  };
  const auto read = [&](const std::string& path, FaultVfs& vfs) {
    Database db(path, vfs.name());
    return db.exec("SELECT count(*) FROM t");
  };
  // Outside the place, the same calls pass.
  EXPECT_EQ(write(vault, node0), SQLITE_OK);
  EXPECT_EQ(read(vault, node0), SQLITE_OK);
  {
    const SimStoreFaults::Within within(place);
    EXPECT_EQ(write(consensus, node0), SQLITE_OK);
    EXPECT_EQ(write(vault, node1), SQLITE_OK) << "another node's files";
    if (install) {
      EXPECT_EQ(read(vault, node0), SQLITE_OK) << "a read before the commit";
    }
    EXPECT_FALSE(faults.struck(0));
    // For an install: the write above synced node 1's file, not node 0's;
    // node 0's commit is the first.
    EXPECT_NE(write(vault, node0), SQLITE_OK);
    EXPECT_TRUE(faults.struck(0));
    EXPECT_FALSE(faults.struck(1));
    EXPECT_EQ(write(vault, node0), SQLITE_OK) << "once";
    EXPECT_EQ(read(vault, node0), SQLITE_OK) << "once";
  }
  EXPECT_EQ(faults.injected(), 1u);
  EXPECT_EQ(faults.injected(0), 1u);
  node0.setDecider(nullptr);
  node1.setDecider(nullptr);
}

INSTANTIATE_TEST_SUITE_P(EachPlace, SimStoreFaultsPlan,
                         ::testing::Values(PlannedCase{"Prune", SimStoreFaults::Place::prune},
                                           PlannedCase{"Install", SimStoreFaults::Place::install}),
                         [](const ::testing::TestParamInfo<PlannedCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace simstorefaultstest
}  // namespace sim
}  // namespace paxos
}  // namespace raru
