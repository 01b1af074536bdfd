/*
 * Exercises Statement on real database files: compiling, binding, the three ways to run, and the
 * state left behind by a failure. The fixture tests share one small table, and many of them run
 * the same statement again after an error, since being reusable is part of what Statement
 * promises. Bound strings and structs are checked by the hex of the stored bytes. The last test
 * uses a faulty VFS to count the page reads of a query and then fails them one after another.
 */
#include "raru/paxos/storage/sqlite/statement.h"

#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <thrift/protocol/TProtocol.h>

#include "common/classlib/testing/test_instance.h"
#include "common/sqlite/testing/faultvfs.h"
#include "raru/paxos/storage/sqlite/testing/sqlitetest.h"
#include "testsupport/temp_dir.h"

namespace raru::paxos::sqlite {
namespace {

using ::sqlite::testing::FaultVfs;
using testing::column;
using testing::storageErrorOf;

// Usable as the mapper of both query and queryOne; it reads column 0 of the row the statement
// currently stands on.
std::int64_t int64Column(sqlite3_stmt* row) {
  return sqlite3_column_int64(row, 0);
}

class StatementTest : public ::testing::Test {
 protected:
  StatementTest() {
    TestInstance::get();
    connection_ = std::make_shared<Connection>((dir_ / "paxos.db").string());
    // v has BLOB affinity, so SQLite stores a bound value with the type it was bound as; the
    // checks of v rely on that.
    connection_->exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
  }

  // Ordered by key, so the result lines up with values inserted under ascending keys.
  std::vector<std::string> hexOfV() const {
    return column(connection_->handle(), "SELECT hex(v) FROM t ORDER BY k");
  }

