#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "tools/paxossim/checker.h"

// Fixed schedules: instead of random crashes, partitions and
// reconfigurations, a script drives the nodes through one case that random
// schedules would seldom reach, and checks what that case must show. Test
// code; every call on the scheduler's thread.
namespace raru {
namespace paxos {

class ReplicatedStateMachineImpl;

namespace sim {

class SimStoreFaults;
class SimVaults;

// What a fixed schedule may see and do in a running schedule. Nodes are
// named by index; the state machine that is checked slot by slot (and
// reconfigured) is kCheckedStateMachine.
class SimControl {
 public:
  virtual ~SimControl() = default;
  virtual std::uint64_t nowMicros() const = 0;
  virtual InvariantChecker& checker() = 0;
  // Crashes the node; it stays down until restartNode.
  virtual void crashNode(int node) = 0;
  virtual void restartNode(int node) = 0;
  // Messages pass only between nodes of one group: one entry per node.
  virtual void partition(const std::vector<int>& groups) = 0;
  // The node proposes the checked state machine's next configuration, the
  // nodes of `weights` with their weights, conditional on the newest one
  // being current. Nothing when the node is down.
  virtual void reconfigure(int proposer, const std::map<int, std::int32_t>& weights) = 0;
  // The node's state machine `id`; null when the node is down or holds none.
  virtual boost::shared_ptr<ReplicatedStateMachineImpl> stateMachine(int node,
                                                                     const std::string& id) = 0;
  // Hands `request` to the node's state machine `id` as a client would;
  // `answered` becomes true when it succeeds. Nothing when the node is down
  // or holds no such state machine.
  virtual void submit(int node, const std::string& id, const std::string& request,
                      std::shared_ptr<bool> answered) = 0;
  // The executed slot of the node's open state machine `id` (--app raru);
  // -1 when the node is down or it is not open.
  virtual std::int64_t lastExecuted(int node, const std::string& id) = 0;
  // What the extra vaults did; null without them.
  virtual SimVaults* vaults() = 0;
  // The first slot of the newest configuration of the checked state
  // machine that a node performed.
  virtual std::int64_t newestConfiguration() const = 0;
  // The snapshots the node installed so far, over all its lives.
  virtual std::uint64_t installs(int node) const = 0;
  // The failures of the nodes' stores (a schedule that plansStoreFaults()
  // plans its own), and how often the node's program ended at a failure
  // of its store so far, to be started again by the unit.
  virtual SimStoreFaults& storeFaults() = 0;
  virtual std::uint64_t storeExits(int node) const = 0;
};

// One fixed schedule. The scheduler calls step() once per step of the
// fault phase (in place of the random faults and reconfigurations) and
// finish() once after the quiet period; both report what they find wrong
// through the control's checker. The quiet period also lasts while
// settled() is false (within its bounds of time and steps).
class FixedSchedule {
 public:
  virtual ~FixedSchedule() = default;
  virtual void step(SimControl& control) = 0;
  virtual bool settled(SimControl&) { return true; }
  virtual void finish(SimControl& control) = 0;
};

// The id of the state machine the checker follows slot by slot.
extern const char* const kCheckedStateMachine;

// The names --schedule takes.
bool isFixedSchedule(const std::string& name);
// Whether the fixed schedule `name` fails the nodes' stores on purpose
// (their files then go through the store faults' VFS, with --app raru and
// --store sqlite).
bool plansStoreFaults(const std::string& name);

// The fixed schedule `name` (one isFixedSchedule accepts) for `nodes`
// nodes and the extra vaults `vaults` (may be empty):
//   tombstone      node 1 crashes; node 0 reconfigures to {0: 2, 1: 1};
//                  once node 2 cleaned the state machine up, node 1
//                  restarts reaching node 2 alone (for 30 s, and until
//                  node 1 heard it): node 2 re-creates nothing and
//                  answers node 1's configuration defunct.
//   tombstone-restart  (3 nodes) node 0 is left out and cleans up; node
//                  2 goes down and is left out while away (node 0 comes
//                  back in its place); the survivors restart one by one;
//                  node 1 is left out too and cleans up, so that no member
//                  node 2 knows still serves, and restarts; then node 2
//                  restarts, lagging: it must learn from node 1's tombstone
//                  that it was left out, clean up, and take no state.
//   unperformable  a request no vault can perform is decided in the first
//                  extra vault: every replica of it fails at the same slot
//                  with the same cause and performs nothing after it; the
//                  other vaults perform the requests submitted after it.
//   unperformable-lagging  as unperformable, but the last node is down
//                  while that vault performs past what its acceptors
//                  prune, and restarts once a replica failed: it catches
//                  up by state transfer from a replica that stopped and
//                  fails the same slot.
//   prune-commit-fails, install-commit-fails  (simstorefixed.h) one call of
//                  a node's vault store fails where the node's own store
//                  failure was taken for the command's or the peer's.
// Returns null for another name.
std::unique_ptr<FixedSchedule> makeFixedSchedule(const std::string& name, int nodes,
                                                 const std::vector<std::string>& vaults);

}  // namespace sim
}  // namespace paxos
}  // namespace raru
