#include "raru/paxos/storage/sqlite/connection.h"

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>
#include <sqlite3.h>

#include "common/classlib/logger.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"
#include "common/sqlite/testing/faultvfs.h"
#include "raru/paxos/roles/testing/heardstoragefailures.h"
#include "raru/paxos/storage/sqlite/statement.h"
#include "raru/paxos/storage/sqlite/testing/sqlitetest.h"
#include "testsupport/temp_dir.h"

namespace raru::paxos::sqlite {
namespace {

using ::sqlite::testing::FaultVfs;
using testing::column;
using testing::RawDatabase;
using testing::storageErrorOf;

// Every test gets a fresh directory and sees what the layer logs.
class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest()
      : logger_((TestInstance::get(), getLogger("paxos.sqlite"))),
        connection_log_(log4cxx::Logger::getLogger("paxos.sqlite.connection")) {}

  std::string path() const { return (dir_ / "paxos.db").string(); }

  int logged(const std::string& text) const { return connection_log_.count(text); }

  // Records the SQL texts the connection runs.
  static void trace(Connection& connection, std::vector<std::string>& texts) {
    sqlite3_trace_v2(
        connection.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* statement, void*) {
          static_cast<std::vector<std::string>*>(context)->emplace_back(
              sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
          return 0;
        },
        &texts);
  }

  boost::shared_ptr<KeldaLogger> logger_;
  CaptureGuard connection_log_;
  testsupport::TempDir dir_;
};

TEST_F(ConnectionTest, OpenFailuresCarryTheConnectionsOwnCodeAndMessage) {
  const auto missing =
      storageErrorOf([&] { Connection((dir_ / "missing" / "paxos.db").string()); });
  EXPECT_TRUE(missing.raised);
  EXPECT_EQ(missing.code, SQLITE_CANTOPEN);
  EXPECT_EQ(missing.message, "unable to open database file");

  Connection(path()).exec("CREATE TABLE t (v)");
  RawDatabase writer(path());
  writer.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)");
  const auto locked = storageErrorOf([&] { Connection{path()}; });
  EXPECT_TRUE(locked.raised);
  EXPECT_EQ(locked.code, SQLITE_BUSY);
  EXPECT_EQ(locked.message, "database is locked");
  writer.exec("COMMIT");
}

TEST_F(ConnectionTest, NewDatabaseIsWalWithFullSyncAndVersionZero) {
  for (const std::string& name : {path(), std::string(":memory:")}) {
    SCOPED_TRACE(name);
    Connection connection(name);
    EXPECT_EQ(connection.path(), name);
    EXPECT_EQ(connection.user_version(), 0);
    EXPECT_EQ(column(connection.handle(), "PRAGMA journal_mode"),
              std::vector<std::string>{name == ":memory:" ? "memory" : "wal"});
    EXPECT_EQ(column(connection.handle(), "PRAGMA synchronous"), std::vector<std::string>{"2"});
  }
}

TEST_F(ConnectionTest, ExecRunsEveryStatementInOrderAndRaisesWithDetails) {
  Connection connection(path());
  connection.exec(
      "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT);INSERT INTO t VALUES (1, 'a');"
      "UPDATE t SET v = 'b' WHERE k = 1;PRAGMA user_version = 7");
  EXPECT_EQ(column(connection.handle(), "SELECT v FROM t"), std::vector<std::string>{"b"});
  EXPECT_EQ(connection.user_version(), 7);

  const auto duplicate = storageErrorOf([&] { connection.exec("INSERT INTO t VALUES (1, 'c')"); });
  EXPECT_TRUE(duplicate.constraint);
  EXPECT_EQ(duplicate.code, SQLITE_CONSTRAINT);
  EXPECT_EQ(duplicate.message, "UNIQUE constraint failed: t.k");

  const auto syntax = storageErrorOf([&] { connection.exec("SELEKT 1"); });
  EXPECT_TRUE(syntax.raised);
  EXPECT_FALSE(syntax.constraint);
  EXPECT_EQ(syntax.code, SQLITE_ERROR);
}

TEST_F(ConnectionTest, TransactionModePrintsItsName) {
  const std::vector<std::pair<TransactionMode, std::string>> cases = {
      {TransactionMode::DEFERRED, "DEFERRED"},
      {TransactionMode::IMMEDIATE, "IMMEDIATE"},
      {TransactionMode::EXCLUSIVE, "EXCLUSIVE"},
      {static_cast<TransactionMode>(7), "<<unknown value: 7>>"},
  };
  for (const auto& [mode, text] : cases) {
    std::ostringstream out;
    out << mode;
    EXPECT_EQ(out.str(), text);
  }
}

