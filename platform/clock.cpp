/*
 * Converts a CLOCK_MONOTONIC reading into one integer.
 */
#include "platform/clock.h"

#include <time.h>

namespace platform {

std::int64_t monotonicMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // 2 s and 1999 ns give 2000001.
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace platform
