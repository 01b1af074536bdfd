#include "raru/paxos/storage/sqlite/storageerror.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "raru/paxos/storage/sqlite/testing/sqlitetest.h"

namespace raru::paxos::sqlite {
namespace {

using testing::storageErrorOf;

TEST(Check, RaisesEveryUnexpectedResultWithTheConnectionsDetails) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (k PRIMARY KEY)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Leaves the connection holding a constraint failure as its last error.
  const int duplicate = sqlite3_exec(db, "INSERT INTO t VALUES (1); INSERT INTO t VALUES (1)",
                                     nullptr, nullptr, nullptr);
  ASSERT_EQ(duplicate, SQLITE_CONSTRAINT);

  struct Case {
    std::string name;
    int result;
    sqlite3* handle;
    int expected;
    bool raised;
    bool constraint;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"expected result", SQLITE_OK, db, SQLITE_OK, false, false, -1, ""},
      {"expected other than OK", SQLITE_DONE, db, SQLITE_DONE, false, false, -1, ""},
      {"constraint even when expected", SQLITE_CONSTRAINT_UNIQUE, db, SQLITE_CONSTRAINT, true, true,
       SQLITE_CONSTRAINT, "UNIQUE constraint failed: t.k"},
      {"details come from the connection", SQLITE_BUSY, db, SQLITE_OK, true, false,
       SQLITE_CONSTRAINT, "UNIQUE constraint failed: t.k"},
      // Without a connection the result speaks for itself (not "out of
      // memory").
      {"no connection", SQLITE_CANTOPEN, nullptr, SQLITE_OK, true, false, SQLITE_CANTOPEN,
       "unable to open database file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = storageErrorOf([&] { check(c.result, c.handle, c.expected); });
    EXPECT_EQ(outcome.raised, c.raised);
    EXPECT_EQ(outcome.constraint, c.constraint);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.message, c.message);
  }
  sqlite3_close(db);
}

}  // namespace
}  // namespace raru::paxos::sqlite
