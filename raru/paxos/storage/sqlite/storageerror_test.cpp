#include "raru/paxos/storage/sqlite/storageerror.h"

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/throw_exception.hpp>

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

// Whoever knows a storage error only as a std::exception (a failed start,
// which puts it on standard error) prints what went wrong: the message, else
// why a value did not decode; never "std::exception". The text stays with
// every copy of the error, the one thrown included.
TEST(StorageErrorText, WhatSaysWhatWentWrong) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string what;
  };
  const Case cases[] = {
      {"SQLite's message",
       [] { raiseStorageError(SQLITE_CORRUPT, "database disk image is malformed"); },
       "database disk image is malformed"},
      {"with the system's error",
       [] { raiseStorageError(SQLITE_CANTOPEN, "unable to open database file: x: denied", 13); },
       "unable to open database file: x: denied"},
      {"a constraint", [] { check(SQLITE_CONSTRAINT_UNIQUE, nullptr); }, "constraint failed"},
      {"a value that does not decode",
       [] { BOOST_THROW_EXCEPTION(StorageError() << tag_deserialize_err("short ballot")); },
       "short ballot"},
      {"a newer schema",
       [] { BOOST_THROW_EXCEPTION(NewerSchema() << tag_sqlite_errmsg("Version of p is greater")); },
       "Version of p is greater"},
      {"nothing said", [] { BOOST_THROW_EXCEPTION(StorageError()); }, "Paxos storage error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::exception_ptr thrown;
    try {
      c.raise();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.what);
      thrown = std::current_exception();
    }
    ASSERT_TRUE(thrown);
    try {
      std::rethrow_exception(thrown);
    } catch (const StorageError& e) {
      const StorageError copy(e);
      EXPECT_EQ(std::string(copy.what()), c.what);
    }
  }
}

}  // namespace
}  // namespace raru::paxos::sqlite
