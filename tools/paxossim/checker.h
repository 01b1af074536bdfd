#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "raru/paxos/roles/types.h"

namespace raru {
namespace paxos {
namespace sim {

// One broken invariant: the scheduler step at which it was seen, its name
// and what was seen.
struct Violation {
  std::uint64_t step = 0;
  std::string invariant;
  std::string detail;
};

// Watches one simulated schedule and says when the consensus roles break a
// safety invariant. The simulation reports what happens, as it happens, on
// the nodes it names by index; every report is checked at once against what
// came before, so a check costs a map look-up or two, never a pass over the
// history. What a node made durable outlives its crashes, and so does what
// the checker remembers of it.
//
// Invariants, by the name a violation carries:
//   agreement             no two decisions (at any node) give one slot two
//                         proposals
//   validity              a decided proposal is one that was proposed
//   decision-certificate  when a proposer learns its value was chosen, a
//                         weighted quorum of acceptors has stored exactly
//                         that PValue
//   p2a-two-values        no (configuration, ballot, slot) is asked to accept
//                         two proposals
//   promise-monotonic     an acceptor's stored promise never goes down
//   accept-below-promise  an acceptor never stores a value whose ballot is
//                         below its promise
//   apply-order           each node applies slot after slot, without gaps or
//                         repeats
//   apply-prefix          each node's applied sequence is a prefix of the
//                         longest one
//   liveness              (checkLiveness) every command proposed by a live
//                         client was decided, by a node still alive when
//                         the nodes that crashed for good are left out (or
//                         reached such a node's state through a snapshot)
//   leader-stalled        (leaderStalled) a live node's Leader has no
//                         Scout, no activation timer, no delayed activation
//                         and does not lead with its heartbeat timer armed:
//                         nothing would ever make it campaign again
//   state-divergence      (reported by the state machines' side) one slot
//                         performed into different bytes, or replicas at
//                         one executed slot holding different state
//   command-twice         one command (proposal id, not a NOOP) decided in
//                         two slots
//   decision-conflict     (decisionConflict) a state machine stopped after
//                         two values were decided for one of its slots
//   hand-over             (handOver) after healing, a replica of a
//                         configuration that has a successor is not done
//                         and defunct everywhere
//   destroyed-performed   no command whose caller heard
//                         err_state_machine_destroyed (from a node that
//                         lived on) is performed by any replica: the
//                         caller was told its command failed while it
//                         stands
//   destroyed-everywhere  (reported by the scheduler, after healing) once
//                         a destroy of the checked state machine is
//                         decided, no live node holds that state machine
//   unperformable-performed  no replica stops a state machine at a slot
//                         as unperformable (the request failing there as
//                         on every replica) or by a destroy performed
//                         there, where a replica performed a command: a
//                         failure of one node's own store taken for the
//                         command's
//   acknowledged-lost     (checkAcknowledged, after healing) every write
//                         whose caller heard success was performed, and
//                         stored, by some replica
//   memory-ahead-of-store  a live node's state machine holds in memory a
//                         slot executed that its store does not hold (it
//                         announces and answers what a restart loses)
//   memory-behind-store   a live node's store holds a slot executed beyond
//                         the one its state machine holds in memory (it
//                         would perform the slots between again)
//
// A NOOP covering n slots counts as n one-slot NOOPs everywhere. Single
// thread; not copyable in spirit but cheap to build per schedule.
class InvariantChecker {
 public:
  // `weights`: the voting weight of each node in the one configuration; the
  // quorum is more than half of their sum (64-bit, a negative weight
  // counting 0).
  explicit InvariantChecker(std::map<int, std::int32_t> weights);

  // The step that reports from now on belong to.
  void setStep(std::uint64_t step) { step_ = step; }
  // When set, told in one line of text each value a proposer learned
  // chosen, each decision sent, each decision a node learned and each
  // snapshot installed (for paxossim --trace).
  void traceTo(std::function<void(const std::string&)> trace) { trace_ = std::move(trace); }

