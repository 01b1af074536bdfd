// The replication host's crash tables over a real "paxos.db": the node
// "crashes" at each write its storage makes (every write from there on
// fails, as if the process had died at it; the application's writes stop at
// the same moment), and starts again over what reached the file.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/make_shared.hpp>

#include "common/sqlite/testing/faultvfs.h"
#include "raru/paxos/host/testing/hostfixture.h"
#include "raru/paxos/storage/sqlite/testing/sqlitetest.h"
#include "raru/paxos/storage/sqlitestorageprovider.h"
#include "testsupport/temp_dir.h"

namespace raru::paxos {
namespace {

using ::sqlite::testing::FaultVfs;
using sqlite::testing::RawDatabase;

class SqliteCrashTest : public testing::HostFixture {
 protected:
  SqliteCrashTest() {
    make_provider_ = [this] {
      return boost::make_shared<SqliteStorageProvider>(
          dir_.path().string(), nullptr, [] { return 4u; }, vfs_.name());
    };
    roles_->promiseThroughStorage = true;
    store_.crashedElsewhere = [this] { return crashed(); };
  }
  ~SqliteCrashTest() override {
    replicator_.reset();
    loop_.runUntilIdle();
  }

  // From the k-th write on, every write of the database fails.
  void crashAtWrite(std::uint64_t k) {
    vfs_.failAt(FaultVfs::Operation::write, k, SQLITE_IOERR_WRITE, true);
    armed_ = true;
  }

  // Whether the armed crash has happened.
  bool crashed() const { return armed_ && vfs_.failures() > 0; }

  // Drops the node (its connection closes: what was not committed is lost),
  // lets writes through again and starts it over the same files.
  void restartAfterCrash() {
    replicator_.reset();
    loop_.runUntilIdle();
    vfs_.disarm();
    armed_ = false;
    restart();
  }

  // A node with nothing stored, started.
  void startOver() {
    replicator_.reset();
    loop_.runUntilIdle();
    for (const char* name : {"paxos.db", "paxos.db-wal", "paxos.db-shm"})
      std::filesystem::remove(dir_ / name);
    store_ = testing::MemoryStore();
    store_.crashedElsewhere = [this] { return crashed(); };
    restartAfterCrash();
  }

  // (id, deleted) of every row, and the ids with promises or tombstones.
  std::vector<std::string> rows(const char* which) const {
    RawDatabase db((dir_ / "paxos.db").string());
    const std::string sql =
        std::string(which) == "live"
            ? "SELECT substr(id, 5) FROM replicated_state_machines WHERE deleted IS NULL"
        : std::string(which) == "deleted"
            ? "SELECT substr(id, 5) FROM replicated_state_machines WHERE deleted IS NOT NULL"
        : std::string(which) == "promised"
            ? "SELECT DISTINCT substr(state_machine_id, 5) FROM ballot_numbers"
            : "SELECT substr(id, 5) FROM left_state_machines";
    return db.column(sql);
  }

  bool has(const char* which, const std::string& id) const {
    for (const auto& found : rows(which))
      if (found == id) return true;
    return false;
  }

  // No live row without the promises its acceptors made.
  void expectEveryLiveRowPromised() const {
    for (const auto& id : rows("live")) EXPECT_TRUE(has("promised", id)) << id;
  }

