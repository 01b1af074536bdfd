#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace kelda {
class Clock;
class EventLoop;
class ManualClock;
}  // namespace kelda

namespace raru {
namespace paxos {

struct FatalStorageFailure;

namespace sim {

class SimNetwork;

// How paxossim moves its nodes on, for every program that steps a group the
// same way: one thread, one manual clock, the simulated network and an event
// loop per node. All on the stepping thread, which runs no loop itself.

// The network's half of one scheduler step: delivers (or drops) the next
// message due; when none is, moves `clock` on to the earliest of the
// network's next message and `nextDue()` (the caller's timers and other
// events, asked only then), if that is later than now. Returns false when
// nothing was due at all (no message in flight and `nextDue()` UINT64_MAX):
// the clock stays. `network` must run on `clock`.
bool deliverOrAdvance(SimNetwork& network, kelda::ManualClock& clock,
                      const std::function<std::uint64_t()>& nextDue);

// Runs what is due on `loop`, one runOnce() after another, until it waits for
// a timer; returns the `clock` micros when its next timer falls due,
// UINT64_MAX when it has none. `died` (may be empty: never), asked after each
// runOnce(), ends the run with std::nullopt: a simulated node that crashed at
// a storage write (its owner stops `loop` as the crash strikes, so the step
// ends there). A testing::SimulatedCrash escaping a handler is taken as
// that crash, then `died` is asked. Throws what else a handler throws.
//
// `exits` (may be empty) is the node's program at a fatal storage failure
// (raru/paxos/roles/fatalstoragefailure.h), where quorumd exits at once
// with status 244: while the run lasts it is the process's handler of
// such failures, called on this thread where the failure is reported. It
// is to crash the node there as a failed write does (stop `loop` and make
// `died` true), so that nothing of the node's queued work runs after the
// failure and the node restarts from what it stored. The handler in force
// before is back when the call returns. Empty: the handler stays as it is.
std::optional<std::uint64_t> runUntilWaiting(
    kelda::EventLoop& loop, const kelda::Clock& clock, const std::function<bool()>& died,
    const std::function<void(const FatalStorageFailure&)>& exits = nullptr);

}  // namespace sim
}  // namespace paxos
}  // namespace raru
