#include "raru/paxos/roles/peerwarning.h"

#include <cstdint>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/logratelimiter.h"

namespace raru {
namespace paxos {
namespace detail {

namespace {

constexpr std::uint32_t kBurst = 20;
constexpr std::uint64_t kWindowMicros = 60ull * 1000 * 1000;

// One per kind, never destroyed (no logger inside), so that roles that
// outlive static destruction may still use them.
net::messaging::LogRateLimiter& limiter(PeerWarning kind) {
  static auto* scout = new net::messaging::LogRateLimiter(kBurst, kWindowMicros);
  static auto* commander = new net::messaging::LogRateLimiter(kBurst, kWindowMicros);
  return kind == PeerWarning::scout ? *scout : *commander;
}

const char* topic(PeerWarning kind) {
  return kind == PeerWarning::scout ? "msg_p1b from peers" : "msg_p2b from peers";
}

}  // namespace

bool allowPeerWarning(PeerWarning kind, const boost::shared_ptr<KeldaLogger>& logger) {
  if (!logger) return false;
  // The loop's clock, so that a simulation on virtual time limits by it.
  kelda::EventLoop* loop = kelda::EventLoop::current();
  const std::uint64_t now =
      loop != nullptr ? loop->clock().nowMicros() : kelda::Clock::monotonic().nowMicros();
  return limiter(kind).allowLine(logger, LogLevel::warn, now, topic(kind));
}

void resetPeerWarnings() {
  limiter(PeerWarning::scout).reset();
  limiter(PeerWarning::commander).reset();
}

}  // namespace detail
}  // namespace paxos
}  // namespace raru
