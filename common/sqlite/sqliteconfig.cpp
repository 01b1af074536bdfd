#include "common/sqlite/sqliteconfig.h"
#include "common/classlib/settings.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <string>
#include <utility>

#include <sqlite3.h>

#include "common/sqlite/sqlitelogbridge.h"

namespace sqlite {

namespace {

constexpr int kExitStatus = 240;
constexpr std::int64_t kBytesPerMiB = 1048576;
constexpr int kDefaultSlabMiB = settings::kSqliteMemorySlabSizeMB.defaultValue;
constexpr int kSmallestSlabMiB = 128;
constexpr int kDefaultMinAlloc = settings::kSqliteMinAllocSizeBytes.defaultValue;

}  // namespace

// Logs at fatal level and ends the process with status 240. A macro, so that
// the log line names the place of the failure.
#define SQLITE_CONFIG_FAIL(logger, ...)              \
  do {                                               \
    KELDA_LOG(logger, LogLevel::fatal, __VA_ARGS__); \
    flushLogAndExit(kExitStatus);                    \
  } while (false)

// ---------------------------------------------------------------------------

SqliteMemoryPool::SqliteMemoryPool() = default;

SqliteMemoryPool::~SqliteMemoryPool() = default;

int SqliteMemoryPool::init(std::int64_t slabSize, int minAlloc) {
  kelda::MutexLock lock(mutex_);
  if (slabSize_ != -1 || minAlloc_ != -1) throw SqliteMemoryPoolError();
  // SQLite takes the slab size as an int.
  if (slabSize < 1 || slabSize > INT_MAX) {
    throw std::out_of_range("SQLite memory slab size " + std::to_string(slabSize) +
                            " is not in 1.." + std::to_string(INT_MAX));
  }
  slabSize_ = slabSize;
  minAlloc_ = minAlloc;
  slab_.reset(new std::uint8_t[static_cast<std::size_t>(slabSize)]());
  int rc = sqlite3_config(SQLITE_CONFIG_HEAP, slab_.get(), static_cast<int>(slabSize), minAlloc);
  // A refused slab would only hold on to its memory until the process ends.
  if (rc != SQLITE_OK) slab_.reset();
  return rc;
}

SqliteMemoryPool::Statistics SqliteMemoryPool::statistics() const {
  Statistics result;
  {
    kelda::MutexLock lock(mutex_);
    if (slab_ != nullptr) {
      result.blocks =
          detail::countMemsys5Blocks(slab_.get(), slabSize_, minAlloc_, &result.atomSize);
    }
  }
  for (int op :
       {SQLITE_STATUS_MEMORY_USED, SQLITE_STATUS_PAGECACHE_USED, SQLITE_STATUS_PAGECACHE_OVERFLOW,
        SQLITE_STATUS_SCRATCH_USED, SQLITE_STATUS_SCRATCH_OVERFLOW, SQLITE_STATUS_MALLOC_COUNT}) {
    sqlite3_int64 current = 0;
    sqlite3_int64 highwater = 0;
    sqlite3_status64(op, &current, &highwater, 0);
    result.values.push_back({op, current, highwater});
  }
  for (int op :
       {SQLITE_STATUS_MALLOC_SIZE, SQLITE_STATUS_PAGECACHE_SIZE, SQLITE_STATUS_SCRATCH_SIZE}) {
    sqlite3_int64 current = 0;
    sqlite3_int64 highwater = 0;
    sqlite3_status64(op, &current, &highwater, 0);
    result.highwaterMarks.push_back({op, current, highwater});
  }
  return result;
}

namespace detail {

std::vector<SqliteMemoryPool::BlockCount> countMemsys5Blocks(const std::uint8_t* slab,
                                                             std::int64_t slabSize, int minAlloc,
                                                             std::int64_t* atomSize) {
  // The layout MEMSYS5 gives the slab: the minimum allocation is clamped to
  // 1..4096 and rounded up to a power of two of at least 8 bytes (the atom);
  // as many atoms as fit with one control byte each come first, their control
  // bytes follow.
  constexpr std::uint8_t kLogSizeMask = 0x1f;
  constexpr std::uint8_t kFreeMark = 0x20;
  std::int64_t request = std::clamp(minAlloc, 1, 4096);
  std::int64_t atom = 8;
  while (atom < request) atom <<= 1;
  const std::int64_t atoms = slabSize / (atom + 1);
  const std::uint8_t* control = slab + atoms * atom;

  std::vector<SqliteMemoryPool::BlockCount> blocks;
  for (std::int64_t size = atom; size <= atoms * atom; size <<= 1) {
    blocks.push_back({size, 0, 0});
  }
  for (std::int64_t i = 0; i < atoms;) {
    int logSize = control[i] & kLogSizeMask;
    if (static_cast<std::size_t>(logSize) < blocks.size()) {
      auto& count = blocks[static_cast<std::size_t>(logSize)];
      ((control[i] & kFreeMark) != 0 ? count.free : count.used) += 1;
    }
    i += std::int64_t{1} << logSize;
  }
  if (atomSize != nullptr) *atomSize = atom;
  return blocks;
}

}  // namespace detail

// ---------------------------------------------------------------------------

bool SqliteConfig::hasMemsys5() {
  return sqlite3_compileoption_used("ENABLE_MEMSYS5") != 0;
}

SqliteConfig::SqliteConfig(boost::shared_ptr<KeldaLogger> logger, Allocator allocator)
    : logger_(std::move(logger)) {
  int slabMiB = kDefaultSlabMiB;
  int minAlloc = kDefaultMinAlloc;
  try {
    slabMiB = settings::kSqliteMemorySlabSizeMB.getStrict();
    minAlloc = settings::kSqliteMinAllocSizeBytes.getStrict();
  } catch (const std::exception& e) {
    SQLITE_CONFIG_FAIL(logger_, "%1%", e.what());
  }
  if (slabMiB != 0 && slabMiB < kSmallestSlabMiB) slabMiB = kSmallestSlabMiB;
  // 64 bits: 2048 MiB and more overflow a 32-bit byte count.
  const std::int64_t slabBytes = std::int64_t{slabMiB} * kBytesPerMiB;

  if (slabBytes < 1) {
    KELDA_LOG(logger_, LogLevel::info, "SQLite configured with standard heap");
    return;
  }

  if (allocator == Allocator::detect) {
    allocator = hasMemsys5() ? Allocator::memsys5 : Allocator::boundedStandardHeap;
  }

  if (allocator == Allocator::memsys5) {
    if (slabBytes > INT_MAX) {
      SQLITE_CONFIG_FAIL(
          logger_, "SQLite heap of %1% MB does not fit the MEMSYS5 allocator (at most %2% MB)",
          slabMiB, INT_MAX / kBytesPerMiB);
    }
    int rc = SQLITE_OK;
    try {
      rc = pool_->init(slabBytes, minAlloc);
    } catch (const std::exception& e) {
      SQLITE_CONFIG_FAIL(logger_, "%1%", e.what());
    }
    if (rc != SQLITE_OK) {
      SQLITE_CONFIG_FAIL(logger_, "Could not assign SQLite heap (error code %1%)", rc);
    }
    KELDA_LOG(logger_, LogLevel::info, "SQLite heap configured with %1% MB",
              slabBytes / kBytesPerMiB);
    heap_bytes_ = slabBytes;
    return;
  }

  // Without MEMSYS5 SQLite allocates from the standard heap; its hard heap
  // limit bounds it to the slab size instead. Setting the limit initialises
  // SQLite, after which its log callback can no longer be installed, so the
  // callback goes in first (the bridge made next finds it in place).
  int rc = SqliteLogBridge::installCallback();
  if (rc != SQLITE_OK) {
    SQLITE_CONFIG_FAIL(logger_, "Could not assign SQLite log bridge (error code %1%)", rc);
  }
  rc = sqlite3_initialize();
  if (rc != SQLITE_OK) {
    SQLITE_CONFIG_FAIL(logger_, "Could not assign SQLite heap (error code %1%)", rc);
  }
  sqlite3_hard_heap_limit64(slabBytes);
  sqlite3_int64 limit = sqlite3_hard_heap_limit64(-1);
  if (limit != slabBytes) {
    SQLITE_CONFIG_FAIL(logger_, "Could not bound SQLite heap to %1% bytes (limit reads %2%)",
                       slabBytes, limit);
  }
  KELDA_LOG(logger_, LogLevel::info,
            "SQLite built without MEMSYS5: standard heap bounded to %1% MB",
            slabBytes / kBytesPerMiB);
  heap_bytes_ = slabBytes;
}

SqliteConfig::~SqliteConfig() {
  logger_.reset();
  pool_.reset();
}

}  // namespace sqlite
