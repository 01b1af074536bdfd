#include "tools/paxossim/simstep.h"

#include <algorithm>
#include <limits>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/timerqueue.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "tools/paxossim/simnetwork.h"

namespace raru {
namespace paxos {
namespace sim {

bool deliverOrAdvance(SimNetwork& network, kelda::ManualClock& clock,
                      const std::function<std::uint64_t()>& nextDue) {
  if (network.deliverNext()) return true;
  const std::uint64_t next = std::min(network.nextDue(), nextDue());
  if (next == std::numeric_limits<std::uint64_t>::max()) return false;
  const std::uint64_t now = clock.nowMicros();
  if (next > now) clock.advanceMicros(next - now);
  return true;
}

std::optional<std::uint64_t> runUntilWaiting(kelda::EventLoop& loop, const kelda::Clock& clock,
                                             const std::function<bool()>& died) {
  for (;;) {
    std::uint64_t wait = 0;
    try {
      wait = loop.runOnce();
    } catch (const testing::SimulatedCrash&) {
      // A write crashed in work that lets exceptions through: the process
      // died there all the same.
    }
    if (died && died()) return std::nullopt;
    if (wait > 0)
      return wait >= kelda::TimerQueue::kIdleTimeoutMicros
                 ? std::numeric_limits<std::uint64_t>::max()
                 : clock.nowMicros() + wait;
  }
}

}  // namespace sim
}  // namespace paxos
}  // namespace raru
