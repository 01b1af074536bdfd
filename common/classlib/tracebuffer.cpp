#include "common/classlib/tracebuffer.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <ostream>
#include <sstream>

#include <boost/format.hpp>

namespace kelda {

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;  // 100-ns ticks
constexpr std::int64_t kNanosPerTick = 100;

// "%Y-%m-%dT%H:%M:%S." in UTC followed by the nanoseconds within the second as
// 9 digits.
void writeTime(std::ostream& out, std::int64_t ticks) {
  // Floor division, so that a reading before 1970 still names its own second.
  std::int64_t seconds = ticks / kTicksPerSecond;
  std::int64_t rest = ticks % kTicksPerSecond;
  if (rest < 0) {
    rest += kTicksPerSecond;
    --seconds;
  }
  time_t whole = static_cast<time_t>(seconds);
  struct tm utc {};
  char text[64] = "";
  if (gmtime_r(&whole, &utc) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.", &utc);
  }
  char nanos[16];
  std::snprintf(nanos, sizeof nanos, "%09lld", static_cast<long long>(rest * kNanosPerTick));
  out << text << nanos;
}

}  // namespace

std::int64_t TraceBuffer::wallClock() {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, kTicksPerSecond>>;
  return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TraceBuffer::TraceBuffer(const std::string& name, std::uint32_t capacity, Clock clock)
    : name_(name), points_(capacity), clock_(clock), t0_(clock()) {}

std::int32_t TraceBuffer::nextId() {
  return ++lastId_;
}

void TraceBuffer::add(const char* label, std::int32_t id, std::int32_t value1,
                      std::int32_t value2) {
  // circular_buffer overwrites the oldest point when full and ignores pushes
  // at capacity 0; it never allocates after construction.
  points_.push_back(TracePoint{label, id, value1, value2, clock_()});
}

std::string TraceBuffer::toString() const {
  std::ostringstream out;
  out << "Trace Buffer[" << name_ << "]: { t0: ";
  writeTime(out, t0_);
  out << " tracepoints: ";
  if (points_.empty()) {
    out << "<none> ";
  } else {
    for (const TracePoint& point : points_) {
      // Signed: a wall clock set back between t0 and the point shows as a
      // negative offset rather than as a twenty-digit figure.
      std::int64_t sinceT0 = (point.time - t0_) * kNanosPerTick;
      out << boost::format("[t%1%: t0+%2% ns, %3%, %4%, %5%]") % point.id % sinceT0 %
                 (point.label != nullptr ? point.label : "NULL") % point.value1 % point.value2
          << ' ';
    }
  }
  out << '}';
  return out.str();
}

void TraceBuffer::log(const boost::shared_ptr<KeldaLogger>& logger, LogLevel level) const {
  if (!logger->isEnabled(level)) return;
  // The text is built here rather than inside KELDA_LOG's argument list, so a
  // failure to build it can be logged instead of escaping.
  std::string text;
  try {
    text = toString();
  } catch (const std::exception& e) {
    KELDA_LOG(logger, LogLevel::error, "%1%", e.what());
    return;
  }
  KELDA_LOG(logger, level, "%1%", text);
}

std::ostream& operator<<(std::ostream& out, const TraceBuffer& buffer) {
  return out << buffer.toString();
}

}  // namespace kelda
