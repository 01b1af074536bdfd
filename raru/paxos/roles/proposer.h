#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/counter.h"
#include "common/classlib/logger.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/roles/invariant.h"
#include "raru/paxos/roles/messagetype.h"
#include "raru/paxos/roles/replicatorstorage.h"
#include "raru/paxos/roles/types.h"

namespace raru {
namespace paxos {

class Commander;
class DecisionRetransmitter;
class SCUpcalls;
class SendStrategy;
class Shepherd;
class ReplicaSlots;
struct SlotRange;

// The Commanders of one Leader by slot. A NOOP that covers n slots is driven
// by one Commander at its first slot; the shared null Commander stands in the
// n - 1 slots after it, so that nobody starts a second Commander there.
//
// A placeholder belongs to the run that filed it, and only to that run: when
// a run is erased or replaced, its placeholders and its covered records go
// with it, and erasing a run never touches a slot that another Commander (or
// another run) owns now. Otherwise an old run's records would stop a live,
// undecided Commander that took one of its slots over, and nothing would
// propose that slot again.
//
// Runs on the Leader's event-loop thread; no locks.
class CommanderRegistry {
 public:
  // Files `commander` under its slot s unless s has an entry already (the
  // existing one stays). Only when it was filed: for a NOOP of n slots, the
  // null Commander under each of s + 1 .. s + n - 1 that has no entry. A
  // NOOP whose count is refused (checked_slot_count) files its first slot
  // only. Returns whether it was filed.
  bool add(const boost::shared_ptr<Commander>& commander);
  // Stops and removes the slot's entry. When it was a run's first slot, the run's
  // placeholders still in place are removed with it (stop is called on
  // them: the null Commander ignores it) and its covered records dropped;
  // when it was a placeholder, it leaves its run's records.
  void erase(std::int64_t slot);
  // The slot's Commander (a placeholder is the null Commander), or empty.
  boost::shared_ptr<Commander> find(std::int64_t slot) const;
  // The first slot of the run whose placeholder stands at `slot`; false
  // when the slot holds no placeholder.
  bool run_of(std::int64_t slot, std::int64_t& first) const;
  // Empties covered records and entries without calling stop.
  void clear();
  // Calls stop on every Commander; the entries stay.
  void stop_all();

  const std::map<std::int64_t, boost::shared_ptr<Commander>>& by_slot() const { return by_slot_; }
  const std::multimap<std::int64_t, std::int64_t>& covered() const { return covered_; }

  // The first broken rule of the registry, or an empty breach: the covered
  // records and the run-of entries are inverse maps, every placeholder is
  // the null Commander under a run whose first slot holds a Commander of
  // its own, and the null Commander stands nowhere else.
  InvariantBreach broken_invariant() const;

 private:
  std::map<std::int64_t, boost::shared_ptr<Commander>> by_slot_;
  // First slot of a run -> each slot where its placeholder stands.
  std::multimap<std::int64_t, std::int64_t> covered_;
  // Placeholder slot -> first slot of its run (the inverse of covered_).
  std::map<std::int64_t, std::int64_t> run_of_;
};

// What one Leader's msg_p2a offered under its latest ballot, slot by slot (a
// NOOP run at every slot it covers), for the "leader-two-values" check: a
// slot offered one value and then another under one ballot is the breach,
// found as the second msg_p2a goes out. Commanders come and go, runs are
// split and re-filed; only a record of what went out sees a value that
// followed another one at the same slot. It also holds the values the
// adopted ballot's phase 1 found, for the "leader-phase-one-value" check:
// a slot offered another value under that ballot is the breach.
//
// Bounded: a ballot above the record's starts it afresh, and the slots up to
// the executed one are forgotten (nothing is offered there again). Kept only
// while invariant records are kept (see invariant.h).
//
// Runs on the Leader's event-loop thread; no locks.
class OfferRecord {
 public:
  // `pvalue` went out in a msg_p2a. A ballot above the record's empties it
  // first; one below it is not recorded. The first slot seen offered two
  // values under one ballot stays as the breach.
  void offered(const PValue& pvalue);
  // `ballot` was adopted with `found`, the values phase 1 found by slot:
  // under that ballot such a slot may be offered its found value alone.
  void adopted(const BallotNumber& ballot, const std::map<std::int64_t, Proposal>& found);
  // Forgets the slots up to and including `slot`.
  void forget_upto(std::int64_t slot);
  // Forgets every slot; the breach stays.
  void clear();

