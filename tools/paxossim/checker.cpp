/*
 * Keeps a record of what simulated nodes propose, promise, store, decide and apply, and holds new
 * reports against it. Reports have to arrive in causal order: a proposal before its decision,
 * stored values before the choice or decision that rests on them, otherwise a sound schedule reads
 * as broken. NOOP runs go through slotsCovered and oneSlot, so that runs cut differently can be
 * compared slot by slot. Findings end in violate, which only appends to a list, so one schedule
 * can yield several. checkAcknowledged and checkLiveness instead look at what has accumulated, and
 * belong after the reports they judge.
 */
#include "tools/paxossim/checker.h"

#include <algorithm>
#include <sstream>

namespace raru {
namespace paxos {
namespace sim {

namespace {

// Goes through the type's operator<<, so that ballots, proposal ids and PValues can be joined into
// a message as std::to_string joins integers.
template <typename T>
std::string print(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// A proposal's printed form leaves the operation out; two proposals that
// differ only there must still read apart in a violation.
std::string describe(const Proposal& proposal) {
  return print(proposal) + " \"" + proposal.operation + "\"";
}

}  // namespace

// Only the operation changes; the id and type stay, so each slot of a run can still be traced to
// the proposal it came from.
Proposal oneSlot(const Proposal& proposal) {
  if (proposal.type != ProposalType::NOOP) return proposal;
  Proposal one = proposal;
  one.operation = "1";
  return one;
}

// Text that is no valid count falls back to 1 rather than failing: "12" gives 1, then 1 * 10 + 2 =
// 12, while "33", "0", "4x" and "100" all give 1. The limit of two characters also keeps the sum
// at 99 or less, so it cannot overflow.
std::int64_t slotsCovered(const Proposal& proposal) {
  if (proposal.type != ProposalType::NOOP) return 1;
  const std::string& text = proposal.operation;
  if (text.empty() || text.size() > 2) return 1;
  std::int64_t count = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 1;
    count = count * 10 + (c - '0');
  }
  return count >= 1 && count <= 32 ? count : 1;
}

// Weights of 3, 1 and -5 total 4, so the quorum is 4 / 2 + 1 = 3; a total of 5 also gives 3. With
// no positive weight the quorum is 1, which no set of votes can reach.
InvariantChecker::Voters InvariantChecker::voters(std::map<int, std::int32_t> weights) {
  Voters out;
  std::int64_t total = 0;
  for (const auto& entry : weights) total += entry.second > 0 ? entry.second : 0;
  out.weights = std::move(weights);
  out.quorum = total / 2 + 1;
  return out;
}

// The entry for slot 1 means configurations_ is never empty, which votersAt relies on when it
// dereferences its iterator.
InvariantChecker::InvariantChecker(std::map<int, std::int32_t> weights)
    : weights_(std::move(weights)) {
  configurations_[1] = voters(weights_);
  quorum_ = configurations_[1].quorum;
}

// A second call with the same first slot replaces the earlier voters. weights_ and quorum_ stay as
// constructed, so this affects decisionSent, which looks voters up by slot, but not chosen.
void InvariantChecker::setConfiguration(std::int64_t firstSlot,
                                        std::map<int, std::int32_t> weights) {
  configurations_[firstSlot] = voters(std::move(weights));
}

// upper_bound finds the first configuration that starts after the slot, and the one before it is
// in force. With configurations at 1 and 10, slot 9 finds 10 and steps back to 1, while slot 10
// finds the end and steps back to 10. A slot before the first configuration gets that first one.
const InvariantChecker::Voters& InvariantChecker::votersAt(std::int64_t slot) const {
  auto found = configurations_.upper_bound(slot);
  if (found != configurations_.begin()) --found;
  return found->second;
}

// Weight is added up per ballot because votes under different ballots do not make a quorum
// together. With three nodes of weight 1 (quorum 2), one storing the value under one ballot and
// another under a higher one give a best of 1, a violation. stored_ keeps older values, so a node
// that has since accepted a higher ballot still counts for the lower one.
void InvariantChecker::decisionSent(int node, std::int64_t slot, const Proposal& proposal) {
  // An unset std::function tests false; calling it without this test would throw
  // std::bad_function_call.
  if (trace_)
    trace_("node " + std::to_string(node) + " sends the decision " + describe(proposal) +
           " for slot " + std::to_string(slot));
  const std::int64_t count = slotsCovered(proposal);
  const Proposal one = oneSlot(proposal);
  for (std::int64_t s = slot; s < slot + count; ++s) {
    const Voters& voters = votersAt(s);
    // The weight that stored `one` at `s`, by ballot.
    std::map<BallotNumber, std::int64_t> votes;
    std::int64_t best = 0;
    for (const auto& entry : voters.weights) {
      const auto found = stored_.find({entry.first, s});
      if (found == stored_.end() || entry.second <= 0) continue;
      for (const PValue& value : found->second) {
        if (value.proposal != one) continue;
        // A ballot seen for the first time starts at 0, and += yields its new sum. Weights of zero
        // or less were skipped above, so sums only grow and the running maximum ends as the
        // largest total.
        best = std::max(best, votes[value.ballot_number] += entry.second);
      }
    }
    if (best < voters.quorum)
      violate("decision-certificate", "node " + std::to_string(node) + " sent the decision " +
                                          describe(one) + " for slot " + std::to_string(s) +
                                          ", stored with weight " + std::to_string(best) +
                                          " of quorum " + std::to_string(voters.quorum));
  }
}

// A node that has not applied the command at all gives false, the same as one that applied it in
// this very slot.
bool InvariantChecker::appliedElsewhere(int node, const ProposalId& id, std::int64_t slot) const {
  const auto found = applied_slot_.find({node, id});
  return found != applied_slot_.end() && found->second != slot;
}

void InvariantChecker::decisionConflict(int node, const std::string& detail) {
  violate("decision-conflict", "node " + std::to_string(node) + ": " + detail);
}

void InvariantChecker::handOver(const std::string& detail) {
  violate("hand-over", detail);
}

// Nothing is thrown and nothing stops: callers carry on after a violation and must leave their
// records usable. The step is the last one given to setStep, so that has to be called before the
// step's reports.
void InvariantChecker::violate(const std::string& invariant, const std::string& detail) {
  violations_.push_back({step_, invariant, detail});
}

// The first proposal under an id is kept; a later one with the same id does not replace it, and
// wasProposed compares with the first.
void InvariantChecker::proposed(const Proposal& proposal) {
  proposed_.emplace(proposal.id, proposal);
}

bool InvariantChecker::wasProposed(const Proposal& proposal) const {
  const auto found = proposed_.find(proposal.id);
  if (found == proposed_.end()) return false;
  const Proposal& original = found->second;
  if (original.type != proposal.type) return false;
  // A NOOP run is decided slot by slot; its count is not its identity.
  return proposal.type == ProposalType::NOOP || original.operation == proposal.operation;
}

// A run of "3" at slot 5 is entered for slots 5, 6 and 7. emplace leaves an existing entry alone,
// so sending the same value again passes, and a different one is compared with the first value
// sent.
void InvariantChecker::p2aSent(std::int64_t configurationId, const PValue& value) {
  const std::int64_t count = slotsCovered(value.proposal);
  const Proposal one = oneSlot(value.proposal);
  for (std::int64_t i = 0; i < count; ++i) {
    const auto key = std::make_tuple(configurationId, value.ballot_number, value.slot_number + i);
    const auto inserted = p2a_.emplace(key, one);
    if (!inserted.second && inserted.first->second != one)
      violate("p2a-two-values", "configuration " + std::to_string(configurationId) + " ballot " +
                                    print(value.ballot_number) + " slot " +
                                    std::to_string(value.slot_number + i) + ": " +
                                    describe(inserted.first->second) + " and " + describe(one));
  }
}

// Repeating the same ballot is allowed. After a violation the higher promise is kept, so later
// reports are still measured against the highest ballot seen.
void InvariantChecker::promised(int node, std::int64_t configurationId,
                                const BallotNumber& ballot) {
  auto& promise = promises_[{node, configurationId}];
  if (ballot < promise)
    violate("promise-monotonic", "node " + std::to_string(node) + " configuration " +
                                     std::to_string(configurationId) + " promised " +
                                     print(ballot) + " after " + print(promise));
  else
    promise = ballot;
}

// A ballot equal to the promise is allowed. The value is recorded even after a violation, because
// the quorum checks count what was really stored. A run is not split here: each of its slots must
// be reported separately, in the one-slot form that chosen and decisionSent look up.
void InvariantChecker::accepted(int node, const BallotNumber& promise, const PValue& value) {
  if (value.ballot_number < promise)
    violate("accept-below-promise", "node " + std::to_string(node) + " stored " + print(value) +
                                        " under promise " + print(promise));
  stored_[{node, value.slot_number}].insert(value);
}

// Unlike decisionSent, this knows the ballot and looks for the whole PValue, so only votes for
// that ballot and slot count. Voters are those given to the constructor, whichever slot is
// concerned.
void InvariantChecker::chosen(int node, const PValue& value) {
  if (trace_)
    trace_("node " + std::to_string(node) + " chose " + describe(value.proposal) + " for slot " +
           std::to_string(value.slot_number));
  const std::int64_t count = slotsCovered(value.proposal);
  PValue one = value;
  one.proposal = oneSlot(value.proposal);
  for (std::int64_t i = 0; i < count; ++i) {
    one.slot_number = value.slot_number + i;
    std::int64_t votes = 0;
    for (const auto& entry : weights_) {
      const auto found = stored_.find({entry.first, one.slot_number});
      if (found != stored_.end() && found->second.count(one) > 0)
        votes += entry.second > 0 ? entry.second : 0;
    }
    if (votes < quorum_)
      violate("decision-certificate", "node " + std::to_string(node) + " chose " + print(one) +
                                          " stored with weight " + std::to_string(votes) +
                                          " of quorum " + std::to_string(quorum_));
  }
}

void InvariantChecker::decided(int node, std::int64_t slot, const Proposal& proposal) {
  if (trace_)
    trace_("node " + std::to_string(node) + " learned " + describe(proposal) + " for slot " +
           std::to_string(slot));
  if (!wasProposed(proposal))
    violate("validity", "node " + std::to_string(node) + " decided " + describe(proposal) +
                            " for slot " + std::to_string(slot) + ", never proposed");
  decided_ids_.insert(proposal.id);
  decided_at_[proposal.id].insert(node);
  // NOOPs are left out because one run holds several slots under a single id, which would look
  // like a command decided twice.
  if (proposal.type != ProposalType::NOOP) {
    const auto first = command_slot_.emplace(proposal.id, slot);
    if (!first.second && first.first->second != slot)
      violate("command-twice", "node " + std::to_string(node) + " decided " + describe(proposal) +
                                   " for slot " + std::to_string(slot) + ", decided for slot " +
                                   std::to_string(first.first->second) + " before");
  }
  const std::int64_t count = slotsCovered(proposal);
  const Proposal one = oneSlot(proposal);
  for (std::int64_t i = 0; i < count; ++i) decideOne(node, slot + i, one);
}

// The first decision for a slot becomes the reference and is not overwritten, so other nodes
// learning the same value pass and each differing one is reported against that first value.
void InvariantChecker::decideOne(int node, std::int64_t slot, const Proposal& proposal) {
  const auto inserted = decided_by_slot_.emplace(slot, proposal);
  if (!inserted.second && inserted.first->second != proposal)
    violate("agreement", "slot " + std::to_string(slot) + ": node " + std::to_string(node) +
                             " decided " + describe(proposal) + ", another node " +
                             describe(inserted.first->second));
}

// Takes one slot per call, even for a NOOP run. The sequence is kept exactly as long as `last`,
// with slot s at index s - 1; installed and restarted keep to the same layout.
void InvariantChecker::applied(int node, std::int64_t slot, const Proposal& proposal) {
  auto& mine = applied_[node];
  if (slot != mine.last + 1) {
    violate("apply-order", "node " + std::to_string(node) + " applied slot " +
                               std::to_string(slot) + " after slot " + std::to_string(mine.last));
    if (slot <= mine.last) return;  // a repeat: the sequence stays as it was
  }
  // A gap is reported once; the sequence goes on from the applied slot.
  const Proposal one = oneSlot(proposal);
  // With `last` at 3 and slot 6 applied, slots 4 and 5 get empty proposals here and 6 is added
  // below, so the next slot expected is 7.
  while (mine.last + 1 < slot) {
    ++mine.last;
    mine.sequence.push_back(Proposal());
  }
  mine.last = slot;
  mine.sequence.push_back(one);
  if (one.type != ProposalType::NOOP) applied_slot_.emplace(std::make_pair(node, one.id), slot);
  const auto index = static_cast<std::size_t>(slot - 1);
  // The slots a gap skipped hold nothing known yet in the longest sequence
  // either (an empty Proposal), so that it stays aligned on slots; the first
  // node to apply such a slot fills it in.
  if (longest_.size() <= index) longest_.resize(index + 1);
  if (longest_[index] == Proposal()) {
    longest_[index] = one;
  } else if (longest_[index] != one) {
    violate("apply-prefix", "node " + std::to_string(node) + " applied " + describe(one) +
                                " at slot " + std::to_string(slot) + " where another applied " +
                                describe(longest_[index]));
  }
}

// Either side of a contradiction may be reported first, so each pair is checked from both ends:
// stoppedAt mirrors the slot check and answeredDestroyed the command check. The two checks here
// are independent, one keyed by slot and the other by command, and each runs only for the first
// report of its key.
void InvariantChecker::commandPerformed(int node, const std::string& machine, const ProposalId& id,
                                        std::int64_t slot) {
  const auto key = std::make_pair(machine, id);
  const std::string where = "node " + std::to_string(node) + " slot " + std::to_string(slot);
  if (performed_slots_.emplace(std::make_pair(machine, slot), node).second) {
    const auto stopped = stopped_slots_.find({machine, slot});
    if (stopped != stopped_slots_.end())
      violate("unperformable-performed", "command " + print(id) + " of " + machine +
                                             " performed at " + where + ", where " +
                                             stopped->second);
  }
  if (!performed_commands_.emplace(key, where).second) return;  // reported once
  const auto heard = answered_destroyed_.find(key);
  if (heard != answered_destroyed_.end())
    violate("destroyed-performed", "command " + print(id) + " of " + machine + " performed at " +
                                       where + " after node " + std::to_string(heard->second) +
                                       " answered its caller that the state machine is destroyed");
}

void InvariantChecker::answeredDestroyed(int node, const std::string& machine,
                                         const ProposalId& id) {
  const auto key = std::make_pair(machine, id);
  if (!answered_destroyed_.emplace(key, node).second) return;
  const auto performed = performed_commands_.find(key);
  if (performed != performed_commands_.end())
    violate("destroyed-performed", "node " + std::to_string(node) +
                                       " answered the caller of command " + print(id) + " of " +
                                       machine +
                                       " that the state machine is destroyed; it was "
                                       "performed at " +
                                       performed->second);
}

// The text kept here is what commandPerformed quotes if a command is performed at this slot later.
void InvariantChecker::stoppedAt(int node, const std::string& machine, std::int64_t slot,
                                 const std::string& how) {
  const auto key = std::make_pair(machine, slot);
  const std::string what = "node " + std::to_string(node) + " stopped it " + how;
  if (!stopped_slots_.emplace(key, what).second) return;  // reported once
  const auto performed = performed_slots_.find(key);
  if (performed != performed_slots_.end())
    violate("unperformable-performed", machine + " slot " + std::to_string(slot) + ": " + what +
                                           ", where node " + std::to_string(performed->second) +
                                           " performed a command");
}

// Only notes the write; the replicas may perform it later, so the verdict waits for
// checkAcknowledged.
void InvariantChecker::writeAcknowledged(int node, const std::string& machine,
                                         const ProposalId& id) {
  acknowledged_.emplace(std::make_pair(machine, id), node);
}

// Reads the records without changing them, so calling it too early reports writes still to be
// performed, and calling it twice reports a lost write twice.
void InvariantChecker::checkAcknowledged() {
  for (const auto& [key, node] : acknowledged_)
    if (performed_commands_.count(key) == 0)
      violate("acknowledged-lost", "write " + print(key.second) + " of " + key.first +
                                       " acknowledged by node " + std::to_string(node) +
                                       ", performed by no replica");
}

// Suited to polling: 7 in memory against 5 in the store is reported once however often it is seen,
// while a move to 8 against 5 is a new pair and is reported again.
void InvariantChecker::executedSlots(int node, const std::string& machine, std::int64_t memory,
                                     std::int64_t stored) {
  if (memory == stored || !slots_reported_.emplace(node, machine, memory, stored).second) return;
  violate(memory > stored ? "memory-ahead-of-store" : "memory-behind-store",
          "node " + std::to_string(node) + " " + machine + ": executed slot " +
              std::to_string(memory) + " in memory, " + std::to_string(stored) + " in its store");
}

void InvariantChecker::installed(int node, std::int64_t last) {
  if (trace_)
    trace_("node " + std::to_string(node) + " installed a snapshot through slot " +
           std::to_string(last));
  auto& mine = applied_[node];
  while (mine.last < last) {
    // Taken before `last` is raised, so it is the index of the next slot: with `last` at 3, index
    // 3 is slot 4.
    const auto index = static_cast<std::size_t>(mine.last);
    const Proposal one = index < longest_.size() ? longest_[index] : Proposal();
    ++mine.last;
    mine.sequence.push_back(one);
    // An empty proposal stands for a slot whose content is not known, and must not be recorded as
    // a command the node applied.
    if (one.type != ProposalType::NOOP && !(one == Proposal())) {
      applied_slot_.emplace(std::make_pair(node, one.id), mine.last);
      // The node holds the command from now on, as if it had learned it.
      decided_at_[one.id].insert(node);
    }
  }
}

// Going from slot 9 back to 6 is reported once, here; `last` then becomes 6, so applying 7 again
// is in order. A restart at or beyond the recorded slot changes nothing.
void InvariantChecker::restarted(int node, std::int64_t lastApplied) {
  auto& mine = applied_[node];
  if (lastApplied < mine.last) {
    violate("apply-order", "node " + std::to_string(node) + " restarted at slot " +
                               std::to_string(lastApplied) + " after applying slot " +
                               std::to_string(mine.last));
    mine.last = lastApplied;
    // A negative value cast to size_t would become a huge length, hence the floor at 0.
    mine.sequence.resize(static_cast<std::size_t>(lastApplied > 0 ? lastApplied : 0));
  }
}

// With the entry gone, the next applied call starts from a fresh one with `last` at 0 and so
// expects slot 1. Promises, stored values and decisions of the node are kept.
void InvariantChecker::erased(int node) {
  applied_.erase(node);
  for (auto it = applied_slot_.begin(); it != applied_slot_.end();)
    it = it->first.first == node ? applied_slot_.erase(it) : std::next(it);
}

void InvariantChecker::checkLiveness(const std::vector<ProposalId>& commands) {
  for (const auto& id : commands)
    if (decided_ids_.count(id) == 0) violate("liveness", "command " + print(id) + " not decided");
}

// Keeps two failures apart: a command no node reported decided, and one whose known holders are
// all outside `live`. With `live` empty, every decided command falls into the second group.
void InvariantChecker::checkLiveness(const std::vector<ProposalId>& commands,
                                     const std::set<int>& live) {
  for (const auto& id : commands) {
    if (decided_ids_.count(id) == 0)
      violate("liveness", "command " + print(id) + " not decided");
    else if (!isDecidedAt(id, live))
      violate("liveness", "command " + print(id) + " decided only by nodes that crashed for good");
  }
}

// Relies on decided_at_, which both decided and installed fill, so a node that got the command
// through a snapshot counts as well.
bool InvariantChecker::isDecidedAt(const ProposalId& id, const std::set<int>& live) const {
  const auto found = decided_at_.find(id);
  if (found == decided_at_.end()) return false;
  for (const int node : found->second)
    if (live.count(node) > 0) return true;
  return false;
}

void InvariantChecker::leaderStalled(int node, const std::string& detail) {
  violate("leader-stalled", "node " + std::to_string(node) + ": " + detail);
}

}  // namespace sim
}  // namespace paxos
}  // namespace raru
