/*
 * Moves each client command's callback through two maps until it runs: registrations keyed by
 * command id, then, for quorum mode, entries keyed by slot. A local perform or a peer's
 * msg_performed moves a registration to its slot, and the local perform alone supplies the result
 * and the configuration against which votes are weighed. Peer reports that come earlier are parked
 * on the entry and counted once that configuration is known. Paths that complete callbacks share
 * one order: move them into a local vector, drop their entries, copy the logger, then call runAll
 * and touch no member afterwards.
 */
#include "raru/paxos/roles/callbackmanager.h"

#include <sstream>
#include <utility>
#include <vector>

#include "raru/paxos/roles/errorcode.h"
#include "raru/paxos/roles/replicaweight.h"
#include "raru/paxos/roles/rolelog.h"
#include "raru/paxos/roles/utility.h"

namespace raru {
namespace paxos {

namespace {

// A callback taken out of the manager, to run once nothing of the manager
// is touched any more.
struct Completion {
  ProposalCallback callback;
  ProposalId id;
  std::string result;
};

// Runs `completions` in order with `error`. The manager may be destroyed by
// any of them, so only the caller's copy of the logger is used. Success
// lines name the command after its callback ran.
void runAll(const boost::shared_ptr<KeldaLogger>& logger, std::vector<Completion>& completions,
            const boost::system::error_code& error) {
  for (Completion& completion : completions) {
    // The vector belongs to the caller's stack frame, so the loop goes on even when this call
    // destroys the manager.
    completion.callback(error, completion.result);
    if (!error)
      PAXOS_LOG(logger, LogLevel::debug, "Invoked callback for %1%", printed(completion.id));
  }
}

const boost::system::error_code kSuccess = makeErrorCode(err_success);

}  // namespace

// --- PerformQuorum ------------------------------------------------------------

CallbackManager::PerformQuorum::PerformQuorum(const Configuration& configuration) {
  // Integer division makes this a strict majority: three replicas of weight 1 need 3 / 2 + 1 = 2
  // votes, four need 3, and a lone replica needs just its own.
  quorum_ = totalWeight(configuration) / 2 + 1;
  for (const WeightedReplica& replica : configuration.replicas)
    pending_.emplace(replica.address, countedWeight(replica.weight));
}

// Erasing the replica as its weight is added makes a repeated report harmless: the second lookup
// finds nothing, exactly as for an address outside the configuration. Callers can therefore feed
// the same peer from reports and announcements alike.
void CallbackManager::PerformQuorum::add(const Address& replica) {
  const auto found = pending_.find(replica);
  if (found == pending_.end()) return;
  votes_ += found->second;
  pending_.erase(found);
}

// --- CallbackManager ----------------------------------------------------------

CallbackManager::CallbackManager(const Address& localAddress,
                                 const std::map<Address, std::int64_t>* lastExecutedByPeer)
    : logger_(getLogger("paxos.callbackmanager")),
      local_address_(localAddress),
      last_executed_by_peer_(lastExecutedByPeer) {}

CallbackManager::~CallbackManager() = default;

void CallbackManager::register_callback(ProposalCallback callback, const ProposalId& id,
                                        std::int32_t quorumMode) {
  bool inUse = pending_callbacks_.count(id) > 0;
  // Awaited entries are keyed by slot, not by id, so finding a command there takes a walk over
  // them all.
  for (const auto& entry : awaiting_quorum_) inUse = inUse || entry.second.proposal_id == id;
  if (!inUse) {
    // The mode is normalised to 0 or 1, and the `performed` mark starts out false.
    pending_callbacks_[id] = Registration{std::move(callback), quorumMode != 0 ? 1 : 0};
    return;
  }
  // Its command cannot complete through an id that belongs to another
  // callback: tell its caller now rather than never.
  const boost::system::error_code error = makeErrorCode(err_no_buffer_space);
  PAXOS_LOG(logger_, LogLevel::debug,
            "Callback for %1% is registered already; completing the new one with error '%2%'",
            printed(id), error.message());
  const auto logger = logger_;
  std::vector<Completion> completions{{std::move(callback), id, std::string()}};
  runAll(logger, completions, error);
}

// Settles the slot first, then finds the command among the registrations or the awaited entries,
// and completes it at once or leaves it with a tracker and its result. Iterators found at the top
// stay usable throughout, because inserting into or erasing other elements of a std::map does not
// invalidate them.
void CallbackManager::performed_locally(const ProposalId& id, std::int64_t slot,
                                        const std::string& result,
                                        const Configuration& configuration) {
  if (!isIssuedBy(id, local_address_)) return;
  PAXOS_LOG(logger_, LogLevel::debug, "%1% performed locally", printed(id));
  const auto registered = pending_callbacks_.find(id);
  auto entry = awaiting_quorum_.find(slot);
  const auto logger = logger_;

  // An entry at this slot for another command came from a peer's report of
  // a slot that this node now knows holds `id`. That command's callback goes
  // back to the registrations so that its own perform still finds it.
  if (entry != awaiting_quorum_.end() && entry->second.proposal_id != id) {
    QuorumEntry misplaced = std::move(entry->second);
    awaiting_quorum_.erase(entry);
    entry = awaiting_quorum_.end();
    // Mode 1 is right because only quorum-mode commands ever get an entry by slot. The emplace
    // finds the id free, since a command is not held in both maps at once. Early performers
    // gathered under the wrong slot are dropped with the old entry.
    pending_callbacks_.emplace(misplaced.proposal_id,
                               Registration{std::move(misplaced.callback), 1});
  }

  if (registered != pending_callbacks_.end()) {
    // Local mode needs no votes, so neither the slot nor the configuration matters here.
    if (registered->second.quorum_mode == 0) {
      std::vector<Completion> completions{{std::move(registered->second.callback), id, result}};
      pending_callbacks_.erase(registered);
      runAll(logger, completions, kSuccess);
      return;
    }
    QuorumEntry& created = awaiting_quorum_[slot];
    created.callback = std::move(registered->second.callback);
    created.proposal_id = id;
    pending_callbacks_.erase(registered);
    entry = awaiting_quorum_.find(slot);
  } else if (entry == awaiting_quorum_.end()) {
    // Held in neither map: the command was completed or cleared before, or had no callback, so a
    // repeated perform changes nothing.
    return;
  }

  QuorumEntry& awaited = entry->second;
  // From here on the entry counts as performed here: the other methods take a missing tracker to
  // mean that the local perform is still to come.
  awaited.tracker.emplace(configuration);
  awaited.tracker->add(local_address_);
  // These peers reported before the configuration was known, so their weight could not be counted
  // until now. With three replicas of weight 1, an early report from node 2 plus this node makes 2
  // of 2 needed, and the command completes right here.
  for (const Address& peer : awaited.early_performers) awaited.tracker->add(peer);
  awaited.early_performers.clear();
  // Announcements made before this entry existed left no trace on it; the shared map still holds
  // them.
  countAnnounced(awaited, slot);
  if (awaited.tracker->reached()) {
    completeAwaited(entry, result);
    return;
  }
  awaited.result = result;
}

// Either turns a registration into an entry at `slot`, parks the peer on an entry not yet
// performed here, or adds a vote that may complete the command.
void CallbackManager::performed_remotely(const Address& peer, const ProposalId& id,
                                         std::int64_t slot) {
  PAXOS_LOG(logger_, LogLevel::debug, "%1% performed remotely", printed(id));
  const auto registered = pending_callbacks_.find(id);
  const auto entry = awaiting_quorum_.find(slot);
  // A report names one command at one slot; another command's entry there
  // is not this report's to change.
  if (entry != awaiting_quorum_.end() && entry->second.proposal_id != id) return;

  if (registered != pending_callbacks_.end()) {
    if (registered->second.quorum_mode == 0) return;
    // The slot is free at this point, so this creates a new entry. It has no tracker, which keeps
    // it from completing before the local perform.
    QuorumEntry& created = awaiting_quorum_[slot];
    created.callback = std::move(registered->second.callback);
    created.proposal_id = id;
    created.early_performers.insert(peer);
    pending_callbacks_.erase(registered);
    return;
  }
  if (entry == awaiting_quorum_.end()) return;
  QuorumEntry& awaited = entry->second;
  if (!awaited.tracker) {
    awaited.early_performers.insert(peer);
    return;
  }
  awaited.tracker->add(peer);
  countAnnounced(awaited, slot);
  if (awaited.tracker->reached() && awaited.result) {
    // The copy keeps the result independent of the entry, which completeAwaited erases.
    const std::string result = *awaited.result;
    completeAwaited(entry, result);
  }
}

void CallbackManager::performed_remotely_upto(const Address& peer) {
  // A peer missing from the map counts as having executed up to slot 0.
  std::int64_t lastExecuted = 0;
  const auto known = last_executed_by_peer_->find(peer);
  if (known != last_executed_by_peer_->end()) lastExecuted = known->second;
  PAXOS_LOG(logger_, LogLevel::debug, "%1% last executed is %2%", printed(peer), lastExecuted);

  // Everything that completes leaves the map before any callback runs.
  std::vector<Completion> completions;
  // The map is ordered by slot, so the walk can stop at the first slot above the announced one: an
  // announcement of 45 covers entries at 40, 41 and 42.
  for (auto entry = awaiting_quorum_.begin();
       entry != awaiting_quorum_.end() && entry->first <= lastExecuted;) {
    QuorumEntry& awaited = entry->second;
    if (!awaited.tracker) {
      awaited.early_performers.insert(peer);
      ++entry;
      continue;
    }
    awaited.tracker->add(peer);
    if (awaited.tracker->reached() && awaited.result) {
      completions.push_back({std::move(awaited.callback), awaited.proposal_id, *awaited.result});
      entry = awaiting_quorum_.erase(entry);
      continue;
    }
    ++entry;
  }
  const auto logger = logger_;
  runAll(logger, completions, kSuccess);
}

// Looks only among the registrations, so a command already awaiting its quorum is left alone. The
// `performed` mark is not consulted: a failed commit must still be able to clear a marked command.
void CallbackManager::clear_callback(const ProposalId& id, const boost::system::error_code& error) {
  const auto registered = pending_callbacks_.find(id);
  if (registered == pending_callbacks_.end()) return;
  PAXOS_LOG(logger_, LogLevel::debug, "Clearing callback for %1% with error '%2%'", printed(id),
            error.message());
  // `id` is copied into the completion before the registration is erased.
  std::vector<Completion> completions{{std::move(registered->second.callback), id, std::string()}};
  pending_callbacks_.erase(registered);
  const auto logger = logger_;
  runAll(logger, completions, error);
}

void CallbackManager::clear_callbacks(const boost::system::error_code& error) {
  // Counted before the swaps, which leave both maps empty.
  PAXOS_LOG(logger_, LogLevel::debug, "Clearing %1% callbacks with error '%2%'",
            pending_callbacks_.size() + awaiting_quorum_.size(), error.message());
  // Both maps are taken out first: a callback that registers or clears
  // works on the emptied manager, never on the maps being walked.
  std::map<ProposalId, Registration> pending;
  std::map<std::int64_t, QuorumEntry> awaiting;
  pending.swap(pending_callbacks_);
  awaiting.swap(awaiting_quorum_);
  std::vector<Completion> completions;
  completions.reserve(pending.size() + awaiting.size());
  for (auto& registration : pending)
    completions.push_back({std::move(registration.second.callback), registration.first, ""});
  for (auto& entry : awaiting)
    completions.push_back({std::move(entry.second.callback), entry.second.proposal_id, ""});
  const auto logger = logger_;
  runAll(logger, completions, error);
}

void CallbackManager::clear_registered(const boost::system::error_code& error) {
  // A command performed in the turn that stopped is durable once the turn
  // commits, and its caller hears its outcome then: never that it failed.
  std::vector<Completion> completions;
  for (auto registration = pending_callbacks_.begin(); registration != pending_callbacks_.end();) {
    // Marked by performing(): the callback stays for the later performed_locally or
    // clear_callback.
    if (registration->second.performed) {
      ++registration;
      continue;
    }
    completions.push_back({std::move(registration->second.callback), registration->first, ""});
    registration = pending_callbacks_.erase(registration);
  }
  PAXOS_LOG(logger_, LogLevel::debug, "Clearing %1% registered callbacks with error '%2%'",
            completions.size(), error.message());
  const auto logger = logger_;
  runAll(logger, completions, error);
}

// Sets a mark that clear_registered alone reads; the other ways of completing or clearing the
// command work as without it.
void CallbackManager::performing(const ProposalId& id) {
  const auto registered = pending_callbacks_.find(id);
  if (registered != pending_callbacks_.end()) registered->second.performed = true;
}

void CallbackManager::release_performed() {
  std::vector<Completion> completions;
  for (auto entry = awaiting_quorum_.begin(); entry != awaiting_quorum_.end();) {
    // Both are set by performed_locally, so an entry lacking either has no local result to hand to
    // its caller.
    if (!entry->second.tracker || !entry->second.result) {
      ++entry;
      continue;
    }
    PAXOS_LOG(logger_, LogLevel::debug, "%1% released short of its quorum at slot %2%",
              printed(entry->second.proposal_id), entry->first);
    // The votes are not looked at: with five replicas of weight 1 the quorum is 3, yet commands
    // holding 2 votes and 1 vote are both released with success.
    completions.push_back(
        {std::move(entry->second.callback), entry->second.proposal_id, *entry->second.result});
    entry = awaiting_quorum_.erase(entry);
  }
  const auto logger = logger_;
  runAll(logger, completions, kSuccess);
}

bool CallbackManager::is_empty() {
  return pending_callbacks_.empty() && awaiting_quorum_.empty();
}

InvariantBreach CallbackManager::brokenInvariant() const {
  for (const auto& registration : pending_callbacks_) {
    if (!registration.second.callback)
      return {"callbacks-complete", "a registration without its callback"};
  }
  for (const auto& entry : awaiting_quorum_) {
    if (!entry.second.callback)
      return {"callbacks-complete", "an awaited command without its callback"};
    // Being in both maps would break the moves between them: creating an entry would overwrite one
    // already there, and putting a misplaced command back would find its id taken and lose the
    // callback.
    if (pending_callbacks_.count(entry.second.proposal_id) > 0)
      return {"callbacks-complete", "a command both registered and awaiting its quorum"};
    if (entry.second.tracker && !entry.second.early_performers.empty())
      return {"callbacks-complete", "early performers left beside the tracker"};
  }
  // An empty breach tests as false, which is what checkInvariants relies on.
  return {};
}

void CallbackManager::checkInvariants() const {
  if (const InvariantBreach breach = brokenInvariant()) KELDA_ABORT(breach.text());
}

// --- Helpers ------------------------------------------------------------------

void CallbackManager::countAnnounced(QuorumEntry& entry, std::int64_t slot) const {
  // The entry must have its tracker already, as it is dereferenced unchecked. The comparison
  // includes the slot itself: for slot 10, a peer at 10 counts and one at 9 does not.
  for (const auto& peer : *last_executed_by_peer_) {
    if (peer.second >= slot) entry.tracker->add(peer.first);
  }
}

// `entry` must be a valid iterator into the awaited map and is invalid afterwards. Callers return
// straight after this call, since the callback may have destroyed the manager.
void CallbackManager::completeAwaited(std::map<std::int64_t, QuorumEntry>::iterator entry,
                                      const std::string& result) {
  std::vector<Completion> completions{
      {std::move(entry->second.callback), entry->second.proposal_id, result}};
  awaiting_quorum_.erase(entry);
  const auto logger = logger_;
  runAll(logger, completions, kSuccess);
}

}  // namespace paxos
}  // namespace raru
