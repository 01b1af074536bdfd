#pragma once

#include <cstdint>

namespace platform {

// Microseconds on the monotonic clock: unaffected by changes of the wall
// clock, meaningful only as differences. Any thread.
std::int64_t monotonicMicros();

}  // namespace platform
