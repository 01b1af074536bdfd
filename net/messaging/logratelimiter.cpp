/*
 * Limits log lines to a burst per fixed window and tells the next admitted caller how many were
 * refused before it.
 */
#include "net/messaging/logratelimiter.h"

namespace net {
namespace messaging {

LogRateLimiter::LogRateLimiter(std::uint32_t burst, std::uint64_t windowMicros)
    : burst_(burst), windowMicros_(windowMicros) {}

bool LogRateLimiter::allow(std::uint64_t nowMicros, std::uint64_t& suppressed) {
  kelda::MutexLock lock(mutex_);
  if (!started_ || nowMicros - windowStart_ >= windowMicros_) {
    started_ = true;
    windowStart_ = nowMicros;
    inWindow_ = 0;
  }
  // A refusal leaves `suppressed` unset; the tally survives a new window until a call is admitted.
  if (inWindow_ >= burst_) {
    ++suppressed_;
    return false;
  }
  ++inWindow_;
  suppressed = suppressed_;
  suppressed_ = 0;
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
