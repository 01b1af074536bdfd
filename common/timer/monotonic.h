#pragma once

#include <cstdint>

// The monotonic clock every component measures time with.
namespace kelda {

// Microseconds from an arbitrary fixed origin; never decreases, unaffected by
// changes of the wall clock, meaningful only as differences. Any thread; does
// not throw.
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

}  // namespace kelda