  // Declared before the connection so that it is destroyed after it: members are destroyed in
  // reverse order, and the database must be closed before its directory goes.
  testsupport::TempDir dir_;
  std::shared_ptr<Connection> connection_;
};

TEST_F(StatementTest, TextMustHoldExactlyOneStatement) {
  struct Case {
    std::string sql;
    int code;  // 0: accepted
  };
  // The code tells which check refused the text. SQLITE_ERROR comes from SQLite compiling the
  // first statement; SQLITE_MISUSE comes from compile itself, for no statement or for something
  // after it. "garbage" therefore gives SQLITE_MISUSE although it is not valid SQL.
  const std::vector<Case> cases = {
      {"SELECT k FROM t", 0},
      {"SELECT k FROM t;", 0},
      {"SELECT k FROM t;  -- the keys\n", 0},
      {"SELECT k FROM t;;", 0},
      // Two statements: SQLite would compile the first and drop the second.
      {"UPDATE t SET v = 1 WHERE k = :k ; SELECT v FROM t WHERE k = :k ", SQLITE_MISUSE},
      {"DELETE FROM t WHERE k = :k;DELETE FROM t WHERE k > :k;", SQLITE_MISUSE},
      {"SELECT k FROM t; garbage", SQLITE_MISUSE},
      {"", SQLITE_MISUSE},
      {"  -- nothing\n", SQLITE_MISUSE},
      {"SELEKT k FROM t", SQLITE_ERROR},
      {"SELECT k FROM missing", SQLITE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // The temporary is finalized at once, so an accepted text is also taken through the
    // destructor.
    const auto outcome = storageErrorOf([&] { Statement(connection_, c.sql); });
    EXPECT_EQ(outcome.raised, c.code != 0);
    if (c.code != 0) {
      EXPECT_EQ(outcome.code, c.code) << outcome.message;
    }
  }
}

TEST_F(StatementTest, ExecuteFailuresRaiseAndLeaveTheStatementReusable) {
  Statement insert(connection_, "INSERT INTO t (k, v) VALUES (:k, :v)");
  // An int converts to the std::int64_t overload; the struct template drops out because int has no
  // write member.
  insert.bind(":k", 1);
  insert.bind(":v", 10);
  insert.execute();

  insert.bind(":k", 1);
  insert.bind(":v", 11);
  // Key 1 exists already. finishRun resets and unbinds before it calls check, and SQLite's message
  // must still be there afterwards.
  const auto duplicate = storageErrorOf([&] { insert.execute(); });
  EXPECT_TRUE(duplicate.constraint);
  EXPECT_EQ(duplicate.code, SQLITE_CONSTRAINT);
  EXPECT_EQ(duplicate.message, "UNIQUE constraint failed: t.k");

  // The failed run left no binding behind: :v would be 11 otherwise.
  insert.bind(":k", 2);
  // Runs with :v unbound, which SQLite treats as NULL.
  insert.execute();
  EXPECT_EQ(column(connection_->handle(), "SELECT ifnull(v, 'NULL') FROM t ORDER BY k"),
            (std::vector<std::string>{"10", "NULL"}));

  Statement select(connection_, "SELECT k FROM t");
  // The first step gives SQLITE_ROW where execute expects SQLITE_DONE, so finishRun raises with
  // the row code although SQLite reports no error.
  const auto row = storageErrorOf([&] { select.execute(); });
  EXPECT_TRUE(row.raised);
  EXPECT_FALSE(row.constraint);
  EXPECT_EQ(row.code, SQLITE_ROW);
  // Zero means that the statement is not standing in the middle of its rows, so finishRun has
  // reset it.
  EXPECT_EQ(sqlite3_stmt_busy(select.handle()), 0);
  std::vector<std::int64_t> keys;
  // Both keys come back, so the failed execute did not leave the first row consumed.
  select.query(int64Column, std::back_inserter(keys));
  EXPECT_EQ(keys, (std::vector<std::int64_t>{1, 2}));

  // The lookup of an unknown name gives index 0; SQLite counts parameters from 1 and answers with
  // its range error.
  const auto unknown = storageErrorOf([&] { insert.bind(":missing", 1); });
  EXPECT_TRUE(unknown.raised);
  EXPECT_EQ(unknown.code, SQLITE_RANGE);
}

TEST_F(StatementTest, QueryMapsEveryRowAndLeavesTheOutputAloneWithoutRows) {
  Statement select(connection_, "SELECT k FROM t WHERE k > :k ORDER BY k");
  // The 99 is a marker: a row written by mistake through keys.begin() would overwrite it.
  std::vector<std::int64_t> keys = {99};
  select.bind(":k", 0);
  EXPECT_EQ(select.query(int64Column, keys.begin()), keys.begin());
  EXPECT_EQ(keys, std::vector<std::int64_t>{99});

  connection_->exec("INSERT INTO t (k) VALUES (1), (2), (3)");
  keys.clear();
  // Bound again because the earlier query cleared its bindings, even though it succeeded.
  select.bind(":k", 1);
  select.query(int64Column, std::back_inserter(keys));
  EXPECT_EQ(keys, (std::vector<std::int64_t>{2, 3}));
}

TEST_F(StatementTest, QueryOneRequiresExactlyOneRow) {
  connection_->exec("INSERT INTO t (k) VALUES (1), (2)");
  Statement select(connection_, "SELECT k FROM t WHERE k >= :k ORDER BY k");
  select.bind(":k", 2);
  EXPECT_EQ(select.queryOne(int64Column), 2);

  select.bind(":k", 3);
  // The first step already gives SQLITE_DONE, so finishRun raises before the mapper is called.
  const auto none = storageErrorOf([&] { select.queryOne(int64Column); });
  EXPECT_TRUE(none.raised);
  EXPECT_EQ(none.code, SQLITE_DONE);
  EXPECT_EQ(none.message, "no row from: SELECT k FROM t WHERE k >= :k ORDER BY k");

  select.bind(":k", 1);
  // Keys 1 and 2 both match. The mapper has run for the first row when the second step gives
  // SQLITE_ROW, and its value is dropped by the throw.
  const auto two = storageErrorOf([&] { select.queryOne(int64Column); });
  EXPECT_TRUE(two.raised);
  EXPECT_EQ(two.code, SQLITE_ROW);
  EXPECT_EQ(sqlite3_stmt_busy(select.handle()), 0);
}

// A mapper that throws must not leave the statement in the middle of its
// rows: that would hold a read transaction open on the connection.
TEST_F(StatementTest, MapperFailureLeavesTheStatementReset) {
  connection_->exec("INSERT INTO t (k) VALUES (1), (2)");
  Statement select(connection_, "SELECT k FROM t WHERE k > :k");
  select.bind(":k", 0);
  std::vector<std::int64_t> keys;
  // Throws on the first row, so finishRun is never reached and RunGuard's destructor has to reset
  // and unbind.
  const auto throwing = [](sqlite3_stmt*) -> std::int64_t { throw std::runtime_error("bad row"); };
  EXPECT_THROW(select.query(throwing, std::back_inserter(keys)), std::runtime_error);
  select.bind(":k", 1);
  // queryOne has a guard of its own; key 2 is above 1, so there is a row and the mapper is
  // reached.
  EXPECT_THROW(select.queryOne(throwing), std::runtime_error);
  EXPECT_EQ(sqlite3_stmt_busy(select.handle()), 0);
  EXPECT_NE(sqlite3_get_autocommit(connection_->handle()), 0);
  // Unbound again: :k is NULL, so no row compares above it.
  select.query(int64Column, std::back_inserter(keys));
  EXPECT_TRUE(keys.empty());
}

TEST_F(StatementTest, StringIsBoundAsItsThriftEncoding) {
  // The length prefix counts bytes: "ab" gives 00000002, then 61 and 62. An empty string still
  // gives four bytes, not NULL, and the explicit length 3 keeps the NUL inside the last text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "00000000"},
      {"ab", "000000026162"},
      {std::string("a\0b", 3), "00000003610062"},
  };
  Statement insert(connection_, "INSERT INTO t (k, v) VALUES (:k, :v)");
  std::vector<std::string> expected;
  std::int64_t key = 0;
  for (const auto& [text, hex] : cases) {
    insert.bind(":k", ++key);
    insert.bind(":v", text);
    insert.execute();
    expected.push_back(hex);
  }
  EXPECT_EQ(hexOfV(), expected);
  // Hex alone would not tell text from a blob holding the same bytes.
  EXPECT_EQ(column(connection_->handle(), "SELECT DISTINCT typeof(v) FROM t"),
            std::vector<std::string>{"blob"});
}

// Shaped like a generated Thrift struct: one i64 field with id 1.
struct Numbered {
  std::int64_t number = 0;
  // This const member makes the type acceptable to the template overload of bind, whose decltype
  // names exactly this call.
  std::uint32_t write(apache::thrift::protocol::TProtocol* out) const {
    std::uint32_t written = out->writeStructBegin("Numbered");
    written += out->writeFieldBegin("number", apache::thrift::protocol::T_I64, 1);
    written += out->writeI64(number);
    written += out->writeFieldEnd();
    written += out->writeFieldStop();
    written += out->writeStructEnd();
    return written;
  }
};

TEST_F(StatementTest, StructIsBoundAsItsBinaryProtocolEncoding) {
  Statement insert(connection_, "INSERT INTO t (k, v) VALUES (:k, :v)");
  insert.bind(":k", 1);
  // Eight different bytes, so a wrong byte order would show in the hex.
  insert.bind(":v", Numbered{0x0102030405060708});
  insert.execute();
  // Field type i64 (0x0A), field id 1, the value big-endian, stop byte.
  EXPECT_EQ(hexOfV(), std::vector<std::string>{"0A0001010203040506070800"});
}

TEST_F(StatementTest, PrepareReplacesTheStatementAndKeepsItWhenRefused) {
  connection_->exec("INSERT INTO t (k) VALUES (1), (2)");
  Statement select(connection_, "SELECT k FROM t ORDER BY k");
  // The reversed order tells the new statement from the old one by its result.
  select.prepare("SELECT k FROM t ORDER BY k DESC");
  std::vector<std::int64_t> keys;
  select.query(int64Column, std::back_inserter(keys));
  EXPECT_EQ(keys, (std::vector<std::int64_t>{2, 1}));

  // compile throws before the old handle is finalized, so the descending query below must still
  // work.
  EXPECT_TRUE(storageErrorOf([&] { select.prepare("SELECT 1; SELECT 2"); }).raised);
  keys.clear();
  select.query(int64Column, std::back_inserter(keys));
  EXPECT_EQ(keys, (std::vector<std::int64_t>{2, 1}));
}

// A read that fails part-way must raise: rows read before the failure, or
// none, are not the answer (a missing promise reads as no promise).
TEST(StatementFaults, ReadFaultAtEachStepOfAQueryRaises) {
  TestInstance::get();
  FaultVfs vfs("statement-read-fault");
  testsupport::TempDir dir;
  const std::string path = (dir / "paxos.db").string();
  {
    auto connection = std::make_shared<Connection>(path);
    connection->exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
    // 100 rows of 300 bytes give the total of 30000 checked below, and enough data that reading it
    // takes more than one page read.
    Statement insert(connection, "INSERT INTO t (k, v) VALUES (:k, zeroblob(300))");
    // One transaction around the inserts avoids a commit for each row.
    Transaction transaction(*connection, TransactionMode::DEFERRED);
    for (std::int64_t k = 1; k <= 100; ++k) {
      insert.bind(":k", k);
      insert.execute();
    }
    transaction.commit();
  }

  struct Read {
    std::string name;
    std::string sql;
    // Binds its own parameters, so it can be run again on the same statement. When a read fails,
    // the exception leaves before the assertion on the result.
    std::function<void(Statement&)> run;
  };
  const std::vector<Read> reads = {
      {"query", "SELECT k FROM t WHERE k > :k",
       [](Statement& statement) {
         std::vector<std::int64_t> keys;
         statement.bind(":k", 0);
         statement.query(int64Column, std::back_inserter(keys));
         ASSERT_EQ(keys.size(), 100u);
       }},
      {"queryOne", "SELECT sum(length(v)) FROM t",
       [](Statement& statement) { ASSERT_EQ(statement.queryOne(int64Column), 30000); }},
  };
  for (const Read& read : reads) {
    SCOPED_TRACE(read.name);
    // Nothing of the table cached (the open's VACUUM read it all): every
    // page the read needs comes through the VFS.
    std::uint64_t steps = 0;
    {
      auto connection = std::make_shared<Connection>(path, vfs.name());
      Statement statement(connection, read.sql);
      sqlite3_db_release_memory(connection->handle());
      // Drops the reads made by opening and compiling, so that steps counts those of the query
      // alone.
      vfs.resetCounts();
      read.run(statement);
      steps = vfs.count(FaultVfs::Operation::read);
    }
    // With a single read there would be no failure after the query had already got part of its
    // data.
    ASSERT_GT(steps, 1u);
    for (std::uint64_t k = 1; k <= steps; ++k) {
      SCOPED_TRACE(k);
      // A new connection prepared in the same order as in the counting run, so read k here matches
      // read k there.
      auto connection = std::make_shared<Connection>(path, vfs.name());
      Statement statement(connection, read.sql);
      sqlite3_db_release_memory(connection->handle());
      vfs.failAt(FaultVfs::Operation::read, k, SQLITE_IOERR_READ);
      const auto failed = storageErrorOf([&] { read.run(statement); });
      // Shows that read k was reached, so the error below comes from the injected fault.
      EXPECT_EQ(vfs.failures(), 1u);
      EXPECT_TRUE(failed.raised);
      EXPECT_EQ(failed.code, SQLITE_IOERR);
      vfs.disarm();
      // The statement is reset and the same read now succeeds.
      read.run(statement);
    }
  }
}

}  // namespace
}  // namespace raru::paxos::sqlite
