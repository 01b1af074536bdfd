#include "common/classlib/clock.h"

#include <stdexcept>

#include "platform/clock.h"

namespace kelda {

std::uint64_t monotonicMicros() {
  // CLOCK_MONOTONIC starts at boot, so its readings are never negative.
  return static_cast<std::uint64_t>(platform::monotonicMicros());
}

Timestamp::Timestamp() : micros_(monotonicMicros()) {}

void Timestamp::update() {
  micros_ = monotonicMicros();
}

namespace {

class MonotonicClock : public Clock {
 public:
  std::uint64_t nowMicros() const override { return monotonicMicros(); }
};

}  // namespace

const Clock& Clock::monotonic() {
  // Leaked on purpose: event loops destroyed by static destructors elsewhere
  // may still read it.
  static const Clock* clock = new MonotonicClock;
  return *clock;
}

ManualClock::ManualClock(std::uint64_t startMicros) : micros_(startMicros) {}

std::uint64_t ManualClock::nowMicros() const {
  return micros_.load(std::memory_order_acquire);
}

void ManualClock::advance(const boost::posix_time::time_duration& step) {
  if (step.is_special() || step.is_negative()) throw std::invalid_argument("step");
  advanceMicros(static_cast<std::uint64_t>(step.total_microseconds()));
}

void ManualClock::advanceMicros(std::uint64_t micros) {
  micros_.fetch_add(micros, std::memory_order_acq_rel);
}

}  // namespace kelda
