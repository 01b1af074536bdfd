#pragma once

#include <cstdint>

#include <boost/smart_ptr/shared_ptr.hpp>

#include "common/classlib/logger.h"
#include "common/classlib/mutex.h"

namespace net {
namespace messaging {

// Bounds how often one kind of log line is written, so that a peer that keeps
// sending bad input cannot flood the log: at most `burst` lines in each
// window of `windowMicros`; the lines beyond are counted, and the count is
// handed to the next line allowed so it can say how many were left out.
//
// Thread-safety: any thread; allow() takes the limiter's mutex briefly.
class LogRateLimiter {
 public:
  LogRateLimiter(std::uint32_t burst, std::uint64_t windowMicros);
  LogRateLimiter(const LogRateLimiter&) = delete;
  LogRateLimiter& operator=(const LogRateLimiter&) = delete;

  // Whether a line may be written at `nowMicros` (monotonic). When it may,
  // `suppressed` receives the number of lines refused since the last one
  // allowed (and that count starts again from 0).
  bool allow(std::uint64_t nowMicros, std::uint64_t& suppressed) EXCLUDES(mutex_);

  // Whether the caller may write its line about `topic` to `logger` at
  // `level` now; false too when the logger would drop the level. When lines
  // were refused since the last one allowed, first writes "<n> lines about
  // <topic> were left out" at the same level.
  bool allowLine(const boost::shared_ptr<KeldaLogger>& logger, LogLevel level,
                 std::uint64_t nowMicros, const char* topic) EXCLUDES(mutex_);

  // Back to the state at construction: no window started, nothing suppressed.
  void reset() EXCLUDES(mutex_);

 private:
  const std::uint32_t burst_;
  const std::uint64_t windowMicros_;
  kelda::Mutex mutex_;
  std::uint64_t windowStart_ GUARDED_BY(mutex_) = 0;
  std::uint32_t inWindow_ GUARDED_BY(mutex_) = 0;
  std::uint64_t suppressed_ GUARDED_BY(mutex_) = 0;
  bool started_ GUARDED_BY(mutex_) = false;
};

}  // namespace messaging
}  // namespace net
