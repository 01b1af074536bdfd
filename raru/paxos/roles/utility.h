#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/logger.h"
#include "common/classlib/settings.h"
#include "common/classlib/tracebuffer.h"

// Small helpers the consensus roles share: the time budget of a handler and
// the reading of their time-out settings. Everything here runs on the
// replication's event loop ("RaruSvc"), where the roles run; nothing takes a
// lock of its own.
namespace raru {
namespace paxos {

// What `out << value` writes: log arguments of the types printed that way.
template <typename T>
std::string printed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The clock of the calling thread's event loop, so that roles on a loop
// with a manual clock measure virtual time; the process's monotonic clock
// on a thread that runs no loop.
const kelda::Clock& loopClock();

// Times one Paxos operation from construction to destruction on a
// monotonic clock and reports an overrun of its budget: a warning and the
// role's trace buffer at debug level. Nothing is aborted or retried. Lives
// on the stack of the operation it times; its check also runs when an
// exception leaves that scope.
class TimeBudget {
 public:
  // Everything an overrun report needs. A value: copies share the logger
  // and the trace buffer.
  class Reporter {
   public:
    // `operation` is a string literal of the caller (kept, not copied).
    // REQUIRES: `logger` and `traceBuffer` are not empty.
    Reporter(boost::shared_ptr<KeldaLogger> logger, const char* operation,
             std::shared_ptr<kelda::TraceBuffer> traceBuffer);

    // Logs "[<context>] Paxos operation <operation> took <elapsed>, exceeding
    // its time budget of <budget>" at warn (both in whole milliseconds,
    // truncated) when the logger is enabled for warn, then writes the trace
    // buffer at debug level (nothing when debug is off). Never throws.
    void report_overrun(std::chrono::nanoseconds budget, std::chrono::nanoseconds elapsed) const;

   private:
    // Declared in this order so that the trace buffer goes first.
    boost::shared_ptr<KeldaLogger> logger_;
    const char* operation_;
    std::shared_ptr<kelda::TraceBuffer> trace_buffer_;
  };

  // Starts timing now on `clock`, which must outlive the budget.
  TimeBudget(std::chrono::nanoseconds budget, Reporter reporter,
             const kelda::Clock& clock = loopClock());
  // The check: an elapsed time strictly above the budget is reported.
  ~TimeBudget();

  TimeBudget(const TimeBudget&) = delete;
  TimeBudget& operator=(const TimeBudget&) = delete;

 private:
  const kelda::Clock& clock_;
  const std::uint64_t start_micros_;
  const std::chrono::nanoseconds budget_;
  const Reporter reporter_;
};

// The budget of each timed handler: 50 ms.
constexpr std::chrono::nanoseconds kHandlerTimeBudget = std::chrono::milliseconds(50);

// A duration setting in whole seconds from the static configuration: the
// declared setting (a signed 32-bit decimal number: an optional sign, then
// digits, nothing else) as seconds; its default when the key is missing or
// its text is empty, malformed or out of range. Zero and negative values are
// returned as they are. Logs nothing. Throws what loading the configuration
// throws (KeldaConfig::StatusEx).
boost::posix_time::time_duration read_seconds_setting(
    const settings::Setting<std::int32_t>& setting);

// A duration setting in whole milliseconds: as read_seconds_setting, with
// the number read as milliseconds.
boost::posix_time::time_duration read_milliseconds_setting(
    const settings::Setting<std::int32_t>& setting);

// The retry interval of a role that resends until answered: as
// read_seconds_setting, but a value of 0 s or less, which would re-arm at once
// and flood the configuration, gives the default and logs at warn "Ignoring
// <key> of <n> s: a retry interval must be positive; using <default> s".
boost::posix_time::time_duration read_retry_seconds_setting(
    const settings::Setting<std::int32_t>& setting, const boost::shared_ptr<KeldaLogger>& logger);

// The retry settings of phase 1 (Scout) and phase 2 (Commander): 7 s unless
// configured, never 0 or less (see read_retry_seconds_setting).
inline constexpr const char* kP1ARetryTimeoutKey = settings::kP1ARetryTimeoutInSeconds.key;
inline constexpr const char* kP2ARetryTimeoutKey = settings::kP2ARetryTimeoutInSeconds.key;
boost::posix_time::time_duration p1a_retry_timeout(const boost::shared_ptr<KeldaLogger>& logger);
boost::posix_time::time_duration p2a_retry_timeout(const boost::shared_ptr<KeldaLogger>& logger);

// The most that the Scout's and the Commander's retry waits, its wait
// doubling at each retry that no quorum answered, for the retry interval
// `interval`: 16 s, or the interval itself when that is longer. A longer
// wait would hold up, under loss, every slot behind one whose messages were
// lost. The cap does not shrink with the interval: a short interval is
// there to notice a loss sooner, while the time an answer takes to cross a
// slow link is the link's. At a cap of four intervals of 1 s, each msg_p1b
// with a window of values took as long to cross a link of 1 KiB/s as the
// Scout took to ask again, and a full window of Commanders resent more
// msg_p2a than such a link carries: the link's backlog grew for as long
// as the schedule ran.
constexpr std::int64_t kMaxRetryWaitMicros = 16000000;
boost::posix_time::time_duration max_retry_wait(const boost::posix_time::time_duration& interval);

}  // namespace paxos
}  // namespace raru
