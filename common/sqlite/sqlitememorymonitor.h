#pragma once

#include <cstdint>
#include <list>

#include <sqlite3.h>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/counter.h"
#include "common/classlib/logger.h"
#include "common/classlib/thread.h"

namespace sqlite {

// Publishes SQLite's memory statistics (sqlite3_status64) as counters, on a
// periodic chore thread named "SqliteMemMon". The fifteen counters (scope 1,
// names "sqlite-<probe>-<cur|hwm>-<unit>", for example
// "sqlite-memory-used-cur-bytes" and "sqlite-malloc-size-hwm-bytes") exist
// from construction; start() (thread::start) samples at once and then once
// per period until stop().
//
// A probe whose status call fails is logged once ("Error N while calling
// sqlite3_status(<counter>) - disabling counter (last good value = V)") and
// dropped for the rest of the monitor's life; its counter is released.
//
// Thread-safety: construct, start, stop and destroy on one thread; the probes
// are read and changed only by the chore thread while it runs. The counters
// may be read from any thread.
class SqliteMemoryMonitor : public chore {
 public:
  // How a probe reads SQLite: sqlite3_status64's signature.
  using StatusFunction = int (*)(int operation, sqlite3_int64* current, sqlite3_int64* highwater,
                                 int reset);

  // Creates the probes and their counters; samples every `periodMicros`
  // microseconds once started. `status` is sqlite3_status64 except in tests.
  // Throws std::logic_error when a counter of the same name exists (another
  // monitor is alive), std::logic_error when no SingletonMgr is active.
  explicit SqliteMemoryMonitor(std::int64_t periodMicros,
                               StatusFunction status = &sqlite3_status64);

  // Stops and joins the chore thread, then releases the counters.
  ~SqliteMemoryMonitor() override;

 protected:
  // One sampling step; runs on the chore thread.
  void work() override;

 private:
  struct Probe {
    boost::intrusive_ptr<Counter> counter;
    int operation;
    bool highwater;  // the high-water mark rather than the current value
  };

  const boost::shared_ptr<KeldaLogger> logger_;
  const StatusFunction status_;
  std::list<Probe> probes_;  // changed only by work() while the thread runs
};

}  // namespace sqlite