  // The first slot offered two values under one ballot ("leader-two-values")
  // or another value than the one its ballot's phase 1 found there
  // ("leader-phase-one-value"), or an empty breach.
  const InvariantBreach& breach() const { return breach_; }
  // The slots recorded.
  std::size_t size() const { return by_slot_.size(); }

 private:
  BallotNumber ballot_;
  std::map<std::int64_t, Proposal> by_slot_;
  BallotNumber adopted_ballot_;
  std::map<std::int64_t, Proposal> found_;
  InvariantBreach breach_;
};

// The part of a Leader that owns the slot assignment: which value goes out
// at which slot under which ballot. While the Leader leads its current
// ballot it drives one Commander per slot (a NOOP run one Commander for all
// its slots), proposes the values its phase 1 found and walks the window
// when a ballot is adopted; while it follows, it forwards its replica's
// proposals to the leader with Shepherds. Its rule: under one ballot no slot
// carries two values, a run counting for every slot it covers; and every
// slot the replica holds pending has someone to propose it.
//
// Made and owned by its Leader, which tells it the ballot it follows (by
// reference: the Leader's current ballot) and receives its Commanders'
// reports. Runs on the Leader's event-loop thread; no locks.
class Proposer : private boost::noncopyable {
 public:
  // Every reference is borrowed and outlives the Proposer. `slots` is its
  // replica's, asked and told through that interface alone; `upcalls` (the
  // Leader) gets the Commanders' reports; `current_ballot` is the Leader's,
  // read at each call; `retransmitter` tells which slots this leader
  // decided.
  Proposer(const Configuration& configuration, const Address& local_address,
           IdGenerator& id_generator, ReplicaSlots& slots,
           boost::shared_ptr<SendStrategy> send_strategy, SCUpcalls& upcalls,
           const DecisionRetransmitter& retransmitter, const BallotNumber& current_ballot);

  // Stops every Commander and Shepherd (they stay filed).
  void stop();

  // See Leader::propose.
  void propose(std::int64_t slot, const Proposal& proposal);
  // See Leader::shutdown_slot.
  void shutdown_slot(std::int64_t slot);
  // A Shepherd to the current leader for the slot, which the replica holds
  // pending (served); a slot forwarded already keeps its Shepherd.
  void forward_proposal(std::int64_t slot, const Proposal& proposal);
  // See Leader::start_commander.
  void start_commander(const PValue& pvalue);
  // A Commander's msg_p2a went out (see SCUpcalls::p2a_sent): recorded
  // while invariant records are kept.
  void p2a_sent(const PValue& pvalue);

  // The values a quorum reported in phase 1, the highest ballot's per slot,
  // for the slots above `floor` within the configuration. Changes nothing.
  std::map<std::int64_t, Proposal> values_found(const std::set<PValue>& accepted,
                                                std::int64_t floor) const;
  // This replica is about to lead `ballot`, adopted with `found` (see
  // values_found): they replace the values of an earlier adoption. A
  // leader keeps them while it leads that ballot, also through a campaign
  // of its own that ends in giving way, since under that ballot a slot
  // phase 1 found a value for may carry that value alone.
  void discover(const BallotNumber& ballot, std::map<std::int64_t, Proposal> found);
  // This replica follows another leader: no Commander, Shepherd or value of
  // its own phase 1 stays.
  void follow();
  // After follow(): the pending slots of the configuration holding a
  // proposal this node issued go to the new leader with Shepherds; the
  // replica releases the others (their issuers forward them themselves).
  void forward_own_pending();
  // This replica leads the current ballot: NOOP runs that lost some of
  // their slots go on in the parts they still own, and every Commander
  // takes the ballot.
  void lead();
  // The adoption's walk over `active` above `prune_upto`: a slot gets the
  // value phase 1 found there, else the proposal forwarded there, else its
  // Commander takes the ballot, else the pending value the replica holds,
  // else (below `highest`, the highest slot with a value found) a NOOP.
  // Then the forwarded proposals past the walk go out, and the Shepherds go.
  void walk_adoption(const SlotRange& active, std::int64_t prune_upto, std::int64_t highest);
  // On the active leader: a NOOP for each free slot of the active range
  // below the highest one the replica holds (a value decided or placed),
  // where this leader serves nothing, decided nothing and phase 1 found
  // nothing: safe, as a leader always executed as far as its quorum's
  // garbage collection (see Leader::adopted). The Leader calls it when
  // execution stood still for a heartbeat interval.
  void fill_holes();

