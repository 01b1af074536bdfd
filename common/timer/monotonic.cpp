#include "common/timer/monotonic.h"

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

}  // namespace kelda
