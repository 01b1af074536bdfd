#include "raru/paxos/host/syncdoneevent.h"

#include <exception>

#include "common/classlib/clock.h"
#include "common/classlib/logger.h"
#include "common/classlib/logratelimiter.h"

namespace raru {
namespace paxos {

namespace {

// Logged only when a subscriber fails, never while the singleton is made.
void logSubscriberFailure(std::exception_ptr failure) noexcept {
  try {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    static net::messaging::LogRateLimiter limiter(10, 60ull * 1000 * 1000);
    const auto logger = getLogger("raru.paxos.syncdoneevent");
    if (!limiter.allowLine(logger, LogLevel::error, kelda::Clock::monotonic().nowMicros(),
                           "exceptions from SyncDoneEvent subscribers")) {
      return;
    }
    KELDA_LOG(logger, LogLevel::error, "Exception from a SyncDoneEvent subscriber: %1%", what);
  } catch (...) {
    // Nothing more can be done about a failing log.
  }
}

}  // namespace

SyncDoneEventPublisher::SyncDoneEventPublisher() {
  isolateSubscribers(&logSubscriberFailure);
}

}  // namespace paxos
}  // namespace raru
