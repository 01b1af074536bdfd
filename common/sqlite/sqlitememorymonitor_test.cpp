/*
 * Checks the monitor in two ways: against real SQLite work on a temporary database, and against a
 * scripted status function with predictable values. Results are read back by counter name, so the
 * tests see what other code in the process would see. The started monitors get a period of an
 * hour; the first sampling round therefore comes from start() and later ones from wake(). Sampling
 * happens on the monitor's own thread, so a test polls until a round shows its effect and then,
 * where it needs exact values, stops and joins the thread before comparing.
 */
#include "common/sqlite/sqlitememorymonitor.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logmanager.h>
#include <sqlite3.h>

#include "common/classlib/singleton.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"
#include "testsupport/temp_dir.h"

namespace {

// In microseconds: 3600 * 1000000 is 3,600,000,000, beyond a 32-bit int, so the LL keeps the
// product in 64 bits.
constexpr std::int64_t kHour = 3600LL * 1000000;  // a period that never elapses in a test

// In the order in which the monitor creates and samples its probes: six pairs of cur and hwm, then
// three that have only hwm. The sampling test compares this list index by index with its expected
// values, so both must change together.
const char* const kCounterNames[] = {
    "sqlite-memory-used-cur-bytes",
    "sqlite-memory-used-hwm-bytes",
    "sqlite-pagecache-used-cur-pages",
    "sqlite-pagecache-used-hwm-pages",
    "sqlite-pagecache-overflow-cur-bytes",
    "sqlite-pagecache-overflow-hwm-bytes",
    "sqlite-scratch-used-cur-allocs",
    "sqlite-scratch-used-hwm-allocs",
    "sqlite-scratch-overflow-cur-bytes",
    "sqlite-scratch-overflow-hwm-bytes",
    "sqlite-malloc-cur-count",
    "sqlite-malloc-hwm-count",
    "sqlite-malloc-size-hwm-bytes",
    "sqlite-pagecache-size-hwm-bytes",
    "sqlite-scratch-size-hwm-bytes",
};

// A missing counter reads as the largest 64-bit value, which keeps it distinct from an existing
// counter that is still 0.
std::uint64_t counterValue(const char* name) {
  auto counter = Counter::find(name);
  return counter ? counter->get() : ~std::uint64_t{0};
}

// The manager is a member, so it exists before SetUp() runs and outlives any monitor local to a
// test body; the monitor's constructor throws without an active SingletonMgr.
class SqliteMemoryMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { TestInstance::get(); }

  SingletonMgr manager_;
};

TEST_F(SqliteMemoryMonitorTest, CountersLiveAsLongAsTheMonitor) {
  {
    // Not started on purpose: the counters must exist, at 0, from construction alone.
    sqlite::SqliteMemoryMonitor monitor(kHour);
    for (const char* name : kCounterNames) {
      auto counter = Counter::find(name);
      ASSERT_TRUE(counter) << name;
      EXPECT_EQ(counter->scope(), 1) << name;
      EXPECT_EQ(counter->get(), 0u) << name;
    }
  }
  // The monitor's references went with the inner scope, and so did the ones the loop above took,
  // so nothing keeps the counters alive.
  for (const char* name : kCounterNames) EXPECT_FALSE(Counter::find(name)) << name;
}

