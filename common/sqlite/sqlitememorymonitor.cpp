#include "common/sqlite/sqlitememorymonitor.h"

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace sqlite {

namespace {

struct ProbeDefinition {
  const char* name;
  const char* unit;
  int operation;
  bool withCurrent;  // also publishes the current value, not only the high-water mark
};

// Counters in this order: "cur" before "hwm" for each probe that has both.
const ProbeDefinition kProbes[] = {
    {"memory-used", "bytes", SQLITE_STATUS_MEMORY_USED, true},
    {"pagecache-used", "pages", SQLITE_STATUS_PAGECACHE_USED, true},
    {"pagecache-overflow", "bytes", SQLITE_STATUS_PAGECACHE_OVERFLOW, true},
    {"scratch-used", "allocs", SQLITE_STATUS_SCRATCH_USED, true},
    {"scratch-overflow", "bytes", SQLITE_STATUS_SCRATCH_OVERFLOW, true},
    {"malloc", "count", SQLITE_STATUS_MALLOC_COUNT, true},
    {"malloc-size", "bytes", SQLITE_STATUS_MALLOC_SIZE, false},
    {"pagecache-size", "bytes", SQLITE_STATUS_PAGECACHE_SIZE, false},
    {"scratch-size", "bytes", SQLITE_STATUS_SCRATCH_SIZE, false},
};

// Counters of this module belong to scope 1; the system's others to scope 0.
constexpr int kCounterScope = 1;

std::string counterName(const ProbeDefinition& probe, const char* which) {
  return std::string("sqlite-") + probe.name + "-" + which + "-" + probe.unit;
}

}  // namespace

SqliteMemoryMonitor::SqliteMemoryMonitor(std::int64_t periodMicros, StatusFunction status)
    : chore(boost::posix_time::microseconds(periodMicros)),
      logger_(getLogger(__FILE__)),
      status_(status) {
  for (const ProbeDefinition& probe : kProbes) {
    if (probe.withCurrent) {
      probes_.push_back(
          {makeCounter(kCounterScope, counterName(probe, "cur"), 0), probe.operation, false});
    }
    probes_.push_back(
        {makeCounter(kCounterScope, counterName(probe, "hwm"), 0), probe.operation, true});
  }
}

SqliteMemoryMonitor::~SqliteMemoryMonitor() {
  // The thread reads the probes: it ends before they go.
  stop();
  join();
}

void SqliteMemoryMonitor::work() {
  setCurrentThreadName("SqliteMemMon");
  for (auto probe = probes_.begin(); probe != probes_.end();) {
    sqlite3_int64 current = 0;
    sqlite3_int64 highwater = 0;
    int rc = status_(probe->operation, &current, &highwater, 0);
    if (rc == SQLITE_OK) {
      probe->counter->set(static_cast<std::uint64_t>(probe->highwater ? highwater : current));
      ++probe;
      continue;
    }
    KELDA_LOG(logger_, LogLevel::error,
              "Error %1% while calling sqlite3_status(%2%) - disabling counter (last good value = "
              "%3%)",
              rc, probe->counter->name(), probe->counter->get());
    probe = probes_.erase(probe);
  }
}

}  // namespace sqlite
