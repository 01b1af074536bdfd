/*
 * Runs the shared SQL texts on a real database file, reads the settings back to see that the open
 * sequence took effect, and checks that the other texts are accepted.
 */
#include "common/sqlite/statementtexts.h"

#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "testsupport/temp_dir.h"

namespace {

// Gives an empty string when the statement does not compile or yields no row, so a failed query
// shows up as a mismatch.
std::string firstColumnText(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  std::string value;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    // Copied here because the text belongs to the statement and is gone after the finalize.
    value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  }
  sqlite3_finalize(statement);
  return value;
}

TEST(StatementTexts, OpenSequenceRunsStepByStepOnAFileDatabase) {
  testsupport::TempDir dir;
  sqlite3* db = nullptr;
  // A file rather than ":memory:", since an in-memory database cannot switch to WAL.
  ASSERT_EQ(sqlite3_open_v2((dir / "open.db").c_str(), &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "CREATE TABLE t (k TEXT PRIMARY KEY, v BLOB)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  for (const char* statement : sqlite::statementTexts::openSequence) {
    EXPECT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, nullptr), SQLITE_OK)
        << statement << ": " << sqlite3_errmsg(db);
  }
  // Read back because SQLite reports success even when it keeps the old journal mode; the result
  // code alone proves nothing.
  EXPECT_EQ(firstColumnText(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(firstColumnText(db, "PRAGMA synchronous"), "2");  // FULL
  EXPECT_EQ(firstColumnText(db, "PRAGMA journal_size_limit"), "16777216");
  EXPECT_EQ(firstColumnText(db, "PRAGMA secure_delete"), "0");

  // The texts that no open runs are valid statements as well.
  for (const char* statement :
       {sqlite::statementTexts::quickCheck, sqlite::statementTexts::synchronousNormal,
        sqlite::statementTexts::synchronousOff, sqlite::statementTexts::shrinkMemory,
        sqlite::statementTexts::journalModeMemory}) {
    EXPECT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, nullptr), SQLITE_OK) << statement;
  }
  // Why the vacuum text is plain: this SQLite reads the word after VACUUM as
  // a schema name.
  EXPECT_NE(sqlite3_exec(db, "VACUUM DATABASE", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

}  // namespace