// Real SQLite work on a database under a temporary directory.
class Database {
 public:
  explicit Database(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error("cannot open " + path);
    }
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    // The message belongs to SQLite, so it is copied before sqlite3_free. On success the pointer
    // stays null, which sqlite3_free accepts.
    std::string text = error != nullptr ? error : "";
    sqlite3_free(error);
    if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + text);
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST_F(SqliteMemoryMonitorTest, CountersFollowRealSqliteWork) {
  testsupport::TempDir dir;
  sqlite3_initialize();
  // Declared after the directory, so the connection closes before the directory object is
  // destroyed.
  Database db((dir / "monitor.db").string());
  db.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
  // The high-water marks are the process's: start them from what is in use
  // now, so that SQLite work of cases run before this one does not hide it.
  for (int operation : {SQLITE_STATUS_MEMORY_USED, SQLITE_STATUS_MALLOC_SIZE}) {
    sqlite3_int64 current = 0;
    sqlite3_int64 highwater = 0;
    // The final 1 asks SQLite to reset the mark once the call has reported the old one.
    ASSERT_EQ(sqlite3_status64(operation, &current, &highwater, 1), SQLITE_OK);
  }

  sqlite::SqliteMemoryMonitor monitor(kHour);
  ASSERT_EQ(monitor.start(), 0);
  // The malloc counter is sampled after both memory-used counters, so once it is above 0 the first
  // round has already published those two.
  ASSERT_TRUE(testsupport::waitUntil([] {
    return counterValue("sqlite-memory-used-cur-bytes") > 0 &&
           counterValue("sqlite-malloc-cur-count") > 0;
  }));
  const std::uint64_t usedBefore = counterValue("sqlite-memory-used-hwm-bytes");
  const std::uint64_t largestBefore = counterValue("sqlite-malloc-size-hwm-bytes");
  // Holds because the mark is read after the current value in a round, and a mark does not fall
  // unless it is reset.
  EXPECT_GE(usedBefore, counterValue("sqlite-memory-used-cur-bytes"));

  // Several MiB through the page cache and one allocation larger than any
  // made so far.
  db.exec("PRAGMA cache_size = -16384");
  db.exec("BEGIN");
  // 4000 rows of 1024 bytes are 4,096,000 bytes of payload, well over the growth of 2,000,000
  // awaited below. The cache size set above, negative and so in KiB, is 16 MiB and has room for
  // them.
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
      "INSERT INTO t (v) SELECT randomblob(1024) FROM n");
  db.exec("COMMIT");
  // Sized from the mark just read, so this one allocation beats it whatever ran earlier in the
  // process.
  db.exec("SELECT length(randomblob(" + std::to_string(largestBefore + 1000000) + "))");

  monitor.wake();
  EXPECT_TRUE(testsupport::waitUntil([&] {
    return counterValue("sqlite-memory-used-hwm-bytes") > usedBefore + 2000000 &&
           counterValue("sqlite-malloc-size-hwm-bytes") > largestBefore;
  })) << counterValue("sqlite-memory-used-hwm-bytes")
      << " / " << counterValue("sqlite-malloc-size-hwm-bytes");
  monitor.stop();
  monitor.join();
}

// A status source under the test's control.
struct FakeStatus {
  std::mutex mutex;
  std::vector<int> calls;  // guarded by mutex; operations in call order
  std::string threadName;  // guarded by mutex; of the last call
  // Atomic because the test flips it while the monitor's thread may be reading it.
  std::atomic<bool> failPageCache{false};
};
// The monitor takes a plain function pointer, which can carry no state, so fakeStatus reaches the
// current test's FakeStatus through this. Set it before start().
FakeStatus* fake = nullptr;

// Answers with values derived from the operation: operation 9 gives 109 as current and 209 as
// high-water. The call is recorded before any failure is decided, so failed calls count too.
int fakeStatus(int operation, sqlite3_int64* current, sqlite3_int64* highwater, int reset) {
  // Zero-filled and passed with one byte less than its size, so the last byte stays a terminator.
  char name[16] = {};
  getCurrentThreadName(name, sizeof name - 1);
  {
    std::lock_guard<std::mutex> lock(fake->mutex);
    fake->calls.push_back(operation);
    fake->threadName = name;
  }
  // A monitor that reset the high-water marks would get errors here and lose its counters.
  if (reset != 0) return SQLITE_MISUSE;
  if (operation == SQLITE_STATUS_PAGECACHE_USED && fake->failPageCache) return SQLITE_MISUSE;
  *current = 100 + operation;
  *highwater = 200 + operation;
  return SQLITE_OK;
}

std::size_t callsOf(int operation) {
  std::lock_guard<std::mutex> lock(fake->mutex);
  std::size_t n = 0;
  for (int call : fake->calls) n += call == operation ? 1 : 0;
  return n;
}

