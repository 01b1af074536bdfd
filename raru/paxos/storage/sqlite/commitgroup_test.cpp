/*
 * Exercises group commit against a real database file: which rows are durable, and which held
 * actions have run, at each way a group can end. The fixture plays the event loop: the poster only
 * queues the group's end, and the test decides when the turn is over by running that queue. Writes
 * go through the grouped connection while checks read the file separately, so a row counts only
 * once it is committed. A table of cases then ends the group before its turn does, by commit or by
 * failure.
 */
#include "raru/paxos/storage/sqlite/commitgroup.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raru/paxos/storage/sqlite/connection.h"
#include "raru/paxos/storage/sqlite/testing/sqlitetest.h"
#include "testsupport/temp_dir.h"

namespace raru::paxos::sqlite {
namespace {

using testing::RawDatabase;

class CommitGroupTest : public ::testing::Test {
 protected:
  CommitGroupTest() { connection_->exec("CREATE TABLE t (v INTEGER);"); }

  void enableGrouping() {
    // Queued, not run: running the task here would end the group while its first Scope is still
    // being opened.
    group_.setPoster([this](CommitGroup::Action task) { posted_.push_back(std::move(task)); });
  }
  // One write inside a Scope, as an acceptor's answer makes it.
  void writeInScope(int value) {
    const CommitGroup::Scope scope(&group_);
    connection_->exec("INSERT INTO t VALUES (" + std::to_string(value) + ");");
  }
  // The end of the turn: the tasks the group posted.
  void endTurn() {
    // The queue is emptied before any task runs, since a task that opens a new group would post to
    // posted_ and invalidate the loop's iterators.
    auto tasks = std::move(posted_);
    posted_.clear();
    for (auto& task : tasks) task();
  }
  std::vector<std::string> stored() const {
    // A second connection sees none of an open transaction's writes, so this tells committed rows
    // from pending ones.
    return RawDatabase((dir_ / "db").string()).column("SELECT v FROM t ORDER BY v");
  }

  // Declared first so that it is destroyed last, after the group and the connection have let go of
  // the file.
  testsupport::TempDir dir_;
  std::shared_ptr<Connection> connection_ = std::make_shared<Connection>((dir_ / "db").string());
  std::shared_ptr<CommitGroup> groupOwner_ = std::make_shared<CommitGroup>(connection_);
  CommitGroup& group_ = *groupOwner_;
  std::vector<CommitGroup::Action> posted_;
  std::vector<std::string> ran_;
};

TEST_F(CommitGroupTest, WithoutAPosterEveryWriteCommitsAtOnce) {
  writeInScope(1);
  EXPECT_FALSE(group_.open());
  EXPECT_FALSE(group_.hold([] {}));
  EXPECT_EQ(stored(), std::vector<std::string>{"1"});
}

TEST_F(CommitGroupTest, HeldActionsRunInOrderAfterTheCommitOfTheTurn) {
  enableGrouping();
  writeInScope(1);
  EXPECT_TRUE(group_.hold([this] { ran_.push_back("a:" + std::to_string(stored().size())); }));
  writeInScope(2);
  EXPECT_TRUE(group_.hold([this] { ran_.push_back("b"); }));
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(ran_.empty());
  // The second Scope joined the open group, so only the first posted an end.
  ASSERT_EQ(posted_.size(), 1u);
  endTurn();
  // The first action counts the rows as it runs: "a:2" shows that both writes were committed
  // before it.
  EXPECT_EQ(ran_, (std::vector<std::string>{"a:2", "b"}));
  EXPECT_EQ(group_.committed(), 1u);
  EXPECT_FALSE(group_.open());
}

// How a group ends before its turn does, one row per way: what was held
// either leaves after the commit or is dropped with every write.
TEST_F(CommitGroupTest, AGroupEndsEarlyCommittedOrFailedWhole) {
  const struct {
    const char* name;
    std::function<void(Connection&, CommitGroup&)> end;
    std::vector<std::string> stored;
    std::vector<std::string> ran;
  } kCases[] = {
      {"a statement outside any scope commits it first",
       [](Connection& connection, CommitGroup&) { connection.exec("INSERT INTO t VALUES (5);"); },
       {"1", "5"},
       {"held"}},
      {"a transaction outside any scope commits it first",
       [](Connection& connection, CommitGroup&) {
         // BEGIN settles the open group first, so row 1 is already committed when this transaction
         // starts.
         Transaction transaction(connection, TransactionMode::DEFERRED);
         connection.exec("INSERT INTO t VALUES (5);");
         transaction.commit();
       },
       {"1", "5"},
       {"held"}},
      {"a scope left by an exception fails it",
       [](Connection& connection, CommitGroup& group) {
         try {
           const CommitGroup::Scope scope(&group);
           connection.exec("INSERT INTO t VALUES (5);");
           throw std::runtime_error("answer failed");
         } catch (const std::runtime_error&) {
         }
       },
       {},
       {}},
      {"a joined transaction left uncommitted fails it",
       [](Connection& connection, CommitGroup& group) {
         const CommitGroup::Scope scope(&group);
         // Joins the group without a BEGIN. Destroyed before the Scope, uncommitted, it fails the
         // group, and row 1 goes with row 5.
         Transaction transaction(connection, TransactionMode::DEFERRED);
         connection.exec("INSERT INTO t VALUES (5);");
       },
       {},
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    connection_->exec("DELETE FROM t;");
    ran_.clear();
    posted_.clear();
    enableGrouping();
    writeInScope(1);
    EXPECT_TRUE(group_.hold([this] { ran_.push_back("held"); }));
    c.end(*connection_, group_);
    EXPECT_FALSE(group_.open());
    EXPECT_EQ(stored(), c.stored);
    EXPECT_EQ(ran_, c.ran);
    // The turn's own end then finds nothing left to do.
    endTurn();
    EXPECT_EQ(ran_, c.ran);
    EXPECT_EQ(stored(), c.stored);
  }
}

}  // namespace
}  // namespace raru::paxos::sqlite
