#include "common/sqlite/sqliteconfig.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/classlib/testing/test_instance.h"
#include "common/sqlite/sqlitelogbridge.h"

namespace {

// Writes every record straight to standard error as "<level>: <location><text>",
// so that a death test sees what was logged before the process ended.
class StderrLogger : public KeldaLogger {
 public:
  using KeldaLogger::log;
  void log(LogLevel level, const std::string& message, const std::string& location, bool) override {
    std::ostringstream line;
    line << level << ": " << location << message << "\n";
    std::cerr << line.str() << std::flush;
  }
  bool isEnabled(LogLevel) const override { return true; }
  std::string name() const override { return "stderr"; }
};

boost::shared_ptr<KeldaLogger> stderrLogger() {
  return boost::shared_ptr<KeldaLogger>(new StderrLogger);
}

std::string sqliteKeys(const std::string& slabMiB) {
  return "<Sqlite><MemorySlabSizeMB>" + slabMiB + "</MemorySlabSizeMB></Sqlite>";
}

// Ends a death-test child that got through: _exit, so that nothing at exit
// changes the status.
[[noreturn]] void passed() {
  std::cerr << "child done" << std::endl;
  ::_exit(0);
}

// The start-up order of the arbiter: heap, then log bridge; reports the heap
// limit SQLite ends up with, and the bound the configuration says it set.
void startUp(const std::string& staticConfig) {
  TestInstance::get().writeStaticConfig(staticConfig);
  auto logger = stderrLogger();
  sqlite::SqliteConfig config(logger);
  sqlite::SqliteLogBridge bridge(logger);
  std::cerr << "limit=" << sqlite3_hard_heap_limit64(-1) << " heap=" << config.heapBytes()
            << std::endl;
  passed();
}

struct StartCase {
  const char* slabMiB;  // nullptr: no "/Sqlite" keys
  const char* line;     // expected info line
  long long limit;      // expected hard heap limit
};

TEST(SqliteConfigDeathTest, StartsOnThisBuildWithTheHeapBoundToTheSlabSize) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_FALSE(sqlite::SqliteConfig::hasMemsys5()) << "these cases expect a build without MEMSYS5";
  const StartCase cases[] = {
      {nullptr, "SQLite built without MEMSYS5: standard heap bounded to 128 MB", 134217728LL},
      {"1", "SQLite built without MEMSYS5: standard heap bounded to 128 MB", 134217728LL},
      {"-7", "SQLite built without MEMSYS5: standard heap bounded to 128 MB", 134217728LL},
      {"200", "SQLite built without MEMSYS5: standard heap bounded to 200 MB", 209715200LL},
      // 2048 MiB and more do not fit 32 bits.
      {"2048", "SQLite built without MEMSYS5: standard heap bounded to 2048 MB", 2147483648LL},
      {"4096", "SQLite built without MEMSYS5: standard heap bounded to 4096 MB", 4294967296LL},
      {"0", "SQLite configured with standard heap", 0},
  };
  for (const StartCase& c : cases) {
    std::string body = c.slabMiB == nullptr ? "" : sqliteKeys(c.slabMiB);
    std::string pattern = std::string("^info: sqliteconfig\\.cpp:[0-9]+ ") + c.line +
                          "\n"
                          "info: sqlitelogbridge\\.cpp:[0-9]+ SQLite log bridge installed "
                          "successfully\\.\n"
                          "limit=" +
                          std::to_string(c.limit) + " heap=" + std::to_string(c.limit) +
                          "\nchild done\n";
    EXPECT_EXIT(startUp(body), ::testing::ExitedWithCode(0), pattern)
        << (c.slabMiB ? c.slabMiB : "(no keys)");
  }
}

struct FailCase {
  const char* name;
  std::string staticConfig;
  sqlite::SqliteConfig::Allocator allocator;
  const char* fatal;  // regex of the fatal line's text
};

TEST(SqliteConfigDeathTest, FailuresEndTheProcessWithStatus240) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using Allocator = sqlite::SqliteConfig::Allocator;
  const FailCase cases[] = {
      {"unconvertible slab size", sqliteKeys("lots"), Allocator::detect, "bad lexical cast"},
      {"unconvertible minimum allocation",
       "<Sqlite><MinAllocSizeBytes>x</MinAllocSizeBytes></Sqlite>", Allocator::detect,
       "bad lexical cast"},
      // This SQLite has no MEMSYS5, so it refuses a slab with SQLITE_ERROR.
      {"slab refused", sqliteKeys("200"), Allocator::memsys5,
       "Could not assign SQLite heap \\(error code 1\\)"},
      {"slab too large for MEMSYS5", sqliteKeys("2048"), Allocator::memsys5,
       "SQLite heap of 2048 MB does not fit the MEMSYS5 allocator \\(at most 2047 MB\\)"},
  };
  for (const FailCase& c : cases) {
    EXPECT_EXIT(
        {
          TestInstance::get().writeStaticConfig(c.staticConfig);
          sqlite::SqliteConfig config(stderrLogger(), c.allocator);
          passed();
        },
        ::testing::ExitedWithCode(240), std::string("fatal: sqliteconfig\\.cpp:[0-9]+ ") + c.fatal)
        << c.name;
  }
}

