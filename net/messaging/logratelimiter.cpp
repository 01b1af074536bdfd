#include "net/messaging/logratelimiter.h"

namespace net {
namespace messaging {

LogRateLimiter::LogRateLimiter(std::uint32_t burst, std::uint64_t windowMicros)
    : burst_(burst), windowMicros_(windowMicros) {}

bool LogRateLimiter::allow(std::uint64_t nowMicros, std::uint64_t& suppressed) {
  std::lock_guard<std::mutex> lock(mutex_);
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
  suppressed = suppressed_;
  suppressed_ = 0;
  return true;
}

}  // namespace messaging
}  // namespace net