  testsupport::TempDir dir_;
  FaultVfs vfs_{"crash-test"};
  bool armed_ = false;
};

TEST_F(SqliteCrashTest, CrashAtEachWriteOfADestroy) {
  for (std::uint64_t k = 1;; ++k) {
    SCOPED_TRACE(k);
    startOver();
    roles_->script(0).performNow = true;
    withLoopThread([&] { replicator_->createStateMachine("v"); });
    ASSERT_TRUE(has("promised", "v"));
    crashAtWrite(k);
    withLoopThread([&] {
      boost::system::error_code ec;
      try {
        replicator_->destroyStateMachine(replicator_->getStateMachine("v"), ec);
      } catch (const std::exception&) {
        // the crash
      }
    });
    const bool crashedHere = crashed();
    restartAfterCrash();
    expectEveryLiveRowPromised();
    const bool marked = has("deleted", "v");
    EXPECT_EQ(static_cast<bool>(replicator_->getStateMachine("v")), !marked);
    if (marked) {
      receive(peer_, "v", msg_join, join(1, config(1, {node_, peer_}, "v")));
      EXPECT_FALSE(replicator_->getStateMachine("v"));
      withLoopThread([&] { EXPECT_THROW(replicator_->createStateMachine("v"), std::logic_error); });
    }
    replicator_->checkInvariants();
    if (!crashedHere) {
      EXPECT_TRUE(marked);
      EXPECT_GT(k, 3u);  // the crash came at several writes before
      break;
    }
  }
}

// The clean-up of a state machine this node left: a crash at any of its
// writes leaves either the row with its promises or the tombstone, never a
// row marked deleted and never neither (the epoch would start over).
TEST_F(SqliteCrashTest, CrashAtEachWriteOfACleanUp) {
  for (std::uint64_t k = 1;; ++k) {
    SCOPED_TRACE(k);
    startOver();
    roles_->script(0).done = true;
    receive(peer_, "v", msg_join, join(1, config(1, {node_, peer_}, "v")));
    ASSERT_TRUE(replicator_->getStateMachine("v"));
    receive(peer_, "v", msg_ready, i64s({2, 1}));
    ASSERT_TRUE(rsm("v")->cleanupScheduled());
    crashAtWrite(k);
    clock_.advance(boost::posix_time::seconds(30));
    loop_.runUntilIdle();
    const bool crashedHere = crashed();
    restartAfterCrash();
    EXPECT_TRUE(rows("deleted").empty());
    expectEveryLiveRowPromised();
    EXPECT_NE(has("live", "v"), has("left", "v"));
    EXPECT_EQ(static_cast<bool>(replicator_->getStateMachine("v")), has("live", "v"));
    receive(peer_, "v", msg_p2a, i64s({1}));
    for (const auto& sent : takeSent()) EXPECT_NE(sent.type, msg_state_machine_destroyed);
    if (!crashedHere) {
      EXPECT_TRUE(has("left", "v"));
      EXPECT_GT(k, 3u);
      break;
    }
  }
}

// Tombstones over the database: the defunct answer, nothing created, the
// epoch continued and the highest defunct configuration kept, also across a
// restart between the clean-up and the old member's join.
TEST_F(SqliteCrashTest, TombstonesOverTheDatabase) {
  startNode();
  roles_->script(0).done = true;
  receive(peer_, "v", msg_join, join(1, config(1, {node_, peer_}, "v")));
  ASSERT_TRUE(replicator_->getStateMachine("v"));
  // What the row held when configuration 1 became defunct, after a few
  // starts.
  RawDatabase((dir_ / "paxos.db").string())
      .exec("UPDATE replicated_state_machines SET epoch = 5, highest_defunct_configuration_id = 1");
  receive(peer_, "v", msg_ready, i64s({2, 1}));
  clock_.advance(boost::posix_time::seconds(30));
  loop_.runUntilIdle();
  ASSERT_FALSE(replicator_->getStateMachine("v"));
  restartAfterCrash();
  takeSent();
  receive(peer_, "v", msg_join, join(1, config(1, {node_, peer_}, "v")));
  auto sent = takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, msg_defunct);
  EXPECT_FALSE(replicator_->getStateMachine("v"));
  EXPECT_FALSE(has("live", "v"));
  EXPECT_EQ(store_.apps.count("v"), 0u);
  receive(peer_, "v", msg_join, join(2, config(2, {node_, peer_}, "v")));
  ASSERT_TRUE(replicator_->getStateMachine("v"));
  EXPECT_FALSE(has("left", "v"));
  RawDatabase db((dir_ / "paxos.db").string());
  EXPECT_EQ(db.column("SELECT epoch || '/' || highest_defunct_configuration_id FROM "
                      "replicated_state_machines"),
            std::vector<std::string>{"6/1"});
}

// The node's own form: the Replicator opens "paxos.db" in the directory it
// is given; a directory that does not exist fails the creation.
TEST_F(SqliteCrashTest, CreateOverALocationKeepsStateMachinesAcrossStarts) {
  const auto startAt = [&](const std::string& location) {
    replicator_ = Replicator::create(node_, app_, roles_, location, sessions_, 15, loop_, true);
    loop_.runUntilIdle();
  };
  EXPECT_THROW(startAt((dir_ / "missing").string()), StorageError);
  startAt(dir_.path().string());
  withLoopThread([&] { replicator_->createStateMachine("v"); });
  EXPECT_TRUE(has("live", "v"));
  replicator_.reset();
  loop_.runUntilIdle();
  startAt(dir_.path().string());
  EXPECT_TRUE(replicator_->getStateMachine("v"));
  replicator_.reset();
  loop_.runUntilIdle();
  startAt(":memory:");
  EXPECT_FALSE(replicator_->getStateMachine("v"));
}

}  // namespace
}  // namespace raru::paxos
