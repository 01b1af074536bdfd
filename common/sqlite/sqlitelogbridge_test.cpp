#include "common/sqlite/sqlitelogbridge.h"

#include <unistd.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/classlib/log4cxxlogger.h"
#include "common/classlib/singleton.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"

namespace {

// Runs in a death-test child: SQLite is set up once per process.
[[noreturn]] void routeSqliteMessages() {
  SingletonMgr manager;
  TestInstance::get();
  auto logger = getLogger("sqlite.bridge.test");
  dynamic_cast<Log4CxxLogger&>(*logger).setLevel(LogLevel::trace);
  CaptureGuard capture(dynamic_cast<Log4CxxLogger&>(*logger).log4cxxLogger());
  {
    sqlite::SqliteLogBridge bridge(logger);

    // A real error of SQLite's own: a statement naming a missing table.
    sqlite3* db = nullptr;
    sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT * FROM missing", -1, &statement, nullptr) == SQLITE_OK) {
      std::cerr << "prepare succeeded\n";
    }
    sqlite3_close(db);

    sqlite3_log(SQLITE_CONSTRAINT_UNIQUE, "duplicate %d", 7);
    sqlite3_log(SQLITE_NOTICE_RECOVER_WAL, "recovered %s", "wal");
    sqlite3_log(SQLITE_OK, "fine");
    // SQLite itself always passes a message; the bridge copes without one.
    sqlite::SqliteLogBridge::sqlite_log_bridge_impl(nullptr, SQLITE_IOERR_READ, nullptr);
  }
  // Without a bridge the callback drops what SQLite logs.
  sqlite3_log(SQLITE_ERROR, "after the bridge");

  for (const auto& record : capture.records()) {
    std::cerr << record.level << "|" << record.message << "\n";
  }
  std::cerr << "end" << std::endl;
  ::_exit(0);
}

TEST(SqliteLogBridgeDeathTest, RoutesSqliteLogIntoTheLoggerAtTheMappedLevel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(routeSqliteMessages(), ::testing::ExitedWithCode(0),
              "^20000\\|sqlitelogbridge\\.cpp:[0-9]+ SQLite log bridge installed successfully\\.\n"
              "40000\\|sqlitelogbridge\\.cpp:[0-9]+ SQL logic error \\(1\\) no such table: "
              "missing in \"SELECT \\* FROM missing\"\n"
              "10000\\|sqlitelogbridge\\.cpp:[0-9]+ constraint failed \\(2067\\) duplicate 7\n"
              "20000\\|sqlitelogbridge\\.cpp:[0-9]+ notification message \\(283\\) recovered wal\n"
              "20000\\|sqlitelogbridge\\.cpp:[0-9]+ not an error \\(0\\) fine\n"
              "40000\\|sqlitelogbridge\\.cpp:[0-9]+ disk I/O error \\(266\\) NULL\n"
              "end\n$");
}

// SQLite logs from any thread, also while the bridge goes away: the callback
// must never reach a logger that is being destroyed.
[[noreturn]] void logWhileBridgesComeAndGo() {
  SingletonMgr manager;
  TestInstance::get();
  if (sqlite::SqliteLogBridge::installCallback() != SQLITE_OK) {
    std::cerr << "install failed\n";
    ::_exit(1);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&stop] {
      while (!stop.load()) sqlite3_log(SQLITE_ERROR, "busy");
    });
  }
  for (int i = 0; i < 200; ++i) {
    sqlite::SqliteLogBridge bridge(getLogger("sqlite.bridge.race"));
  }
  stop = true;
  for (auto& thread : loggers) thread.join();
  std::cerr << "end" << std::endl;
  ::_exit(0);
}

TEST(SqliteLogBridgeDeathTest, SurvivesLoggingWhileBridgesAreReplaced) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(logWhileBridgesComeAndGo(), ::testing::ExitedWithCode(0), "end\n$");
}

}  // namespace