  // A proposer or client put `proposal` forward.
  void proposed(const Proposal& proposal);
  // A proposer asks its configuration to accept `value` (msg_p2a).
  void p2aSent(std::int64_t configurationId, const PValue& value);
  // Node `node` stored `ballot` as its promise for the configuration.
  void promised(int node, std::int64_t configurationId, const BallotNumber& ballot);
  // Node `node` stored `value`, its promise being `promise` when it did.
  void accepted(int node, const BallotNumber& promise, const PValue& value);
  // A proposer at `node` saw a weighted quorum accept `value`.
  void chosen(int node, const PValue& value);
  // Node `node` sent a decision of `proposal` for `slot` (its Commander's
  // or one it relays): for each slot covered, a weighted quorum of that
  // slot's configuration stored the value under one ballot
  // (decision-certificate otherwise).
  void decisionSent(int node, std::int64_t slot, const Proposal& proposal);
  // The configuration starting at `firstSlot` (its id) votes with
  // `weights` from that slot on, until the next one starts. The weights
  // given to the constructor are those of the configuration at slot 1.
  void setConfiguration(std::int64_t firstSlot, std::map<int, std::int32_t> weights);
  // Whether node `node` applied the command `id` in a slot other than
  // `slot`: its operation log holds the id already.
  bool appliedElsewhere(int node, const ProposalId& id, std::int64_t slot) const;
  // Node `node`'s state machine stopped after two values were decided for
  // one slot (`detail` says which).
  void decisionConflict(int node, const std::string& detail);
  // After healing, a replica that should have handed over did not.
  void handOver(const std::string& detail);
  // Node `node` learned that `slot` holds `proposal`.
  void decided(int node, std::int64_t slot, const Proposal& proposal);
  // Node `node` applied `proposal` of `slot` to its state machine.
  void applied(int node, std::int64_t slot, const Proposal& proposal);
  // Node `node` performed the command `id` of state machine `machine` (the
  // checked one or an extra vault) at `slot`.
  void commandPerformed(int node, const std::string& machine, const ProposalId& id,
                        std::int64_t slot);
  // The caller of the command `id` of state machine `machine` heard from
  // node `node` that the state machine is destroyed (not a node that died
  // at that point: a node's program exits before it answers).
  void answeredDestroyed(int node, const std::string& machine, const ProposalId& id);
  // Node `node` stopped state machine `machine` at `slot`: `how` is
  // "unperformable" (the request there failed as it fails everywhere) or
  // "destroyed" (it performed a destroy decided there).
  void stoppedAt(int node, const std::string& machine, std::int64_t slot, const std::string& how);
  // The caller of the write `id` of state machine `machine` heard from node
  // `node` that it succeeded.
  void writeAcknowledged(int node, const std::string& machine, const ProposalId& id);
  // Adds an acknowledged-lost violation for every write acknowledged so far
  // that no replica performed.
  void checkAcknowledged();
  // Between two steps, node `node`'s state machine `machine` holds
  // `memory` as its executed slot, and its store has committed `stored`:
  // a memory-ahead-of-store or memory-behind-store violation when they
  // differ (once for each pair of slots).
  void executedSlots(int node, const std::string& machine, std::int64_t memory,
                     std::int64_t stored);
  // Node `node` installed a snapshot through slot `last` taken from another
  // node: its applied sequence goes on to `last` with what the longest
  // applied sequence holds there, each command of it known decided to the
  // node (a snapshot shorter than what the node applied changes nothing
  // here; snapshot-extends judges it).
  void installed(int node, std::int64_t last);
  // The node's applied sequence as its durable state says after a restart:
  // the slots up to `lastApplied`. Fewer than the checker saw is a lost
  // application (apply-order).
  void restarted(int node, std::int64_t lastApplied);
  // Node `node` erased its state machine (a clean-up once it was left
  // out): one made there again applies from slot 1.
  void erased(int node);

  // Adds a liveness violation for every command of `commands` that no node
  // decided.
  void checkLiveness(const std::vector<ProposalId>& commands);
  // As above, but a command counts as decided only when one of `live` (the
  // nodes that did not crash for good) decided it, or holds it through a
  // snapshot installed from another node: a decision known to dead nodes
  // alone leaves the live majority without it.
  void checkLiveness(const std::vector<ProposalId>& commands, const std::set<int>& live);
  // Whether one of `live` decided the command or installed it.
  bool isDecidedAt(const ProposalId& id, const std::set<int>& live) const;
  // Node `node`'s Leader can no longer wake up by itself (`detail` says how
  // it stands).
  void leaderStalled(int node, const std::string& detail);