  const CommanderRegistry& commanders() const { return commanders_; }
  const std::map<std::int64_t, boost::shared_ptr<Shepherd>>& shepherds() const {
    return shepherds_;
  }
  const std::map<std::int64_t, Proposal>& discovered() const { return discovered_; }
  const OfferRecord& offers() const { return offers_; }

  // The first broken invariant, or an empty breach: the registry's
  // ("leader-run-records"), the record's ("leader-two-values",
  // "leader-phase-one-value"),
  // "follower-commanders", "leader-two-values" among the Commanders,
  // "leader-pending-unserved" (see Leader::broken_invariant). Changes
  // nothing.
  InvariantBreach broken_invariant() const;

 private:
  // Whether the current ballot names this replica.
  bool active() const;
  // The forwarded proposals past the adoption's walk, ending at `end`.
  void propose_forwarded_past(std::int64_t end);
  // On the active leader, when the NOOP run `run` does not go out at `slot`
  // (contention, or a value phase 1 found there): proposes the run's other
  // slots that the replica holds pending for it and that nothing serves.
  void propose_rest_of_run(std::int64_t slot, const Proposal& run);
  // A NOOP run of `count` slots starting at pvalue's: it leaves out the
  // slots that carry other values under this ballot (see the .cpp).
  void start_noop_run(const PValue& pvalue, std::int64_t count);
  // The values phase 1 found at `slots`, left alone by a run, go out.
  void propose_found_values(const BallotNumber& ballot, const std::vector<std::int64_t>& slots);
  // Splits the NOOP run that starts at `first` around `slot` (see
  // start_commander).
  void split_run_at(std::int64_t first, std::int64_t slot);
  // Whether `slot`, inside the NOOP run `run`, has a Commander (or another
  // run's placeholder), a value found in phase 1 or a Shepherd's proposal
  // other than the run's, or is decided already.
  bool slot_taken(std::int64_t slot, const Proposal& run) const;
  // Whether `slot` is executed, decided by this leader, or holds its
  // decided value at the replica.
  bool slot_decided(std::int64_t slot) const;
  // Whether phase 1 found a value other than `run`'s at `slot`, or a
  // Shepherd there holds one.
  bool value_pending(std::int64_t slot, const Proposal& run) const;
  // Starts and files a Commander for `pvalue` (the slot holds no entry).
  void file_commander(const PValue& pvalue);
  Proposal noop_proposal(const ProposalId& id, std::int64_t count) const;

  boost::shared_ptr<KeldaLogger> logger_;
  // Handed to every Commander and Shepherd, so that none looks its logger up.
  boost::shared_ptr<KeldaLogger> commander_logger_;
  boost::shared_ptr<KeldaLogger> shepherd_logger_;
  const Configuration& configuration_;
  const Address& local_address_;
  IdGenerator& id_generator_;
  ReplicaSlots& slots_;
  boost::shared_ptr<SendStrategy> send_strategy_;
  SCUpcalls& upcalls_;
  const DecisionRetransmitter& retransmitter_;
  const BallotNumber& current_ballot_;
  CommanderRegistry commanders_;
  std::map<std::int64_t, boost::shared_ptr<Shepherd>> shepherds_;
  std::map<std::int64_t, Proposal> discovered_;
  OfferRecord offers_;
  boost::intrusive_ptr<Counter> slot_contention_counter_;
};

}  // namespace paxos
}  // namespace raru
