/*
 * Lets a limited number of log lines through per time window and counts those held back, so that a
 * later line can report them.
 */
#include "common/classlib/logratelimiter.h"

namespace net {
namespace messaging {

LogRateLimiter::LogRateLimiter(std::uint32_t burst, std::uint64_t windowMicros)
    : burst_(burst), windowMicros_(windowMicros) {}

bool LogRateLimiter::allow(std::uint64_t nowMicros, std::uint64_t& suppressed) {
  kelda::MutexLock lock(mutex_);
  // With a window of 1000 that began at 5000, a call at 5999 still belongs to it and one at 6000
  // opens the next.
  if (!started_ || nowMicros - windowStart_ >= windowMicros_) {
    started_ = true;
    windowStart_ = nowMicros;
    inWindow_ = 0;
  }
  if (inWindow_ >= burst_) {
    ++suppressed_;
    return false;
  }
  ++inWindow_;
  // Handing the count over clears it, so a held-back line is reported only once.
  suppressed = suppressed_;
  suppressed_ = 0;
  return true;
}

bool LogRateLimiter::allowLine(const boost::shared_ptr<KeldaLogger>& logger, LogLevel level,
                               std::uint64_t nowMicros, const char* topic) {
  // A line the logger drops must not use up the window's share.
  if (!logger->isEnabled(level)) return false;
  std::uint64_t suppressed = 0;
  if (!allow(nowMicros, suppressed)) return false;
  if (suppressed > 0) {
    KELDA_LOG(logger, level, "%1% lines about %2% were left out", suppressed, topic);
  }
  return true;
}

void LogRateLimiter::reset() {
  kelda::MutexLock lock(mutex_);
  windowStart_ = 0;
  inWindow_ = 0;
  suppressed_ = 0;
  started_ = false;
}

}  // namespace messaging
}  // namespace net
