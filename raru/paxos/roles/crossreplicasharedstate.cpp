/*
 * Tracks how far each peer has got and answers the questions that follow from it: who still needs
 * a decision, what a majority has executed, who lags. Three maps keyed by address hold the input.
 * Announced slots feed the majority and the lag, reported performs only shorten the list
 * need_to_know builds, and what peers know of this node feeds the minimum. The configuration is
 * passed in on each query and not stored, so one set of numbers serves several configurations.
 * Queued proposals and their callbacks are tied only by proposal id, which is how
 * dropQueuedProposals completes them.
 */
#include "raru/paxos/roles/crossreplicasharedstate.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "raru/paxos/roles/peerlinks.h"
#include "raru/paxos/roles/replicaweight.h"

namespace raru {
namespace paxos {

namespace {

// Looks up with find, not operator[], so reading never adds an entry. lagging_replicas relies on
// that: it treats an absent peer differently from one stored at 0.
std::int64_t valueOr0(const std::map<Address, std::int64_t>& map, const Address& peer) {
  const auto found = map.find(peer);
  return found == map.end() ? 0 : found->second;
}

}  // namespace

bool ProposalQueue::push(const Proposal& proposal) {
  if (queue_.size() >= capacity_) return false;
  queue_.push_back(proposal);
  return true;
}

// callback_manager is given the address of last_executed_by_peer_, so the class must keep
// declaring the map ahead of it; members are constructed in declaration order, whatever this list
// says.
CrossReplicaSharedState::CrossReplicaSharedState(const Address& localAddress,
                                                 StateMachine& stateMachine,
                                                 boost::shared_ptr<IdGenerator> idGenerator,
                                                 ReproposalHook reproposeHook,
                                                 std::int64_t historyPreservationLength,
                                                 PeerLinks& peers)
    : local_address(localAddress),
      state_machine(stateMachine),
      id_generator(std::move(idGenerator)),
      callback_manager(localAddress, &last_executed_by_peer_),
      proposal_queue(kProposalQueueCapacity),
      repropose(std::move(reproposeHook)),
      history_preservation_length(historyPreservationLength),
      peers_(peers) {}

CrossReplicaSharedState::~CrossReplicaSharedState() = default;

std::int64_t CrossReplicaSharedState::peer_last_executed(const Address& peer) const {
  return valueOr0(last_executed_by_peer_, peer);
}

void CrossReplicaSharedState::set_peer_last_executed(const Address& peer, std::int64_t slot) {
  // Overwrites without comparing, unlike the other two peer maps: 9 followed by 4 leaves 4.
  last_executed_by_peer_[peer] = slot;
}

void CrossReplicaSharedState::need_to_know(std::int64_t slot, const Configuration& configuration,
                                           std::list<Address>& out) const {
  for (const WeightedReplica& replica : configuration.replicas) {
    // With 3 announced and 9 reported as performed, the replica counts as having slot 9 but is
    // still listed for slot 10.
    const std::int64_t has = std::max(peer_last_executed(replica.address),
                                      valueOr0(performed_by_peer_, replica.address));
    // The local node gets no exemption: it is listed like any other replica when it is behind and
    // counted as connected. Entries already in `out` stay.
    if (has < slot && peers_.isConnected(replica.address)) out.push_back(replica.address);
  }
}

void CrossReplicaSharedState::notePeerPerformed(const Address& peer, std::int64_t slot) {
  // The announced slots come far less often than decisions are re-sent: on
  // a busy node every re-send run would otherwise find thousands of
  // decisions the replicas performed long ago, and send them again at once
  // from every vault.
  const auto inserted = performed_by_peer_.emplace(peer, slot);
  // emplace leaves an existing entry untouched and returns an iterator to it, so one lookup serves
  // both cases. Reports of 9 and then 7 leave 9.
  if (!inserted.second && slot > inserted.first->second) inserted.first->second = slot;
}

std::int64_t CrossReplicaSharedState::peer_knows_my_last_executed(const Address& peer) const {
  return valueOr0(known_by_peer_, peer);
}

void CrossReplicaSharedState::update_peer_knows_my_last_executed(const Address& peer,
                                                                 std::int64_t slot) {
  const auto inserted = known_by_peer_.emplace(peer, slot);
  if (!inserted.second && slot > inserted.first->second) inserted.first->second = slot;
}

std::int64_t CrossReplicaSharedState::majority_last_executed(
    const Configuration& configuration) const {
  // (last executed slot, counted weight), walked from the highest slot down
  // until the replicas passed hold (total + 1) / 2 of the weight.
  std::vector<std::pair<std::int64_t, std::int64_t>> executed;
  executed.reserve(configuration.replicas.size());
  for (const WeightedReplica& replica : configuration.replicas)
    executed.emplace_back(peer_last_executed(replica.address), countedWeight(replica.weight));
  // With a total of 0 the weight needed would be (0 + 1) / 2 = 0, and the walk below would return
  // the highest slot at its first step.
  const std::int64_t total = totalWeight(configuration);
  // No weight, no majority: the walk would never be satisfied inside the
  // list (and an empty configuration has nobody to ask).
  if (total <= 0) return 0;
  // Pairs sort by slot first. The order among equal slots does not matter, since whichever of them
  // completes the weight gives the same result.
  std::sort(executed.begin(), executed.end());
  // Rounds up for an odd total: 3 needs 2, while 4 also needs just 2, so exactly half is enough.
  std::int64_t need = (total + 1) / 2;
  for (auto it = executed.rbegin(); it != executed.rend(); ++it) {
    // Weights 2, 1, 1 at slots 4, 8, 6 need 2: slot 8 leaves 1, slot 6 leaves 0, and the result is
    // 6. The min stops `need` at 0 however large the weight is.
    need -= std::min(it->second, need);
    if (need <= 0) return it->first;
  }
  return 0;
}

std::int64_t CrossReplicaSharedState::lagging_replicas(
    const Configuration& configuration, std::map<Guid, std::int64_t>& lagging) const {
  const std::int64_t majority = majority_last_executed(configuration);
  for (const WeightedReplica& replica : configuration.replicas) {
    // Searches the map directly because peer_last_executed would return 0 for a silent peer and
    // hide that it was never heard from.
    const auto found = last_executed_by_peer_.find(replica.address);
    if (found == last_executed_by_peer_.end()) {
      // Applies even when the first slot is above the majority: with first slot 50 and majority 7,
      // a silent replica is entered at 50.
      lagging[hostGuid(replica.address)] = configuration.first_slot;
    } else if (found->second < majority) {
      // A replica exactly at the majority is not lagging. Entries for other nodes already in
      // `lagging` are kept.
      lagging[hostGuid(replica.address)] = found->second;
    }
  }
  return majority;
}

std::int64_t CrossReplicaSharedState::min_peer_knows_my_last_executed(
    const Configuration& configuration) const {
  if (configuration.replicas.empty()) return 0;
  bool first = true;
  std::int64_t lowest = 0;
  for (const WeightedReplica& replica : configuration.replicas) {
    const std::int64_t known = peer_knows_my_last_executed(replica.address);
    // `first` makes the first replica's value the starting point; comparing against the initial 0
    // would hold the result at 0. Values 7, 8 and 6 give 6, and one silent replica brings it down
    // to 0.
    if (first || known < lowest) lowest = known;
    first = false;
  }
  return lowest;
}

std::int64_t CrossReplicaSharedState::raise_max_gc_out(std::int64_t value) {
  // The mark starts at 0, so a negative value leaves it there. The caller gets the mark in force,
  // which may be higher than what it passed.
  max_gc_out_ = std::max(max_gc_out_, value);
  return max_gc_out_;
}

std::int64_t CrossReplicaSharedState::raise_gc_out(std::int64_t value) {
  gc_out_ = std::max(gc_out_, value);
  return gc_out_;
}

void CrossReplicaSharedState::setSergeant(boost::shared_ptr<SergeantRole> newSergeant) {
  sergeant = std::move(newSergeant);
}

void CrossReplicaSharedState::setHistoryPreservationLength(std::int64_t length) {
  history_preservation_length = length;
}

void CrossReplicaSharedState::dropQueuedProposals(const boost::system::error_code& error) {
  // The queue is emptied before any callback runs: a callback may submit
  // again, and what it submits is not dropped with these.
  std::vector<ProposalId> dropped;
  while (proposal_queue.size() > 0) {
    // The id is copied out before pop, which destroys the proposal that front() refers to.
    dropped.push_back(proposal_queue.front().id);
    proposal_queue.pop();
  }
  // Runs oldest first and touches only ids taken from the queue, so a proposal already placed in a
  // slot keeps its callback.
  for (const ProposalId& id : dropped) callback_manager.clear_callback(id, error);
}

}  // namespace paxos
}  // namespace raru