TEST_F(ConnectionTest, TransactionRollsBackUnlessCommitted) {
  Connection connection(path());
  connection.exec("CREATE TABLE t (v)");
  std::vector<std::string> texts;
  trace(connection, texts);
  {
    Transaction transaction(connection, TransactionMode::IMMEDIATE);
    connection.exec("INSERT INTO t VALUES (1)");
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"BEGIN IMMEDIATE TRANSACTION;",
                                             "INSERT INTO t VALUES (1)", "ROLLBACK TRANSACTION;"}));
  texts.clear();
  {
    Transaction transaction(connection, TransactionMode::DEFERRED);
    connection.exec("INSERT INTO t VALUES (2)");
    transaction.commit();
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"BEGIN DEFERRED TRANSACTION;",
                                             "INSERT INTO t VALUES (2)", "COMMIT TRANSACTION;"}));
  EXPECT_EQ(column(connection.handle(), "SELECT v FROM t"), std::vector<std::string>{"2"});
  EXPECT_NE(sqlite3_get_autocommit(connection.handle()), 0);
}

// A rollback that fails inside the transaction must not end the process, and
// must not let later writes run in the transaction it left open: they would
// report success and be lost with the connection.
TEST_F(ConnectionTest, RollbackFailingInsideTheTransactionRefusesEveryLaterCall) {
  raru::paxos::testing::HeardStorageFailures handler;
  auto connection = std::make_shared<Connection>(path());
  connection->exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)");
  auto insert = std::make_unique<Statement>(connection, "INSERT INTO t VALUES (:v)");
  auto select = std::make_unique<Statement>(connection, "SELECT v FROM t");

  // A read left in progress keeps an interrupt pending, and an interrupted
  // ROLLBACK fails before it ends the transaction.
  sqlite3_stmt* reader = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(connection->handle(), "SELECT v FROM t", -1, &reader, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(reader), SQLITE_ROW);
  EXPECT_THROW(
      {
        Transaction transaction(*connection, TransactionMode::DEFERRED);
        insert->bind(":v", 2);
        insert->execute();
        sqlite3_interrupt(connection->handle());
        throw std::runtime_error("the operation fails");
      },
      std::runtime_error);
  ASSERT_EQ(sqlite3_get_autocommit(connection->handle()), 0);
  EXPECT_EQ(logged("Rollback failed"), 1);
  sqlite3_finalize(reader);
  // No vote can be stored again: the process's handler hears it (quorumd
  // exits there).
  ASSERT_EQ(handler.heard().size(), 1u);
  EXPECT_EQ(handler.heard()[0].subject, "the consensus database " + path());
  EXPECT_NE(handler.heard()[0].reason.find("(SQLite code 9)"), std::string::npos)
      << handler.heard()[0].reason;

  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"exec", [&] { connection->exec("INSERT INTO t VALUES (3)"); }},
      {"user_version", [&] { connection->user_version(); }},
      {"begin", [&] { connection->begin(TransactionMode::DEFERRED); }},
      {"commit", [&] { connection->commit(); }},
      {"rollback", [&] { connection->rollback(); }},
      {"new statement", [&] { Statement(connection, "SELECT 1"); }},
      {"prepare", [&] { insert->prepare("INSERT INTO t VALUES (:v + 1)"); }},
      {"bind", [&] { insert->bind(":v", 4); }},
      {"execute", [&] { insert->execute(); }},
      {"query",
       [&] {
         std::vector<int> values;
         select->query([](sqlite3_stmt*) { return 0; }, std::back_inserter(values));
       }},
      {"transaction", [&] { Transaction transaction(*connection, TransactionMode::DEFERRED); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const auto refused = storageErrorOf(call);
    EXPECT_TRUE(refused.raised);
    EXPECT_EQ(refused.code, SQLITE_INTERRUPT);
    EXPECT_NE(refused.message.find("failed rollback"), std::string::npos) << refused.message;
  }
  EXPECT_EQ(logged("Rollback failed"), 1);

  // Closing ends the transaction left open; nothing written in it is kept.
  insert.reset();
  select.reset();
  connection.reset();
  EXPECT_EQ(RawDatabase(path()).column("SELECT v FROM t"), std::vector<std::string>{"1"});
}

