#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "tools/paxossim/checker.h"
#include "tools/paxossim/simoptions.h"

namespace raru {
namespace paxos {
namespace sim {

// What one schedule found.
struct ScheduleResult {
  std::uint64_t decisions = 0;  // distinct slots decided
  std::uint64_t commands = 0;   // client commands proposed
  std::uint64_t transfers = 0;  // snapshots installed by state transfer
  // Client reads of the checked state machine completed: successfully, and
  // with an error (a time-out without the node's own answer).
  std::uint64_t reads = 0;
  std::uint64_t failedReads = 0;
  // With --destroys: whether a node proposed the checked state machine's
  // destruction, and whether that destroy was decided.
  bool destroyProposed = false;
  bool destroyDecided = false;
  // With --store-faults: the store failures drawn, and the exits of nodes
  // that the unit restarted for them.
  std::uint64_t storeFaults = 0;
  std::uint64_t storeRestarts = 0;
  // With --joins: the joins of never decided configurations that members
  // sent, and those of the stranger.
  std::uint64_t memberJoins = 0;
  std::uint64_t strangerJoins = 0;
  std::vector<Violation> violations;
};

// Runs one schedule of `options` (its seed, schedule count and printing
// ignored) with seed `seed`: the nodes' consensus roles, each node a
// dispatcher and a Replicator over its in-memory store with an event loop on
// one manual clock, under the faults `options` switch on, for `steps`
// scheduler steps; then heals every fault, lets the system run quiet until
// every client command is decided or ten virtual minutes pass, and checks
// liveness. Every invariant is checked as the schedule runs (the roles'
// invariant records are kept from here on, process-wide). With
// --store-faults (or a fixed schedule that fails a store on purpose) each
// node's raru.db goes through the VFS of its paxos.db, whose calls
// SimStoreFaults fails; a node whose program ends at a failure of its
// store is started again after the unit's restart delay, in either phase.
//
// With `options.trace`, writes to `trace` (not owned; must outlive the
// call) one line per event as it happens,
//   TRACE seed=<seed> step=<t> <event>
// an event being a message delivered, dropped (and why) or duplicated, a
// partition or heal, the clock moved on, a node's timers run, a node that
// exits at a failed durable write (as quorumd does, with status 244: it
// crashes there and restarts later), a node crashed, crashed for good or
// started again, a node that proposes the destroy (--destroys), a join of
// a configuration never decided that a member or the stranger sends
// (--joins), a proposer
// that learned its value chosen, a decision sent, a node that learned a
// decision, and a snapshot installed; with store failures also each
// failure of a node's store, a node that aborts (an exception escaped its
// loop) or fails to start, and when the unit starts it again.
// Tracing changes nothing else a schedule does.
//
// The same options and seed give the same result and the same violations.
// Runs on the calling thread, which must run no event loop; needs the
// process set-up of the tests (singletons, static configuration).
ScheduleResult runSchedule(const SimOptions& options, std::uint64_t seed,
                           std::ostream* trace = nullptr);

}  // namespace sim
}  // namespace paxos
}  // namespace raru