  // A broken invariant found outside the checker (the state machines').
  void violated(const std::string& invariant, const std::string& detail) {
    violate(invariant, detail);
  }
  bool isDecided(const ProposalId& id) const { return decided_ids_.count(id) > 0; }
  // The slot in which the command `id` (not a NOOP) was first decided, -1
  // if it was not.
  std::int64_t decidedSlot(const ProposalId& id) const {
    const auto found = command_slot_.find(id);
    return found != command_slot_.end() ? found->second : -1;
  }
  // The slot in which node `node` applied the command `id`, -1 if it did
  // not.
  std::int64_t appliedSlot(int node, const ProposalId& id) const {
    const auto found = applied_slot_.find({node, id});
    return found != applied_slot_.end() ? found->second : -1;
  }
  // Distinct slots decided so far.
  std::uint64_t decisions() const { return decided_by_slot_.size(); }
  const std::vector<Violation>& violations() const { return violations_; }

 private:
  struct NodeApplied {
    std::int64_t last = 0;
    std::vector<Proposal> sequence;
  };

  void violate(const std::string& invariant, const std::string& detail);
  void decideOne(int node, std::int64_t slot, const Proposal& proposal);
  bool wasProposed(const Proposal& proposal) const;

  struct Voters {
    std::map<int, std::int32_t> weights;
    std::int64_t quorum = 1;
  };
  static Voters voters(std::map<int, std::int32_t> weights);
  // The voters of the configuration that holds `slot`.
  const Voters& votersAt(std::int64_t slot) const;

  std::map<int, std::int32_t> weights_;
  std::int64_t quorum_ = 1;
  // By first slot; slot 1's is weights_.
  std::map<std::int64_t, Voters> configurations_;
  // The slot each command (not a NOOP) was first decided in.
  std::map<ProposalId, std::int64_t> command_slot_;
  // The slot each node applied each command in.
  std::map<std::pair<int, ProposalId>, std::int64_t> applied_slot_;
  std::uint64_t step_ = 0;
  std::function<void(const std::string&)> trace_;
  std::vector<Violation> violations_;
  std::map<ProposalId, Proposal> proposed_;
  std::map<std::int64_t, Proposal> decided_by_slot_;
  std::set<ProposalId> decided_ids_;
  // The nodes that decided each proposal id.
  std::map<ProposalId, std::set<int>> decided_at_;
  std::map<std::tuple<std::int64_t, BallotNumber, std::int64_t>, Proposal> p2a_;
  std::map<std::pair<int, std::int64_t>, BallotNumber> promises_;
  // Every PValue each node ever stored, by (node, slot).
  std::map<std::pair<int, std::int64_t>, std::set<PValue>> stored_;
  std::map<int, NodeApplied> applied_;
  std::vector<Proposal> longest_;
  // By state machine and command: where it was first performed ("node N
  // slot S"), and the commands whose callers heard it destroyed (by the
  // node that said so).
  std::map<std::pair<std::string, ProposalId>, std::string> performed_commands_;
  std::map<std::pair<std::string, ProposalId>, int> answered_destroyed_;
  // By state machine and slot: the first node that performed a command
  // there, and the first that stopped there ("node N unperformable").
  std::map<std::pair<std::string, std::int64_t>, int> performed_slots_;
  std::map<std::pair<std::string, std::int64_t>, std::string> stopped_slots_;
  // The writes acknowledged, by state machine and command: the node that
  // answered first.
  std::map<std::pair<std::string, ProposalId>, int> acknowledged_;
  // The executed slots in memory and in the store already reported, by
  // node and state machine.
  std::set<std::tuple<int, std::string, std::int64_t, std::int64_t>> slots_reported_;
};

// The one-slot form of a proposal: a NOOP's operation becomes "1", as an
// acceptor stores each slot of a run.
Proposal oneSlot(const Proposal& proposal);
// The number of slots a proposal covers: for a NOOP its decimal count when
// that is 1..32, 1 otherwise and for every other type.
std::int64_t slotsCovered(const Proposal& proposal);

}  // namespace sim
}  // namespace paxos
}  // namespace raru
