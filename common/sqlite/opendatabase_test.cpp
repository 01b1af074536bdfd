#include "common/sqlite/opendatabase.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/sqlite/testing/faultvfs.h"
#include "testsupport/file_modes.h"
#include "testsupport/temp_dir.h"

namespace {

using sqlite::openDatabase;
using sqlite::OpenError;
using sqlite::testing::FaultVfs;

std::string firstColumn(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  std::string value = "<no row>";
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  }
  sqlite3_finalize(statement);
  return value;
}

// What a connection leaves behind if it is not closed: descriptors and
// SQLite's own memory.
struct Footprint {
  std::size_t descriptors;
  std::int64_t sqliteMemory;

  static Footprint now() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      ++count;
    }
    return {count, sqlite3_memory_used()};
  }
};

void expectNothingLeft(const Footprint& before) {
  const Footprint after = Footprint::now();
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_EQ(after.sqliteMemory, before.sqliteMemory);
}

// Runs the test body in another working directory.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& path)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~WorkingDirectory() { std::filesystem::current_path(previous_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

TEST(OpenDatabase, NewFileIsCreatedInWalModeWithFullSync) {
  testsupport::TempDir dir;
  const auto path = dir / "paxos.db";
  {
    sqlite::DatabaseHandle db = openDatabase(path.string());
    ASSERT_TRUE(db);
    EXPECT_EQ(firstColumn(db.get(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(firstColumn(db.get(), "PRAGMA synchronous"), "2");
    EXPECT_EQ(firstColumn(db.get(), "PRAGMA journal_size_limit"), "16777216");
    EXPECT_EQ(firstColumn(db.get(), "PRAGMA secure_delete"), "0");
    EXPECT_EQ(sqlite3_exec(db.get(), "CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (7)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  // Opening the existing file again keeps its content and its settings.
  sqlite::DatabaseHandle again = openDatabase(path.string());
  EXPECT_EQ(firstColumn(again.get(), "SELECT v FROM t"), "7");
  EXPECT_EQ(firstColumn(again.get(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(firstColumn(again.get(), "PRAGMA synchronous"), "2");
}

// Vault contents and promises are the owner's alone: the database and the
// files SQLite makes beside it (which take the database file's mode) are
// 0600 whatever the umask.
TEST(OpenDatabase, NewDatabaseAndItsJournalsAreOwnerOnlyWhateverTheUmask) {
  using testsupport::octalMode;
  using testsupport::permissionBits;
  for (const mode_t mask : {000, 022}) {
    SCOPED_TRACE("umask " + octalMode(mask));
    testsupport::TempDir dir;
    testsupport::ScopedUmask umask(mask);
    const auto store = dir / "paxos.db";
    sqlite::DatabaseHandle wal = openDatabase(store.string());
    ASSERT_EQ(sqlite3_exec(wal.get(), "CREATE TABLE t (v); INSERT INTO t VALUES (1)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    // A rollback journal that stays after its transaction, to be looked at.
    const auto other = dir / "other.db";
    sqlite::DatabaseHandle rollback =
        openDatabase(other.string(), nullptr, sqlite::OpenSetup::none);
    ASSERT_EQ(sqlite3_exec(rollback.get(),
                           "PRAGMA journal_mode = PERSIST; CREATE TABLE t (v); "
                           "INSERT INTO t VALUES (1)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (const auto& name :
         {"paxos.db", "paxos.db-wal", "paxos.db-shm", "other.db", "other.db-journal"}) {
      EXPECT_EQ(octalMode(permissionBits(dir / name)), "0600") << name;
    }
  }
}

// A database closed cleanly keeps its -wal file, emptied, and its -shm file:
// opening a WAL database needs the -shm file, which a full disk could not
// give a new one. What was committed is in the database file itself.
TEST(OpenDatabase, AClosedDatabaseKeepsItsWalAndShmFilesWithItsCommitsInTheDatabase) {
  testsupport::TempDir dir;
  const auto path = dir / "raru.db";
  {
    sqlite::DatabaseHandle db = openDatabase(path.string());
    ASSERT_EQ(sqlite3_exec(db.get(), "CREATE TABLE t (v); INSERT INTO t VALUES (42)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite::DatabaseHandle second = openDatabase(path.string(), nullptr, sqlite::OpenSetup::none);
  }
  ASSERT_TRUE(std::filesystem::exists(dir / "raru.db-shm"));
  ASSERT_TRUE(std::filesystem::exists(dir / "raru.db-wal"));
  EXPECT_EQ(std::filesystem::file_size(dir / "raru.db-wal"), 0u);
  EXPECT_GT(std::filesystem::file_size(dir / "raru.db-shm"), 0u);
  // Read without the -wal and -shm files: the row is in the database file.
  testsupport::TempDir copy;
  std::filesystem::copy_file(path, copy / "raru.db");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2((copy / "raru.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  sqlite::DatabaseHandle plain(raw);
  EXPECT_EQ(firstColumn(plain.get(), "SELECT v FROM t"), "42");
}

// A second connection on a store's file runs nothing: the file keeps what
// its store set, and a new file keeps SQLite's defaults. The path is still
// made absolute, so a "file:" name is a file.
TEST(OpenDatabase, WithoutSetupRunsNothing) {
  testsupport::TempDir dir;
  WorkingDirectory inside(dir.path());
  {
    sqlite::DatabaseHandle fresh =
        openDatabase("file:fresh.db?mode=ro", nullptr, sqlite::OpenSetup::none);
    EXPECT_EQ(firstColumn(fresh.get(), "PRAGMA journal_mode"), "delete");
    EXPECT_EQ(sqlite3_exec(fresh.get(), "CREATE TABLE t (v)", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "file:fresh.db?mode=ro"));
  sqlite::DatabaseHandle store = openDatabase((dir / "store.db").string());
  sqlite::DatabaseHandle second =
      openDatabase((dir / "store.db").string(), nullptr, sqlite::OpenSetup::none);
  EXPECT_EQ(firstColumn(second.get(), "PRAGMA journal_mode"), "wal");
}

TEST(OpenDatabase, MemoryDatabaseIsPrivateWithMemoryJournal) {
  testsupport::TempDir dir;
  WorkingDirectory inside(dir.path());
  sqlite::DatabaseHandle first = openDatabase(":memory:");
  sqlite::DatabaseHandle second = openDatabase(":memory:");
  EXPECT_EQ(firstColumn(first.get(), "PRAGMA journal_mode"), "memory");
  EXPECT_EQ(firstColumn(first.get(), "PRAGMA synchronous"), "2");
  ASSERT_EQ(sqlite3_exec(first.get(), "CREATE TABLE t (v)", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(firstColumn(second.get(), "SELECT count(*) FROM sqlite_schema WHERE name = 't'"), "0");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(OpenDatabase, MissingDirectoryFailsWithSqlitesCodeAndTextAndLeavesNothing) {
  testsupport::TempDir dir;
  sqlite3_initialize();
  const Footprint before = Footprint::now();
  try {
    openDatabase((dir / "missing" / "paxos.db").string());
    FAIL() << "opened a database in a missing directory";
  } catch (const OpenError& error) {
    EXPECT_EQ(error.code(), SQLITE_CANTOPEN);
    EXPECT_STREQ(error.what(), "unable to open database file");
  }
  expectNothingLeft(before);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(OpenDatabase, DatabaseLockedDuringVacuumFailsWithBusyAndLeavesNothing) {
  testsupport::TempDir dir;
  const auto path = (dir / "paxos.db").string();
  openDatabase(path).reset();  // now a WAL database: the first four steps pass
  const Footprint before = Footprint::now();
  {
    sqlite::DatabaseHandle writer = openDatabase(path);
    ASSERT_EQ(
        sqlite3_exec(writer.get(), "CREATE TABLE t (v); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    try {
      openDatabase(path);
      FAIL() << "VACUUM ran while another connection was writing";
    } catch (const OpenError& error) {
      EXPECT_EQ(error.code(), SQLITE_BUSY);
      EXPECT_STREQ(error.what(), "database is locked");
    }
    EXPECT_EQ(sqlite3_exec(writer.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // SQLite keeps the descriptor of a closed connection while another
  // connection of the process holds locks on the same file (closing it would
  // drop those locks); it goes with the last connection.
  expectNothingLeft(before);
}

// This SQLite reads names beginning with "file:" as URIs; ours never are.
TEST(OpenDatabase, NameBeginningWithFileIsAPlainFileName) {
  for (const std::string name : {"file:paxos.db", "file:paxos.db?mode=ro",
                                 "file::memory:", "file:paxos.db?vfs=nonexistent"}) {
    SCOPED_TRACE(name);
    testsupport::TempDir dir;
    WorkingDirectory inside(dir.path());
    {
      sqlite::DatabaseHandle db = openDatabase(name);
      ASSERT_EQ(sqlite3_exec(db.get(), "CREATE TABLE t (v); INSERT INTO t VALUES (3)", nullptr,
                             nullptr, nullptr),
                SQLITE_OK)
          << sqlite3_errmsg(db.get());
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / name));
    sqlite::DatabaseHandle again = openDatabase(name);
    EXPECT_EQ(firstColumn(again.get(), "SELECT v FROM t"), "3");
  }
}

TEST(OpenDatabase, FailingSetupStepReportsTheConnectionsErrorAndLeavesNothing) {
  FaultVfs vfs("open-fault");
  testsupport::TempDir dir;
  const auto path = (dir / "paxos.db").string();
  sqlite3_initialize();
  const Footprint before = Footprint::now();
  vfs.failAt(FaultVfs::Operation::sync, 1, SQLITE_IOERR_FSYNC);
  try {
    openDatabase(path, vfs.name());
    FAIL() << "the open ignored a failed sync";
  } catch (const OpenError& error) {
    EXPECT_EQ(error.code(), SQLITE_IOERR);
    EXPECT_STREQ(error.what(), "disk I/O error");
  }
  EXPECT_EQ(vfs.failures(), 1u);
  expectNothingLeft(before);
}

// Whatever write of a first open fails, the open fails cleanly with the full
// disk's code, or succeeds when the write was a checkpoint's (the commits are
// already durable in the WAL); a later open of the same file succeeds with
// the same settings.
TEST(OpenDatabase, WriteFaultAtEachStepOfAFirstOpenFailsCleanly) {
  FaultVfs vfs("open-write-fault");
  std::uint64_t writes = 0;
  {
    testsupport::TempDir dir;
    vfs.resetCounts();
    openDatabase((dir / "paxos.db").string(), vfs.name()).reset();
    writes = vfs.count(FaultVfs::Operation::write);
  }
  ASSERT_GT(writes, 0u);
  std::uint64_t failedOpens = 0;
  for (std::uint64_t k = 1; k <= writes; ++k) {
    SCOPED_TRACE(k);
    testsupport::TempDir dir;
    const auto path = (dir / "paxos.db").string();
    const Footprint before = Footprint::now();
    vfs.failAt(FaultVfs::Operation::write, k, SQLITE_FULL);
    try {
      openDatabase(path, vfs.name()).reset();
    } catch (const OpenError& error) {
      ++failedOpens;
      EXPECT_EQ(error.code(), SQLITE_FULL) << error.what();
      // Said in words too, with the folder, where the log on that disk
      // cannot say it.
      EXPECT_EQ(error.systemError(), ENOSPC);
      EXPECT_EQ(std::string(error.what()),
                "database or disk is full: the disk is full: " + dir.path().string());
    }
    expectNothingLeft(before);
    vfs.disarm();
    sqlite::DatabaseHandle db = openDatabase(path, vfs.name());
    EXPECT_EQ(firstColumn(db.get(), "PRAGMA journal_mode"), "wal");
  }
  EXPECT_GT(failedOpens, 0u);
}

// A store reopened on a disk where every write fails: want of room passes
// over the clean-ups (VACUUM, ANALYZE) and opens, so that a node restarted
// on a full disk starts and serves what it has; its first commit is what
// fails. Any other write failure still fails the open.
TEST(OpenDatabase, OnAFullDiskTheCleanUpsArePassedOverAndTheFirstCommitFails) {
  FaultVfs vfs("open-full-disk");
  struct Case {
    const char* name;
    int code;
    bool opens;
  };
  const Case cases[] = {
      {"disk full", SQLITE_FULL, true},
      {"write error", SQLITE_IOERR_WRITE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const auto path = (dir / "raru.db").string();
    {
      sqlite::DatabaseHandle db = openDatabase(path, vfs.name());
      ASSERT_EQ(sqlite3_exec(db.get(),
                             "CREATE TABLE kv(k TEXT PRIMARY KEY, v BLOB);"
                             "INSERT INTO kv VALUES('a', zeroblob(20000));"
                             "DELETE FROM kv;",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
    const Footprint before = Footprint::now();
    vfs.failAt(FaultVfs::Operation::write, 1, c.code, /*sticky=*/true);
    if (!c.opens) {
      try {
        openDatabase(path, vfs.name()).reset();
        FAIL() << "the open ignored a failed write";
      } catch (const OpenError& error) {
        EXPECT_EQ(error.code(), SQLITE_IOERR) << error.what();
      }
      expectNothingLeft(before);
      vfs.disarm();
      continue;
    }
    sqlite::DatabaseHandle db = openDatabase(path, vfs.name());
    EXPECT_GT(vfs.failures(), 0u) << "nothing tried to write: the case shows nothing";
    EXPECT_EQ(firstColumn(db.get(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(firstColumn(db.get(), "SELECT count(*) FROM kv"), "0");
    EXPECT_EQ(
        sqlite3_exec(db.get(), "INSERT INTO kv VALUES('b', x'00')", nullptr, nullptr, nullptr),
        SQLITE_FULL);
    // Once the disk has room, the same connection writes.
    vfs.disarm();
    EXPECT_EQ(
        sqlite3_exec(db.get(), "INSERT INTO kv VALUES('b', x'00')", nullptr, nullptr, nullptr),
        SQLITE_OK);
    EXPECT_EQ(firstColumn(db.get(), "SELECT count(*) FROM kv"), "1");
  }
}

}  // namespace