TEST(SqliteConfigDeathTest, BridgeAfterSqliteHasStartedEndsTheProcessWithStatus240) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TestInstance::get();
        sqlite3_initialize();
        sqlite::SqliteLogBridge bridge(stderrLogger());
        passed();
      },
      ::testing::ExitedWithCode(240),
      "fatal: sqlitelogbridge\\.cpp:[0-9]+ Could not assign SQLite log bridge \\(error code 21\\)");
}

TEST(SqliteMemoryPool, InitialisesOnceAndRejectsSizesSqliteCannotTake) {
  TestInstance::get();
  SingletonWrapper<sqlite::SqliteMemoryPool> pool;
  EXPECT_THROW(pool->init(std::int64_t{INT_MAX} + 1, 32), std::out_of_range);
  EXPECT_THROW(pool->init(0, 32), std::out_of_range);
  // Rejected calls record nothing: a valid one still runs. This SQLite
  // refuses the slab (no MEMSYS5, or already initialised by another test).
  EXPECT_NE(pool->init(1 << 20, 32), SQLITE_OK);
  try {
    pool->init(1 << 20, 32);
    ADD_FAILURE() << "second init accepted";
  } catch (const sqlite::SqliteMemoryPoolError& e) {
    EXPECT_STREQ(e.what(), "Cannot initialize the SQLite memory slab twice");
  }
  // The refused slab is not kept.
  auto statistics = pool->statistics();
  EXPECT_TRUE(statistics.blocks.empty());
  EXPECT_EQ(statistics.atomSize, 0);
}

TEST(SqliteMemoryPool, StatisticsListTheStatusOperations) {
  TestInstance::get();
  SingletonWrapper<sqlite::SqliteMemoryPool> pool;
  sqlite3_initialize();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  auto statistics = pool->statistics();
  sqlite3_close(db);

  std::vector<int> ops;
  for (const auto& value : statistics.values) ops.push_back(value.operation);
  EXPECT_EQ(ops, (std::vector<int>{0, 1, 2, 3, 4, 9}));
  EXPECT_GT(statistics.values[0].current, 0) << "memory in use with a database open";
  ops.clear();
  for (const auto& value : statistics.highwaterMarks) ops.push_back(value.operation);
  EXPECT_EQ(ops, (std::vector<int>{5, 7, 8}));
  EXPECT_GT(statistics.highwaterMarks[0].highwater, 0) << "largest allocation";
}

TEST(SqliteMemoryPool, CountsMemsys5BlocksFromTheControlBytes) {
  // 8 atoms of 32 bytes, then their 8 control bytes.
  std::vector<std::uint8_t> slab(8 * 33, 0);
  std::uint8_t* control = slab.data() + 8 * 32;
  control[0] = 2;         // 4 atoms, used
  control[4] = 1 | 0x20;  // 2 atoms, free
  control[6] = 0;         // 1 atom, used
  control[7] = 0x20;      // 1 atom, free
  std::int64_t atomSize = 0;
  auto blocks =
      sqlite::detail::countMemsys5Blocks(slab.data(), std::int64_t(slab.size()), 32, &atomSize);
  EXPECT_EQ(atomSize, 32);
  ASSERT_EQ(blocks.size(), 4u);  // 32, 64, 128, 256 bytes
  const std::int64_t sizes[] = {32, 64, 128, 256};
  const std::uint64_t used[] = {1, 0, 1, 0};
  const std::uint64_t free[] = {1, 1, 0, 0};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].sizeBytes, sizes[i]) << i;
    EXPECT_EQ(blocks[i].used, used[i]) << i;
    EXPECT_EQ(blocks[i].free, free[i]) << i;
  }

  // The atom is the minimum allocation rounded up to a power of two of at
  // least 8 bytes.
  const struct {
    int minAlloc;
    std::int64_t atom;
  } atoms[] = {{1, 8}, {20, 32}, {32, 32}, {100, 128}, {100000, 4096}};
  for (const auto& a : atoms) {
    std::vector<std::uint8_t> big(64 * 1024, 0);
    sqlite::detail::countMemsys5Blocks(big.data(), std::int64_t(big.size()), a.minAlloc, &atomSize);
    EXPECT_EQ(atomSize, a.atom) << a.minAlloc;
  }
}

}  // namespace
