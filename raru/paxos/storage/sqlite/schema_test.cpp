/*
 * Checks update_schema against real database files in temporary directories. A table of cases
 * prepares a file through RawDatabase, runs the update through a Connection, and then reads the
 * file again through a new RawDatabase, so the result is judged by what was stored. Successful
 * cases run the update a second time to show that it changes nothing more. A separate test makes
 * the disk fail during the commit and expects the old version and tables back.
 */
#include "raru/paxos/storage/sqlite/schema.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/classlib/testing/test_instance.h"
#include "common/sqlite/testing/faultvfs.h"
#include "raru/paxos/storage/sqlite/connection.h"
#include "raru/paxos/storage/sqlite/testing/sqlitetest.h"
#include "testsupport/temp_dir.h"

namespace raru::paxos {
namespace {

using sqlite::Connection;
using ::sqlite::testing::FaultVfs;
using sqlite::testing::RawDatabase;
using sqlite::testing::storageErrorOf;
using Names = std::vector<std::string>;

// The tables of version 2 (read when a test runs: the scripts are built
// during static initialisation, in no particular order with this file).
std::string version2Tables() {
  return schema_scripts.at(1);
}

// Sorted by name, so the expected lists in the cases must be in alphabetical order; SQLite's
// internal tables are left out.
Names tables(const RawDatabase& db) {
  return db.column(
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
}

// Ordered by cid, the position in the table, so a column added by ALTER TABLE comes last.
Names columns(const RawDatabase& db, const std::string& table) {
  return db.column("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

int userVersion(const RawDatabase& db) {
  return std::stoi(db.column("PRAGMA user_version").at(0));
}

TEST(Schema, UpdateRunsTheScriptsAboveTheStoredVersionUpToTheFeatureLevel) {
  TestInstance::get();
  // Script 3 adds a column but no table, so this list also serves the case that ends at version 3.
  const Names v2 = {"accepted", "ballot_numbers", "replicated_state_machines"};
  const Names v4 = {"accepted", "ballot_numbers", "left_state_machines",
                    "replicated_state_machines"};
  const Names v5 = {"accepted", "ballot_numbers", "left_out_members", "left_state_machines",
                    "replicated_state_machines"};
  struct Case {
    std::string name;
    // Empty for a new file: the Connection then creates the database, whose user_version starts at
    // 0.
    std::function<void(const RawDatabase&)> setUp;
    std::uint32_t featureLevel;
    int version;        // after the update
    Names tables;       // after the update
    // A text starting with "(" marks a version refusal, whose whole message is compared; other
    // texts need only occur in the message.
    std::string error;  // the message of a refused update, else empty
  };
  const std::vector<Case> cases = {
      {"new file, level 4", {}, 4, 4, v4, ""},
      {"new file, level 5", {}, 5, 5, v5, ""},
      {"new file, level 1100", {}, 1100, 5, v5, ""},
      {"new file, level 3", {}, 3, 3, v2, ""},
      {"new file, level 2", {}, 2, 2, v2, ""},
      {"new file, level 1", {}, 1, 2, v2, ""},
      {"new file, level 0", {}, 0, 0, {}, ""},
      {"version 2 with records",
       [](const RawDatabase& db) {
         db.exec(version2Tables());
         // This row exists before script 3 adds its column, so it shows what the column's default
         // gives to old records.
         db.exec("INSERT INTO replicated_state_machines VALUES (x'00000001', 5, NULL)");
       },
       4, 4, v4, ""},
      // Key 1 is not above version 1: only the later scripts run, so the
      // missing tables stay missing.
      {"version 1",
       [](const RawDatabase& db) {
         db.exec(
             "CREATE TABLE replicated_state_machines (id BLOB PRIMARY KEY, epoch INTEGER NOT "
             "NULL, deleted DATETIME);PRAGMA user_version = 1");
       },
       4, 4, Names{"left_state_machines", "replicated_state_machines"}, ""},
      // A file of the version before: its records stay, the table comes.
      {"version 4 with records, level 5",
       [](const RawDatabase& db) {
         db.exec(version2Tables());
         db.exec(schema_scripts.at(3));
         db.exec(schema_scripts.at(4));
         // The values 5 and 9 are read back below as "5/9", which shows that script 5 left the row
         // alone.
         db.exec("INSERT INTO left_state_machines VALUES (x'00000001', 5, 9)");
       },
       5, 5, v5, ""},
      {"version 3",
       [](const RawDatabase& db) {
         db.exec(version2Tables());
         db.exec(schema_scripts.at(3));
       },
       4, 4, v4, ""},
      {"version 4",
       [](const RawDatabase& db) { db.exec("PRAGMA user_version = 4"); },
       4,
       4,
       {},
       ""},
      {"version above the feature level",
       [](const RawDatabase& db) { db.exec(version2Tables() + "PRAGMA user_version = 5"); }, 4, 5,
       v2, "(5 > 4)"},
      {"negative version",
       [](const RawDatabase& db) { db.exec("PRAGMA user_version = -1"); },
       4,
       -1,
       {},
       "(-1 > 4)"},
      // The ALTER fails; the whole update is rolled back.
      {"version 2 whose table has the column already",
       [](const RawDatabase& db) {
         // The table already has the column that script 3 adds, so the first script to run fails
         // and version 2 must remain.
         db.exec(
             "CREATE TABLE replicated_state_machines (id BLOB PRIMARY KEY, epoch INTEGER NOT "
             "NULL, deleted DATETIME, highest_defunct_configuration_id INTEGER);PRAGMA "
             "user_version = 2");
       },
       4, 2, Names{"replicated_state_machines"}, "duplicate column name"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = (dir / "paxos.db").string();
    // The temporary RawDatabase is destroyed at the end of this statement, before the connection
    // under test opens the file.
    if (c.setUp) c.setUp(RawDatabase(path));
    {
      // The inner block closes this connection before the file is read again below.
      Connection connection(path);
      const auto outcome =
          storageErrorOf([&] { update_schema(connection, schema_scripts, c.featureLevel); });
      EXPECT_EQ(outcome.raised, !c.error.empty());
      if (!c.error.empty()) {
        EXPECT_NE(outcome.message.find(c.error), std::string::npos) << outcome.message;
      }
      if (outcome.raised && c.error[0] == '(') {
        EXPECT_EQ(outcome.message,
                  "Version of " + path + " is greater than the current feature level" + c.error);
      }
      // A refused update leaves no transaction behind.
      EXPECT_NE(sqlite3_get_autocommit(connection.handle()), 0);
    }
    RawDatabase db(path);
    EXPECT_EQ(userVersion(db), c.version);
    EXPECT_EQ(tables(db), c.tables);
    // False for refused updates and for cases that expect no tables, such as level 0 or the bare
    // version 4 file, where the column checks would find nothing to read.
    const bool updated = c.error.empty() && !c.tables.empty();
    if (updated && c.version >= 3) {
      EXPECT_EQ(columns(db, "replicated_state_machines"),
                (Names{"id", "epoch", "deleted", "highest_defunct_configuration_id"}));
      // Records made before the column read 0 in it.
      for (const auto& value :
           db.column("SELECT highest_defunct_configuration_id FROM replicated_state_machines")) {
        EXPECT_EQ(value, "0");
      }
    }
    if (updated && c.version >= 4) {
      EXPECT_EQ(columns(db, "left_state_machines"),
                (Names{"id", "epoch", "highest_defunct_configuration_id"}));
    }
    if (updated && c.version >= 5) {
      EXPECT_EQ(columns(db, "left_out_members"),
                (Names{"state_machine_id", "node", "configuration_id", "end_slot"}));
      if (c.name == "version 4 with records, level 5") {
        EXPECT_EQ(db.column("SELECT epoch || '/' || highest_defunct_configuration_id FROM "
                            "left_state_machines"),
                  (Names{"5/9"}));
      }
    }
    // Level 1 is left out here: script 1 stores version 2, and a second update would be refused
    // because 2 is above 1. The cast is sound since cases without an error expect no negative
    // version.
    if (c.error.empty() && static_cast<std::uint32_t>(c.version) <= c.featureLevel) {
      // A second update finds nothing to do.
      const Names schema = db.column("SELECT sql FROM sqlite_schema ORDER BY name");
      Connection connection(path);
      update_schema(connection, schema_scripts, c.featureLevel);
      // Comparing the stored CREATE texts also catches a changed column, which a list of table
      // names would miss.
      EXPECT_EQ(db.column("SELECT sql FROM sqlite_schema ORDER BY name"), schema);
      EXPECT_EQ(userVersion(db), c.version);
    }
  }
}

// A disk that fails while the update commits leaves the stored version and
// the tables as they were.
TEST(Schema, UpdateFailingAtCommitChangesNothing) {
  TestInstance::get();
  FaultVfs vfs("schema-commit-fault");
  testsupport::TempDir dir;
  const std::string path = (dir / "paxos.db").string();
  // Starting at version 2 gives the update scripts 3 and 4 to run, so the commit has changes to
  // write.
  RawDatabase(path).exec(version2Tables());
  {
    Connection connection(path, vfs.name());
    // Armed after the open, so that opening the connection cannot use up the fault.
    vfs.failAt(FaultVfs::Operation::sync, 1, SQLITE_IOERR_FSYNC);
    const auto failed = storageErrorOf([&] { update_schema(connection, schema_scripts, 4); });
    EXPECT_TRUE(failed.raised);
    // The error carries the primary code: the injected SQLITE_IOERR_FSYNC is 1034, whose low byte
    // is SQLITE_IOERR, 10.
    EXPECT_EQ(failed.code, SQLITE_IOERR);
    // Proves that the injected fault was really reached, so the error above is not from something
    // else.
    EXPECT_EQ(vfs.failures(), 1u);
    // sqlite3_get_autocommit gives 0 while a transaction is open; nonzero means the failed commit
    // was followed by a rollback.
    EXPECT_NE(sqlite3_get_autocommit(connection.handle()), 0);
    // Disarmed before the connection closes, so that closing meets a working disk.
    vfs.disarm();
  }
  // A new handle reads the file itself rather than pages cached by the failed connection.
  RawDatabase db(path);
  // Inside the transaction the version had already moved to 4; reading 2 shows that it went back
  // with the tables.
  EXPECT_EQ(userVersion(db), 2);
  EXPECT_EQ(tables(db), (Names{"accepted", "ballot_numbers", "replicated_state_machines"}));
}

}  // namespace
}  // namespace raru::paxos
