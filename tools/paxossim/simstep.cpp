#include "tools/paxossim/simstep.h"

#include <algorithm>
#include <limits>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/timerqueue.h"
#include "raru/paxos/roles/fatalstoragefailure.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "tools/paxossim/simnetwork.h"

namespace raru {
namespace paxos {
namespace sim {

namespace {

using ExitAction = std::function<void(const FatalStorageFailure&)>;

// The program of the node that this thread steps now: where its fatal
// storage failures go. The handler is a plain function, process-wide.
thread_local const ExitAction* steppedNodeExits = nullptr;

void exitSteppedNode(const FatalStorageFailure& failure) {
  if (steppedNodeExits != nullptr) (*steppedNodeExits)(failure);
}

// For a run of one node: its exit action handles the fatal storage
// failures reported meanwhile; the earlier handler and node come back at
// the end, however the run ends.
class SteppedNodeExits {
 public:
  explicit SteppedNodeExits(const ExitAction& exits)
      : node_(steppedNodeExits),
        handler_(exits ? setFatalStorageFailureHandler(&exitSteppedNode) : nullptr),
        installed_(static_cast<bool>(exits)) {
    if (installed_) steppedNodeExits = &exits;
  }
  ~SteppedNodeExits() {
    if (!installed_) return;
    steppedNodeExits = node_;
    setFatalStorageFailureHandler(handler_);
  }
  SteppedNodeExits(const SteppedNodeExits&) = delete;
  SteppedNodeExits& operator=(const SteppedNodeExits&) = delete;

 private:
  const ExitAction* const node_;
  const FatalStorageFailureHandler handler_;
  const bool installed_;
};

}  // namespace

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
                                             const std::function<bool()>& died,
                                             const ExitAction& exits) {
  const SteppedNodeExits scope(exits);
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