TEST_F(SqliteMemoryMonitorTest, SamplesEveryProbeInOrderOnItsNamedThread) {
  FakeStatus status;
  fake = &status;
  sqlite::SqliteMemoryMonitor monitor(kHour, &fakeStatus);
  ASSERT_EQ(monitor.start(), 0);
  // Scratch-size is the last probe and is asked once per round, so its call count tells which
  // round has got to its end. The call is recorded before its counter is set; the join below
  // covers that gap.
  ASSERT_TRUE(testsupport::waitUntil([] { return callsOf(SQLITE_STATUS_SCRATCH_SIZE) == 1; }));
  monitor.stop();
  monitor.join();

  {
    std::lock_guard<std::mutex> lock(status.mutex);
    // Probes with cur and hwm ask twice. The 9 is SQLITE_STATUS_MALLOC_COUNT, which the monitor
    // samples before the three that have only hwm: 5, 7 and 8.
    EXPECT_EQ(status.calls, (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 9, 9, 5, 7, 8}));
    EXPECT_EQ(status.threadName, "SqliteMemMon");
  }
  const std::uint64_t expected[] = {100, 200, 101, 201, 102, 202, 103, 203,
                                    104, 204, 109, 209, 205, 207, 208};
  for (std::size_t i = 0; i < std::size(kCounterNames); ++i) {
    EXPECT_EQ(counterValue(kCounterNames[i]), expected[i]) << kCounterNames[i];
  }
}

TEST_F(SqliteMemoryMonitorTest, FailingProbeIsLoggedOnceAndDropped) {
  FakeStatus status;
  fake = &status;
  sqlite::SqliteMemoryMonitor monitor(kHour, &fakeStatus);
  // The logger that the monitor obtains from its own source path.
  CaptureGuard capture(log4cxx::LogManager::getLogger("common.sqlite.sqlitememorymonitor"));
  auto current = Counter::find("sqlite-pagecache-used-cur-pages");
  auto highwater = Counter::find("sqlite-pagecache-used-hwm-pages");
  ASSERT_TRUE(current && highwater);

  ASSERT_EQ(monitor.start(), 0);
  ASSERT_TRUE(testsupport::waitUntil([] { return callsOf(SQLITE_STATUS_SCRATCH_SIZE) == 1; }));
  // Round one is past its page-cache probes by now, so the failure first shows in round two.
  status.failPageCache = true;
  monitor.wake();
  ASSERT_TRUE(testsupport::waitUntil([] { return callsOf(SQLITE_STATUS_SCRATCH_SIZE) == 2; }));
  // A third round, to show that the dropped probes are neither asked nor logged again.
  monitor.wake();
  ASSERT_TRUE(testsupport::waitUntil([] { return callsOf(SQLITE_STATUS_SCRATCH_SIZE) == 3; }));
  monitor.stop();
  monitor.join();

  // Asked twice (cur and hwm) in the failing round, never again.
  EXPECT_EQ(callsOf(SQLITE_STATUS_PAGECACHE_USED), 4u);
  // Two calls in each of three rounds: a failing probe does not keep the others from being
  // sampled.
  EXPECT_EQ(callsOf(SQLITE_STATUS_MEMORY_USED), 6u);
  // The counters keep their last good values while someone holds them.
  EXPECT_EQ(current->get(), 101u);
  EXPECT_EQ(highwater->get(), 201u);

  auto records = capture.records();
  // One record each for cur and hwm, which are separate probes. The 21 in the texts is
  // SQLITE_MISUSE, as fakeStatus returned it.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log4cxx::Level::ERROR_INT);
  EXPECT_NE(records[0].message.find("Error 21 while calling "
                                    "sqlite3_status(sqlite-pagecache-used-cur-pages) - disabling "
                                    "counter (last good value = 101)"),
            std::string::npos)
      << records[0].message;
  EXPECT_NE(records[1].message.find("Error 21 while calling "
                                    "sqlite3_status(sqlite-pagecache-used-hwm-pages) - disabling "
                                    "counter (last good value = 201)"),
            std::string::npos)
      << records[1].message;
}

}  // namespace
