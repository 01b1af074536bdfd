/*
 * Times Paxos handlers against a budget and turns retry settings into durations. A TimeBudget
 * notes the clock when built and compares on destruction; above the budget it calls its Reporter,
 * which logs. The settings readers build on one another: the plain one converts, the retry one
 * replaces values that are not positive, and the two phase functions name the setting to read.
 */
#include "raru/paxos/roles/utility.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/classlib/eventloop.h"
#include "common/classlib/ndc.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"

namespace raru {
namespace paxos {

const kelda::Clock& loopClock() {
  // The clock is chosen at the call, and a TimeBudget keeps the reference, so start and end are
  // read from the same clock.
  const kelda::EventLoop* loop = kelda::EventLoop::current();
  return loop != nullptr ? loop->clock() : kelda::Clock::monotonic();
}

// --- TimeBudget -----------------------------------------------------------------

TimeBudget::Reporter::Reporter(boost::shared_ptr<KeldaLogger> logger, const char* operation,
                               std::shared_ptr<kelda::TraceBuffer> traceBuffer)
    : logger_(std::move(logger)), operation_(operation), trace_buffer_(std::move(traceBuffer)) {}

void TimeBudget::Reporter::report_overrun(std::chrono::nanoseconds budget,
                                          std::chrono::nanoseconds elapsed) const {
  // Whole milliseconds, truncated: 50.9 ms against 50 ms reads "took 50".
  const auto elapsedMillis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
  const auto budgetMillis = std::chrono::duration_cast<std::chrono::milliseconds>(budget);
  if (logger_->isEnabled(LogLevel::warn)) {
    // Declared outside the try so that after a failure it is still there, empty, and the line
    // begins with \"[]\". The exception must not escape: the report runs from a destructor, where
    // it would end the process.
    std::string context;
    try {
      context = kelda::ndc::whole();
    } catch (const std::exception&) {
      // Out of memory for the context text: report without it.
    }
    KELDA_LOG(logger_, LogLevel::warn,
              "[%1%] Paxos operation %2% took %3%, exceeding its time budget of %4%", context,
              operation_, elapsedMillis.count(), budgetMillis.count());
  }
  // The dump shows where the time went; it writes nothing unless debug is on.
  trace_buffer_->log(logger_, LogLevel::debug);
}

// The members are initialized in the order of their declaration, clock_ before start_micros_,
// which reads it.
TimeBudget::TimeBudget(std::chrono::nanoseconds budget, Reporter reporter,
                       const kelda::Clock& clock)
    : clock_(clock),
      start_micros_(clock.nowMicros()),
      budget_(budget),
      reporter_(std::move(reporter)) {}

TimeBudget::~TimeBudget() {
  const std::uint64_t now = clock_.nowMicros();
  // The comparison is in nanoseconds: 50001 us become 50001000 ns, just above a budget of 50000000
  // ns.
  const std::chrono::nanoseconds elapsed =
      std::chrono::microseconds(static_cast<std::int64_t>(now - start_micros_));
  if (elapsed > budget_) reporter_.report_overrun(budget_, elapsed);
}

// --- Settings -------------------------------------------------------------------

boost::posix_time::time_duration read_seconds_setting(
    const settings::Setting<std::int32_t>& setting) {
  return boost::posix_time::seconds(setting.get());
}

boost::posix_time::time_duration read_milliseconds_setting(
    const settings::Setting<std::int32_t>& setting) {
  return boost::posix_time::milliseconds(setting.get());
}

boost::posix_time::time_duration read_retry_seconds_setting(
    const settings::Setting<std::int32_t>& setting, const boost::shared_ptr<KeldaLogger>& logger) {
  const boost::posix_time::time_duration value = read_seconds_setting(setting);
  // Text that is missing or malformed has already become the default in the setting's get(), so it
  // causes no warning here; a configured 0 or negative number does.
  if (value > boost::posix_time::time_duration(0, 0, 0)) return value;
  KELDA_LOG(logger, LogLevel::warn,
            "Ignoring %1% of %2% s: a retry interval must be positive; using %3% s", setting.key,
            value.total_seconds(), setting.defaultValue);
  return boost::posix_time::seconds(setting.defaultValue);
}

boost::posix_time::time_duration p1a_retry_timeout(const boost::shared_ptr<KeldaLogger>& logger) {
  return read_retry_seconds_setting(settings::kP1ARetryTimeoutInSeconds, logger);
}

boost::posix_time::time_duration p2a_retry_timeout(const boost::shared_ptr<KeldaLogger>& logger) {
  return read_retry_seconds_setting(settings::kP2ARetryTimeoutInSeconds, logger);
}

boost::posix_time::time_duration max_retry_wait(const boost::posix_time::time_duration& interval) {
  const boost::posix_time::time_duration most =
      boost::posix_time::microseconds(kMaxRetryWaitMicros);
  // The larger of the two: an interval of 7 s gives 16 s, one of 20 s stays 20 s.
  return std::max(interval, most);
}

}  // namespace paxos
}  // namespace raru