// After a failed commit SQLite has already rolled the transaction back by
// itself; the rollback at the end of the scope then finds none, and the
// connection stays usable.
TEST_F(ConnectionTest, RollbackFailingAfterSqliteEndedTheTransactionKeepsTheConnection) {
  FaultVfs vfs("rollback-after-full-disk");
  auto connection = std::make_shared<Connection>(path(), vfs.name());
  connection->exec("CREATE TABLE t (v INTEGER)");
  Statement insert(connection, "INSERT INTO t VALUES (:v)");
  vfs.failAt(FaultVfs::Operation::write, 1, SQLITE_FULL, /*sticky=*/true);
  {
    Transaction transaction(*connection, TransactionMode::DEFERRED);
    insert.bind(":v", 1);
    insert.execute();
    const auto full = storageErrorOf([&] { transaction.commit(); });
    EXPECT_TRUE(full.raised);
    EXPECT_EQ(full.code, SQLITE_FULL);
    EXPECT_NE(sqlite3_get_autocommit(connection->handle()), 0);
  }
  EXPECT_GT(vfs.failures(), 0u);
  vfs.disarm();
  EXPECT_EQ(logged("Rollback failed"), 0);
  insert.bind(":v", 2);
  insert.execute();
  EXPECT_EQ(column(connection->handle(), "SELECT v FROM t"), std::vector<std::string>{"2"});
}

// Begin and commit run statements kept from their first use: one whose step
// failed must serve the next transactions as before, in every mode, and the
// kept statements must not hold the file open past the connection.
TEST_F(ConnectionTest, KeptTransactionStatementsServeAgainAfterAFailedCommit) {
  FaultVfs vfs("kept-after-full-disk");
  {
    Connection connection(path(), vfs.name());
    connection.exec("CREATE TABLE t (v INTEGER)");
    {
      Transaction transaction(connection, TransactionMode::IMMEDIATE);
      connection.exec("INSERT INTO t VALUES (1)");
      vfs.failAt(FaultVfs::Operation::write, 1, SQLITE_FULL, /*sticky=*/true);
      const auto full = storageErrorOf([&] { transaction.commit(); });
      EXPECT_TRUE(full.raised);
      EXPECT_EQ(full.code, SQLITE_FULL);
    }
    vfs.disarm();
    int value = 2;
    for (TransactionMode mode :
         {TransactionMode::IMMEDIATE, TransactionMode::DEFERRED, TransactionMode::EXCLUSIVE}) {
      Transaction transaction(connection, mode);
      connection.exec("INSERT INTO t VALUES (" + std::to_string(value++) + ")");
      transaction.commit();
    }
    EXPECT_NE(sqlite3_get_autocommit(connection.handle()), 0);
  }
  EXPECT_EQ(logged("Unable to close database"), 0);
  RawDatabase raw(path());
  EXPECT_EQ(raw.column("SELECT v FROM t ORDER BY v"), (std::vector<std::string>{"2", "3", "4"}));
}

// The connection's owner may go first: statements keep it open, and the
// last one to be finalized closes it.
TEST_F(ConnectionTest, StatementsKeepTheirConnectionOpen) {
  std::unique_ptr<Statement> insert;
  {
    auto connection = std::make_shared<Connection>(path());
    connection->exec("CREATE TABLE t (v INTEGER)");
    insert = std::make_unique<Statement>(connection, "INSERT INTO t VALUES (:v)");
  }
  insert->bind(":v", 5);
  insert->execute();
  insert.reset();
  EXPECT_EQ(logged("Unable to close database"), 0);
  EXPECT_EQ(RawDatabase(path()).column("SELECT v FROM t"), std::vector<std::string>{"5"});
}

// A statement made on the raw handle, outside the layer, still alive at
// close: the close is logged as failed and the handle goes to SQLite's
// deferred close instead of leaking (the leak checker watches this process).
TEST_F(ConnectionTest, CloseWithAForeignStatementAliveLogsAndDoesNotLeak) {
  sqlite3_initialize();
  const sqlite3_int64 before = sqlite3_memory_used();
  sqlite3_stmt* foreign = nullptr;
  {
    Connection connection(path());
    ASSERT_EQ(sqlite3_prepare_v2(connection.handle(), "SELECT 1", -1, &foreign, nullptr),
              SQLITE_OK);
  }
  EXPECT_EQ(logged("Unable to close database: unable to close due to unfinalized statements"), 1);
  ASSERT_EQ(sqlite3_step(foreign), SQLITE_ROW);
  EXPECT_EQ(sqlite3_finalize(foreign), SQLITE_OK);
  EXPECT_EQ(sqlite3_memory_used(), before);
}

}  // namespace
}  // namespace raru::paxos::sqlite
