#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include <boost/circular_buffer.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/logger.h"

namespace kelda {

// The most recent trace points of one component, in a ring of fixed capacity,
// printed or logged when something went wrong. Recording never allocates, so
// it may sit on hot paths. Owners share a buffer through a shared pointer
// (std::make_shared).
//
// Thread-safety: none. A buffer is recorded into and printed on one thread
// (the event loop of the state machine that owns it).
class TraceBuffer {
 public:
  // A wall-clock reading: 100-nanosecond ticks since 1970-01-01 00:00:00 UTC.
  using Clock = std::int64_t (*)();

  struct TracePoint {
    const char* label;  // not owned; must outlive the buffer (a string literal)
    std::int32_t id;    // groups the points of one operation (nextId)
    std::int32_t value1;
    std::int32_t value2;
    std::int64_t time;  // wall-clock reading, as Clock
  };

  // The system's wall clock with 100-nanosecond resolution.
  static std::int64_t wallClock();

  // An empty buffer named `name` with room for `capacity` points, allocated
  // here once; t0 is read from `clock` (tests pass a clock of their own).
  // Throws std::bad_alloc when the ring does not fit in memory.
  TraceBuffer(const std::string& name, std::uint32_t capacity, Clock clock = &wallClock);

  TraceBuffer(const TraceBuffer&) = delete;
  TraceBuffer& operator=(const TraceBuffer&) = delete;

  // A new operation identifier: 1 for the first call on a buffer, then 2, ...
  std::int32_t nextId();

  // Records a point stamped with the current time. A full ring drops its
  // oldest point; a ring of capacity 0 records nothing. `label` is kept as a
  // pointer, never copied. Does not allocate.
  void add(const char* label, std::int32_t id, std::int32_t value1, std::int32_t value2);

  // The points held, oldest first.
  const boost::circular_buffer<TracePoint>& points() const { return points_; }

  // The printed form:
  //   Trace Buffer[<name>]: { t0: 2020-01-02T03:04:05.678900000 tracepoints: <points>}
  // where <points> is "<none> " for an empty ring, otherwise, oldest first,
  // "[t<id>: t0+<ns since t0> ns, <label>, <value1>, <value2>] " per point.
  // Throws what formatting throws (boost::io::format_error, std::bad_alloc).
  std::string toString() const;

  // Logs the printed form at `level` when `logger` is enabled for it, and
  // builds nothing otherwise. A formatting failure is logged at error level in
  // place of the buffer. Never throws.
  // REQUIRES: `logger` is not empty.
  void log(const boost::shared_ptr<KeldaLogger>& logger, LogLevel level) const;

 private:
  const std::string name_;
  std::int32_t lastId_ = 0;
  boost::circular_buffer<TracePoint> points_;
  const Clock clock_;
  const std::int64_t t0_;
};

// Writes the printed form (TraceBuffer::toString) to `out`.
std::ostream& operator<<(std::ostream& out, const TraceBuffer& buffer);

}  // namespace kelda
