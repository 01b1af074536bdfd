/*
 * Holds the parts of the loop-bound session callback that need no template parameters: weighing a
 * message against the byte limit, allocating its buffer and logging a failed delivery.
 */
#include "net/messaging/smartsessioncallback.h"

namespace net {
namespace messaging {
namespace impl {

std::uint64_t messageBytes(const boost::intrusive_ptr<BufferVector>& message) {
  if (!message) return 0;
  std::uint64_t total = 0;
  for (const auto& buffer : *message) {
    if (buffer) total += buffer->size();
  }
  return total;
}

bool DefaultAlloc::allocate(std::uint64_t size, boost::intrusive_ptr<BufferVector>& message) {
  message->append(new HeapBuffer(size));
  return true;
}

void reportDeliveryFailure(const boost::shared_ptr<KeldaLogger>& logger, LogRateLimiter& limiter,
                           std::uint64_t nowMicros, const std::string& callbackName,
                           const Guid& sender, const char* what) noexcept {
  try {
    // The limiter check and the formatting both sit inside the try: this function is noexcept, so
    // an exception leaving it would end the process.
    if (!limiter.allowLine(logger, LogLevel::error, nowMicros, "failed deliveries")) return;
    KELDA_LOG(logger, LogLevel::error, "%1%: delivery of a message from %2% failed, dropped: %3%",
              callbackName, sender, what);
  } catch (...) {
    // Logging must not take the loop down either.
  }
}

}  // namespace impl
}  // namespace messaging
}  // namespace net
