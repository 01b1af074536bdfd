#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/classlib/logger.h"
#include "common/classlib/mutex.h"
#include "common/classlib/singleton.h"

// SQLite's process-wide heap: either one fixed slab for SQLite's MEMSYS5
// allocator, or, where SQLite is built without MEMSYS5, the standard heap
// bounded by SQLite's hard heap limit. Set up once, before any database is
// opened.

namespace sqlite {

// Raised by a second SqliteMemoryPool::init.
class SqliteMemoryPoolError : public std::logic_error {
 public:
  SqliteMemoryPoolError() : std::logic_error("Cannot initialize the SQLite memory slab twice") {}
};

// The memory slab handed to SQLite's MEMSYS5 allocator. The slab lives as
// long as the pool, that is while some SingletonWrapper<SqliteMemoryPool>
// exists; SQLite must not be used after the last handle is gone.
//
// Thread-safety: every operation may be called from any thread; mutex_
// serialises them.
class SqliteMemoryPool : public Singleton<SqliteMemoryPool> {
 public:
  // Block counts of one block size of the slab.
  struct BlockCount {
    std::int64_t sizeBytes;
    std::uint64_t used;
    std::uint64_t free;
  };

  // One sqlite3_status64 reading.
  struct StatusValue {
    int operation;
    std::int64_t current;
    std::int64_t highwater;
  };

  // A snapshot of the slab's use.
  struct Statistics {
    // Size of the allocator's smallest block; 0 for a pool without a slab.
    std::int64_t atomSize = 0;
    // One entry per block size, from atomSize up, as the allocator's control
    // bytes record them; empty for a pool without a slab.
    std::vector<BlockCount> blocks;
    // Current and high-water values of the status operations 0 to 4 and 9.
    std::vector<StatusValue> values;
    // High-water marks (in `highwater`) of the status operations 5, 7 and 8.
    std::vector<StatusValue> highwaterMarks;
  };

  SqliteMemoryPool();
  ~SqliteMemoryPool() override;

  // Allocates a zero-filled slab of `slabSize` bytes and hands it to SQLite
  // (sqlite3_config SQLITE_CONFIG_HEAP) with the minimum allocation
  // `minAlloc` (SQLite clamps it to 1..4096). Returns SQLite's result code; on
  // failure the slab is released again (the sizes stay recorded).
  // Throws SqliteMemoryPoolError when called before, std::out_of_range when
  // `slabSize` is not in 1 .. INT_MAX (nothing is recorded then),
  // std::bad_alloc when the slab cannot be allocated.
  // REQUIRES: SQLite not initialised yet.
  int init(std::int64_t slabSize, int minAlloc) EXCLUDES(mutex_);

  Statistics statistics() const EXCLUDES(mutex_);

 private:
  mutable kelda::Mutex mutex_;
  std::unique_ptr<std::uint8_t[]> slab_ GUARDED_BY(mutex_);  // null until handed to SQLite
  std::int64_t slabSize_ GUARDED_BY(mutex_) = -1;
  int minAlloc_ GUARDED_BY(mutex_) = -1;
};

// Sets SQLite's heap up from the static configuration:
//   "/Sqlite/MemorySlabSizeMB" (default 128): 0 keeps SQLite on the standard
//       heap without bound; any other value below 128 counts as 128;
//   "/Sqlite/MinAllocSizeBytes" (default 32): the MEMSYS5 minimum allocation.
// With MEMSYS5 the slab is handed to SQLite ("SQLite heap configured with N
// MB"); without it the log callback is installed (see SqliteLogBridge) and the
// standard heap is bounded to the slab size with sqlite3_hard_heap_limit64,
// which initialises SQLite.
//
// Ends the process with status 240 (flushLogAndExit) after a fatal log line
// when the configuration cannot be read, the slab size does not fit the
// allocator (MEMSYS5 takes at most 2047 MiB), or SQLite refuses the heap, the
// bound or the log callback.
//
// Made once, on the starting thread, before SQLite is used.
class SqliteConfig {
 public:
  // Which heap to set up; `detect` asks SQLite whether it has MEMSYS5.
  enum class Allocator { detect, memsys5, boundedStandardHeap };

  // REQUIRES: `logger` is not empty; an active SingletonMgr.
  explicit SqliteConfig(boost::shared_ptr<KeldaLogger> logger,
                        Allocator allocator = Allocator::detect);

  // Drops the logger, then the pool handle. The bound on the standard heap
  // stays in force.
  ~SqliteConfig();

  SqliteConfig(const SqliteConfig&) = delete;
  SqliteConfig& operator=(const SqliteConfig&) = delete;

  // Whether this SQLite library has the MEMSYS5 allocator.
  static bool hasMemsys5();

  // The bytes SQLite's heap was bounded to: the slab, or the hard heap
  // limit; 0 for the standard heap without a bound.
  std::int64_t heapBytes() const { return heap_bytes_; }

 private:
  SingletonWrapper<SqliteMemoryPool> pool_;
  boost::shared_ptr<KeldaLogger> logger_;
  std::int64_t heap_bytes_ = 0;
};

namespace detail {

// Counts the blocks of a MEMSYS5 slab from the allocator's control bytes (one
// per atom, after the atoms): a block of 2^k atoms has k in the low five bits
// of its first control byte and 0x20 set when free. Pure; any thread.
// REQUIRES: `slab` holds `slabSize` bytes.
std::vector<SqliteMemoryPool::BlockCount> countMemsys5Blocks(const std::uint8_t* slab,
                                                             std::int64_t slabSize, int minAlloc,
                                                             std::int64_t* atomSize);

}  // namespace detail

}  // namespace sqlite
