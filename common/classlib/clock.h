#pragma once

#include <atomic>
#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace kelda {

// The monotonic clock every component measures time with: microseconds from
// an arbitrary fixed origin; never decreases, unaffected by changes of the
// wall clock, meaningful only as differences. Any thread; does not throw.
std::uint64_t monotonicMicros();

// One reading of the monotonic clock. A plain value: copy it freely. Not
// synchronised: a Timestamp shared between threads needs its owner's lock.
class Timestamp {
 public:
  // Takes a reading now.
  Timestamp();

  // Holds the given reading (microseconds of the monotonic clock), for clocks
  // driven by hand.
  explicit Timestamp(std::uint64_t micros) : micros_(micros) {}

  // Takes a new reading.
  void update();

  // The reading in microseconds.
  std::uint64_t micros() const { return micros_; }

  // The reading in whole milliseconds (truncated).
  std::uint64_t millis() const { return micros_ / 1000; }

 private:
  std::uint64_t micros_;
};

// The time source of event loops and their timer queues: the monotonic clock
// above behind an interface that tests replace.
//
// Production code uses Clock::monotonic(). Tests hand a ManualClock to the
// loop instead, so that timers fire when the test moves time forward rather
// than when the machine's clock does.
//
// Thread-safety: nowMicros() may be called from any thread.
class Clock {
 public:
  Clock() = default;
  virtual ~Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // Microseconds from an arbitrary fixed origin; never decreases.
  virtual std::uint64_t nowMicros() const = 0;

  // nowMicros() / 1000, truncated.
  std::uint64_t nowMillis() const { return nowMicros() / 1000; }

  // The process's monotonic clock. Lives for the whole process; never
  // destroyed, so loops that outlive static destruction may still read it.
  static const Clock& monotonic();
};

// A clock whose time moves only when its owner advances it. Starts at
// `startMicros`.
//
// Thread-safety: any thread may read or advance it. A loop that runs on a
// thread of its own notices an advance only at its next wake-up (posted work),
// because it sleeps on real time; tests that step a loop on their own thread
// (EventLoop::runOnce) see every advance at once.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::uint64_t startMicros = 0);

  std::uint64_t nowMicros() const override;

  // Moves the time forward by `step`. Throws std::invalid_argument "step"
  // when `step` is negative, not-a-time or infinite.
  void advance(const boost::posix_time::time_duration& step);

  // Moves the time forward by `micros` microseconds.
  void advanceMicros(std::uint64_t micros);

 private:
  std::atomic<std::uint64_t> micros_;
};

}  // namespace kelda
