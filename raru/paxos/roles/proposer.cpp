#include "raru/paxos/roles/proposer.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "raru/paxos/roles/commander.h"
#include "raru/paxos/roles/decisionretransmitter.h"
#include "raru/paxos/roles/noopcount.h"
#include "raru/paxos/roles/replicaslots.h"
#include "raru/paxos/roles/rolelog.h"
#include "raru/paxos/roles/scupcalls.h"
#include "raru/paxos/roles/sendstrategy.h"
#include "raru/paxos/roles/shepherd.h"
#include "raru/paxos/roles/utility.h"

namespace raru {
namespace paxos {

namespace {

// The slots covered by a NOOP, as every role counts them; 1 for a refused
// count (the caller logs the refusal).
std::int64_t slot_count(const Proposal& proposal, std::int64_t slot, const char*& refusal) {
  std::int64_t count = 1;
  refusal = checked_slot_count(proposal, slot, count);
  return refusal == nullptr ? count : 1;
}

PValue make_pvalue(const BallotNumber& ballot, std::int64_t slot, const Proposal& proposal) {
  PValue pvalue;
  pvalue.ballot_number = ballot;
  pvalue.slot_number = slot;
  pvalue.proposal = proposal;
  return pvalue;
}

// Whether `proposal` is the value a NOOP run `run` offers at each of its
// slots: acceptors keep a NOOP run as one NOOP per slot, whatever its count.
bool same_value(const Proposal& run, const Proposal& proposal) {
  if (run.id != proposal.id || run.type != proposal.type) return false;
  return run.type == ProposalType::NOOP || run.operation == proposal.operation;
}

}  // namespace

// --- CommanderRegistry ----------------------------------------------------------

bool CommanderRegistry::add(const boost::shared_ptr<Commander>& commander) {
  const PValue& pvalue = commander->pvalue();
  const std::int64_t s = pvalue.slot_number;
  if (!by_slot_.emplace(s, commander).second) return false;
  const char* refusal = nullptr;
  const std::int64_t n = slot_count(pvalue.proposal, s, refusal);
  for (std::int64_t c = s + 1; c < s + n; ++c) {
    // Only a placeholder actually filed belongs to this run.
    if (!by_slot_.emplace(c, Commander::null_commander()).second) continue;
    covered_.emplace(s, c);
    run_of_[c] = s;
  }
  return true;
}

void CommanderRegistry::erase(std::int64_t slot) {
  const auto found = by_slot_.find(slot);
  if (found == by_slot_.end()) return;
  // Stopped even while someone still holds it (a handler in its call).
  found->second->stop();
  by_slot_.erase(found);
  const auto placeholder = run_of_.find(slot);
  if (placeholder != run_of_.end()) {
    // The slot leaves its run: the run's later erasure must not reach
    // whatever is filed here next.
    auto records = covered_.equal_range(placeholder->second);
    for (auto it = records.first; it != records.second; ++it) {
      if (it->second == slot) {
        covered_.erase(it);
        break;
      }
    }
    run_of_.erase(placeholder);
    return;
  }
  const auto records = covered_.equal_range(slot);
  for (auto it = records.first; it != records.second; ++it) {
    const auto entry = by_slot_.find(it->second);
    if (entry != by_slot_.end()) {
      entry->second->stop();
      by_slot_.erase(entry);
    }
    run_of_.erase(it->second);
  }
  covered_.erase(records.first, records.second);
}

boost::shared_ptr<Commander> CommanderRegistry::find(std::int64_t slot) const {
  const auto found = by_slot_.find(slot);
  return found == by_slot_.end() ? boost::shared_ptr<Commander>() : found->second;
}

bool CommanderRegistry::run_of(std::int64_t slot, std::int64_t& first) const {
  const auto found = run_of_.find(slot);
  if (found == run_of_.end()) return false;
  first = found->second;
  return true;
}

void CommanderRegistry::clear() {
  covered_.clear();
  run_of_.clear();
  by_slot_.clear();
}

void CommanderRegistry::stop_all() {
  for (const auto& entry : by_slot_) entry.second->stop();
}

InvariantBreach CommanderRegistry::broken_invariant() const {
  std::ostringstream detail;
  for (const auto& record : covered_) {
    const auto back = run_of_.find(record.second);
    if (back == run_of_.end() || back->second != record.first) {
      detail << "slot " << record.second << " is covered by the run at " << record.first
             << " but not filed under it";
      return {"leader-run-records", detail.str()};
    }
  }
  if (run_of_.size() != covered_.size()) {
    detail << run_of_.size() << " placeholders name a run, " << covered_.size()
           << " covered records";
    return {"leader-run-records", detail.str()};
  }
  for (const auto& placeholder : run_of_) {
    const auto at = by_slot_.find(placeholder.first);
    const auto first = by_slot_.find(placeholder.second);
    if (at == by_slot_.end() || at->second != Commander::null_commander() ||
        first == by_slot_.end() || first->second == Commander::null_commander()) {
      detail << "the placeholder at " << placeholder.first << " of the run at "
             << placeholder.second << " stands without its run or holds a Commander";
      return {"leader-run-records", detail.str()};
    }
  }
  for (const auto& entry : by_slot_) {
    if (entry.second == Commander::null_commander() && run_of_.count(entry.first) == 0) {
      detail << "the null Commander stands at " << entry.first << " for no run";
      return {"leader-run-records", detail.str()};
    }
  }
  return {};
}

// --- OfferRecord ---------------------------------------------------------------------

void OfferRecord::offered(const PValue& pvalue) {
  if (pvalue.ballot_number < ballot_) return;
  if (ballot_ < pvalue.ballot_number) {
    by_slot_.clear();
    ballot_ = pvalue.ballot_number;
  }
  const Proposal& proposal = pvalue.proposal;
  const char* refusal = nullptr;
  const std::int64_t count = slot_count(proposal, pvalue.slot_number, refusal);
  const bool adopted = pvalue.ballot_number == adopted_ballot_;
  for (std::int64_t s = pvalue.slot_number; s < pvalue.slot_number + count; ++s) {
    const auto found = adopted ? found_.find(s) : found_.end();
    if (found != found_.end() && !same_value(found->second, proposal) && !breach_) {
      std::ostringstream detail;
      detail << "slot " << s << " was offered " << proposal << " under ballot " << ballot_
             << ", whose phase 1 found " << found->second << " there";
      breach_ = {"leader-phase-one-value", detail.str()};
    }
    const auto inserted = by_slot_.emplace(s, proposal);
    if (inserted.second || same_value(inserted.first->second, proposal) || breach_) continue;
    std::ostringstream detail;
    detail << "slot " << s << " was offered " << inserted.first->second << " and then " << proposal
           << " under ballot " << ballot_;
    breach_ = {"leader-two-values", detail.str()};
  }
}

void OfferRecord::adopted(const BallotNumber& ballot,
                          const std::map<std::int64_t, Proposal>& found) {
  adopted_ballot_ = ballot;
  found_ = found;
}

void OfferRecord::forget_upto(std::int64_t slot) {
  by_slot_.erase(by_slot_.begin(), by_slot_.upper_bound(slot));
  found_.erase(found_.begin(), found_.upper_bound(slot));
}

void OfferRecord::clear() {
  by_slot_.clear();
  found_.clear();
}

// --- Proposer: following and leading --------------------------------------------------

Proposer::Proposer(const Configuration& configuration, const Address& local_address,
                   IdGenerator& id_generator, ReplicaSlots& slots,
                   boost::shared_ptr<SendStrategy> send_strategy, SCUpcalls& upcalls,
                   const DecisionRetransmitter& retransmitter, const BallotNumber& current_ballot)
    : logger_(getLogger("paxos.leader")),
      commander_logger_(getLogger("paxos.commander")),
      shepherd_logger_(getLogger("paxos.shepherd")),
      configuration_(configuration),
      local_address_(local_address),
      id_generator_(id_generator),
      slots_(slots),
      send_strategy_(std::move(send_strategy)),
      upcalls_(upcalls),
      retransmitter_(retransmitter),
      current_ballot_(current_ballot),
      slot_contention_counter_(findOrMakeCounter("paxos-slot-contention-occurrences")) {}

bool Proposer::active() const {
  return current_ballot_.leader_address == local_address_;
}

void Proposer::stop() {
  commanders_.stop_all();
  for (const auto& entry : shepherds_) entry.second->stop();
}

std::map<std::int64_t, Proposal> Proposer::values_found(const std::set<PValue>& accepted,
                                                        std::int64_t floor) const {
  std::map<std::int64_t, Proposal> found;
  // PValue order puts the higher ballot later: the first value met per
  // slot, walking backwards, is the one of the highest ballot.
  for (auto it = accepted.rbegin(); it != accepted.rend(); ++it)
    found.emplace(it->slot_number, it->proposal);
  found.erase(found.begin(), found.upper_bound(floor));
  found.erase(found.upper_bound(slots_.all_slots().last()), found.end());
  return found;
}

void Proposer::discover(const BallotNumber& ballot, std::map<std::int64_t, Proposal> found) {
  discovered_ = std::move(found);
  if (invariant_records_kept()) offers_.adopted(ballot, discovered_);
}

void Proposer::follow() {
  commanders_.clear();
  offers_.clear();
  shepherds_.clear();
  // Values of this replica's own phase 1: only a leader proposes them.
  discovered_.clear();
}

void Proposer::forward_own_pending() {
  const SlotRange all = slots_.all_slots();
  for (const std::int64_t slot : slots_.pending_slots()) {
    if (slot < all.first || slot >= all.end) continue;
    const Proposal* pending = slots_.pending_proposal(slot);
    if (pending == nullptr) continue;
    if (isIssuedBy(*pending, local_address_)) {
      const Proposal proposal = *pending;
      forward_proposal(slot, proposal);
    } else {
      slots_.release(slot);
    }
  }
}

void Proposer::lead() {
  // A NOOP run that lost some of its slots (decided with other values,
  // or taken by other Commanders) still names all of them in its msg_p2a:
  // under the new ballot that would offer its NOOP where other values go
  // out or were chosen. It goes on in the parts it still owns.
  std::vector<std::int64_t> partial;
  for (const auto& entry : commanders_.by_slot()) {
    const boost::shared_ptr<Commander>& commander = entry.second;
    if (commander == Commander::null_commander() || commander->decided() ||
        commander->pvalue().proposal.type != ProposalType::NOOP) {
      continue;
    }
    const char* refusal = nullptr;
    const std::int64_t count = slot_count(commander->pvalue().proposal, entry.first, refusal);
    const auto owned = static_cast<std::int64_t>(commanders_.covered().count(entry.first));
    if (count > 1 && owned != count - 1) partial.push_back(entry.first);
  }
  for (const std::int64_t first : partial) split_run_at(first, first - 1);
  for (const auto& entry : commanders_.by_slot()) entry.second->set_ballot(current_ballot_);
}

void Proposer::walk_adoption(const SlotRange& active, std::int64_t prune_upto,
                             std::int64_t highest) {
  for (std::int64_t i = active.first; i < active.end; ++i) {
    if (i <= prune_upto) continue;
    const auto found = discovered_.find(i);
    if (found != discovered_.end()) {
      const Proposal proposal = found->second;
      discovered_.erase(found);
      start_commander(make_pvalue(current_ballot_, i, proposal));
      // A run this replica forwarded from here loses only this slot.
      const auto forwarded = shepherds_.find(i);
      if (forwarded != shepherds_.end()) propose_rest_of_run(i, forwarded->second->proposal());
      continue;
    }
    const auto shepherd = shepherds_.find(i);
    if (shepherd != shepherds_.end()) {
      if (commanders_.find(i)) {
        // A value phase 1 found went out here already in this walk (for the
        // rest of a run forwarded from a lower slot): the slot is that
        // value's under this ballot, and the run forwarded from here loses
        // only this slot.
        propose_rest_of_run(i, shepherd->second->proposal());
        continue;
      }
      start_commander(
          make_pvalue(current_ballot_, shepherd->second->slot(), shepherd->second->proposal()));
      continue;
    }
    const boost::shared_ptr<Commander> commander = commanders_.find(i);
    const Proposal* pending = slots_.pending_proposal(i);
    if (commander) {
      commander->set_ballot(current_ballot_);
    } else if (pending != nullptr) {
      // A slot the replica holds pending that nothing carries: the rest of
      // a NOOP run forwarded from a slot decided meanwhile, say. Phase 1
      // found nothing here, so the replica's value may go; left alone, the
      // replica would wait for the slot for ever and take no other
      // proposal for it.
      start_commander(make_pvalue(current_ballot_, i, *pending));
    } else if (i < highest) {
      const ProposalId id = makeProposalId(local_address_.host_address, id_generator_.next());
      start_commander(make_pvalue(current_ballot_, i, noop_proposal(id, 1)));
    }
  }
  propose_forwarded_past(active.end);
  shepherds_.clear();
}

void Proposer::propose_forwarded_past(std::int64_t end) {
  // A proposal this replica forwarded past the walk (a replica ahead placed
  // it there) holds its slot pending at the replica: it goes out now, or
  // nobody would propose that slot and the replica would take no other
  // proposal for it. A value phase 1 found there comes first.
  for (const auto& forwarded : shepherds_) {
    const std::int64_t slot = forwarded.first;
    if (slot < end || commanders_.find(slot)) continue;
    const auto found = discovered_.find(slot);
    if (found == discovered_.end()) {
      start_commander(make_pvalue(current_ballot_, slot, forwarded.second->proposal()));
      continue;
    }
    const Proposal value = found->second;
    discovered_.erase(found);
    start_commander(make_pvalue(current_ballot_, slot, value));
    propose_rest_of_run(slot, forwarded.second->proposal());
  }
}

// --- Proposals -----------------------------------------------------------------------

void Proposer::propose(std::int64_t slot, const Proposal& proposal) {
  const bool leading = active();
  // A slot this leader decided is served too, also once its Commander is
  // gone: the replica may offer it again when performing it failed, and a
  // second value there could be decided over the first.
  const bool served = commanders_.find(slot) || retransmitter_.has(slot);
  const auto found = discovered_.find(slot);
  if (leading && !served && found != discovered_.end()) {
    // Phase 1 found a value here that may have been chosen: the slot is
    // that value's, whatever the replica placed there.
    PAXOS_LOG(logger_, LogLevel::debug,
              "Proposing the value found in phase 1 for slot %1% in place of proposal %2%", slot,
              proposal.id);
    const Proposal value = found->second;
    discovered_.erase(found);
    start_commander(make_pvalue(current_ballot_, slot, value));
    propose_rest_of_run(slot, proposal);
  } else if (leading && !served) {
    start_commander(make_pvalue(current_ballot_, slot, proposal));
  } else if (!leading && shepherds_.count(slot) == 0) {
    forward_proposal(slot, proposal);
  } else {
    PAXOS_LOG(logger_, LogLevel::debug,
              "Ignoring proposal with id %1% for slot %2% as that slot is already being serviced",
              proposal.id, slot);
    slot_contention_counter_->increment();
    if (leading) propose_rest_of_run(slot, proposal);
  }
}

void Proposer::propose_rest_of_run(std::int64_t slot, const Proposal& run) {
  if (run.type != ProposalType::NOOP) return;
  const char* refusal = nullptr;
  const std::int64_t count = slot_count(run, slot, refusal);
  if (count <= 1) return;
  // The replica placed the run at every slot it covers and waits for their
  // decisions. Whatever serves its first slot may end before the run does
  // (a shorter run, a single value): the slots past it would stay pending
  // with nobody to propose them, and the replica takes no other proposal
  // for a pending slot. They go out here, as NOOPs of the run's id; a slot
  // where phase 1 found a value gets that value.
  const std::int64_t last_executed = slots_.last_executed();
  std::int64_t part = 0;  // first slot of the current orphaned part; 0 for none
  for (std::int64_t s = slot + 1; s <= slot + count; ++s) {
    bool orphaned = false;
    if (s < slot + count && s > last_executed && !commanders_.find(s)) {
      const Proposal* pending = slots_.pending_proposal(s);
      orphaned = pending != nullptr && same_value(run, *pending);
    }
    const auto found = orphaned ? discovered_.find(s) : discovered_.end();
    const bool found_here = found != discovered_.end();
    if (orphaned && !found_here && !value_pending(s, run)) {
      if (part == 0) part = s;
      continue;
    }
    if (part != 0) {
      PAXOS_LOG(logger_, LogLevel::debug,
                "NOOP run at %1% reaches past the proposals that serve it: proposing slots %2% "
                "to %3%",
                slot, part, s - 1);
      start_commander(make_pvalue(current_ballot_, part, noop_proposal(run.id, s - part)));
      part = 0;
    }
    if (found_here) {
      const Proposal value = found->second;
      discovered_.erase(found);
      start_commander(make_pvalue(current_ballot_, s, value));
    }
  }
}

Proposal Proposer::noop_proposal(const ProposalId& id, std::int64_t count) const {
  Proposal proposal;
  proposal.id = id;
  proposal.type = ProposalType::NOOP;
  proposal.operation = std::to_string(count);
  return proposal;
}

void Proposer::p2a_sent(const PValue& pvalue) {
  if (invariant_records_kept()) offers_.offered(pvalue);
}

void Proposer::file_commander(const PValue& pvalue) {
  const boost::shared_ptr<Commander> commander =
      Commander::create(upcalls_, configuration_, pvalue, send_strategy_, commander_logger_);
  commanders_.add(commander);
}

void Proposer::start_commander(const PValue& pvalue) {
  const std::int64_t slot = pvalue.slot_number;
  slots_.serve(slot, pvalue.proposal);
  std::int64_t first = slot;
  const boost::shared_ptr<Commander> previous = commanders_.find(slot);
  const bool inside_run = commanders_.run_of(slot, first);
  const boost::shared_ptr<Commander> run = inside_run ? commanders_.find(first) : previous;
  const char* refusal = nullptr;
  if (run && run != Commander::null_commander() && !run->decided() &&
      run->pvalue().ballot_number == pvalue.ballot_number &&
      same_value(run->pvalue().proposal, pvalue.proposal) &&
      slot_count(pvalue.proposal, slot, refusal) == 1) {
    // Offered here already, in this ballot, by a Commander that may serve
    // further slots (a NOOP run): replacing it would stop the run there and
    // leave the slots after it, offered its NOOP already, to other values.
    PAXOS_LOG(logger_, LogLevel::debug,
              "Slot %1% is offered %2% already under ballot %3%: its Commander stays", slot,
              pvalue.proposal.id, pvalue.ballot_number);
    return;
  }
  if (run && run != Commander::null_commander() &&
      !same_value(run->pvalue().proposal, pvalue.proposal)) {
    split_run_at(first, slot);
  }
  commanders_.erase(slot);
  std::int64_t count = 1;
  if (pvalue.proposal.type != ProposalType::NOOP ||
      checked_slot_count(pvalue.proposal, slot, count) != nullptr || count <= 1) {
    file_commander(pvalue);
    return;
  }
  start_noop_run(pvalue, count);
}

void Proposer::start_noop_run(const PValue& pvalue, std::int64_t count) {
  const std::int64_t slot = pvalue.slot_number;
  // A NOOP run goes out for all its slots at once: it must not cover a slot
  // that carries another value under this ballot, or is about to (a value
  // phase 1 found, a forwarded proposal the adoption takes over), or two
  // values of one slot could each gather acceptances that count alike. It
  // leaves those slots alone; the parts between them go out as NOOPs of
  // its id.
  std::int64_t part = slot;
  std::vector<std::int64_t> found_slots;
  for (std::int64_t s = slot + 1; s <= slot + count; ++s) {
    if (s < slot + count && !slot_taken(s, pvalue.proposal)) continue;
    if (part == slot && s == slot + count) {
      file_commander(pvalue);
      return;
    }
    if (s > part) {
      const Proposal noop = noop_proposal(pvalue.proposal.id, s - part);
      PAXOS_LOG(logger_, LogLevel::debug,
                "NOOP run at %1% leaves slots taken by other values: proposing slots %2% to %3%",
                slot, part, s - 1);
      if (part != slot) slots_.serve(part, noop);
      file_commander(make_pvalue(pvalue.ballot_number, part, noop));
    }
    if (s < slot + count && discovered_.count(s) != 0) found_slots.push_back(s);
    part = s + 1;
  }
  propose_found_values(pvalue.ballot_number, found_slots);
}

// The run left these slots to the values phase 1 found there: they go out
// now. Nothing else would send them while the replica holds the slot
// pending for the run (the walk after a decision stops at held slots, and
// a follower's proposal for a served slot is ignored), and the
// configuration would stall at the first of them.
void Proposer::propose_found_values(const BallotNumber& ballot,
                                    const std::vector<std::int64_t>& slots) {
  for (const std::int64_t s : slots) {
    const auto found = discovered_.find(s);
    if (found == discovered_.end() || commanders_.find(s) || retransmitter_.has(s) ||
        slots_.decided(s)) {
      continue;
    }
    const Proposal value = found->second;
    discovered_.erase(found);
    start_commander(make_pvalue(ballot, s, value));
  }
}

bool Proposer::slot_taken(std::int64_t slot, const Proposal& run) const {
  if (commanders_.find(slot) || value_pending(slot, run)) return true;
  // A slot decided already, perhaps in this very ballot with another value
  // whose Commander is gone: a NOOP sent there now could gather a second
  // quorum for the same slot.
  return slot_decided(slot);
}

bool Proposer::slot_decided(std::int64_t slot) const {
  return retransmitter_.has(slot) || slots_.decided(slot);
}

bool Proposer::value_pending(std::int64_t slot, const Proposal& run) const {
  const auto found = discovered_.find(slot);
  if (found != discovered_.end() && !same_value(run, found->second)) return true;
  const auto shepherd = shepherds_.find(slot);
  return shepherd != shepherds_.end() && !same_value(run, shepherd->second->proposal());
}

void Proposer::split_run_at(std::int64_t first, std::int64_t slot) {
  // The run's slots still its own, but `slot`: they go out again as NOOP
  // runs of the run's id under the current ballot, one per gap-free part.
  const Proposal run = commanders_.find(first)->pvalue().proposal;
  // Slots where phase 1 found another value, or a forwarded proposal waits
  // for this adoption, are left out too: the parts go out at once, before
  // those values reach their slots.
  // A slot decided already (performed, or waiting to be) is no part's:
  // nothing needs offering there, and a part served at a performed slot
  // would stay pending at the replica for ever.
  std::vector<std::int64_t> owned;
  auto open = [&](std::int64_t s) { return !value_pending(s, run) && !slot_decided(s); };
  if (first != slot && open(first)) owned.push_back(first);
  for (const auto& record : commanders_.covered()) {
    if (record.first == first && record.second != slot && open(record.second))
      owned.push_back(record.second);
  }
  // Left in place, the run would go on offering its NOOP at `slot` too.
  commanders_.erase(first);
  if (owned.empty()) return;
  std::sort(owned.begin(), owned.end());
  std::size_t begin = 0;
  for (std::size_t i = 1; i <= owned.size(); ++i) {
    if (i < owned.size() && owned[i] == owned[i - 1] + 1) continue;
    const std::int64_t part = owned[begin];
    const std::int64_t count = owned[i - 1] - part + 1;
    const Proposal noop = noop_proposal(run.id, count);
    PAXOS_LOG(logger_, LogLevel::debug,
              "Slot %1% leaves the NOOP run at %2%: proposing slots %3% to %4% as NOOP again", slot,
              first, part, part + count - 1);
    // The replica's pending run at the part's first slot now names the
    // shorter run.
    const Proposal* pending = slots_.pending_proposal(part);
    if (pending != nullptr && same_value(run, *pending)) {
      slots_.replace_pending(part, noop);
    } else {
      slots_.serve(part, noop);
    }
    file_commander(make_pvalue(current_ballot_, part, noop));
    begin = i;
  }
}

void Proposer::forward_proposal(std::int64_t slot, const Proposal& proposal) {
  slots_.serve(slot, proposal);
  const boost::shared_ptr<Shepherd> shepherd =
      Shepherd::create(slot, proposal, configuration_.first_slot, current_ballot_.leader_address,
                       send_strategy_, shepherd_logger_);
  // A slot forwarded already keeps its Shepherd; the new one goes again.
  shepherds_.emplace(slot, shepherd);
}

void Proposer::shutdown_slot(std::int64_t slot) {
  PAXOS_LOG(logger_, LogLevel::debug, "Shutting down anything related to slot %1%", slot);
  // A NOOP run of this leader whose first slot was decided by somebody else
  // (another value, or a shorter run) has offered its NOOP for the slots
  // after it under the current ballot already: another value sent there now
  // could gather acceptances that count alike. Its further slots go on as a
  // NOOP run of its id; nothing else goes out there in this ballot.
  std::int64_t first = slot;
  const boost::shared_ptr<Commander> run = commanders_.find(slot);
  if (active() && run && run != Commander::null_commander() && !run->decided() &&
      run->pvalue().proposal.type == ProposalType::NOOP && !commanders_.run_of(slot, first) &&
      commanders_.covered().count(slot) != 0) {
    split_run_at(slot, slot);
  }
  commanders_.erase(slot);
  shepherds_.erase(slot);
  discovered_.erase(slot);
  offers_.forget_upto(slots_.last_executed());
  // Only the leader proposes; a follower's values would go out under its
  // leader's ballot.
  if (!active()) return;
  const SlotRange active = slots_.active_range();
  for (std::int64_t i = active.first; i < active.end && !discovered_.empty(); ++i) {
    if (slots_.held(i)) break;
    const auto found = discovered_.find(i);
    if (found != discovered_.end()) {
      const Proposal proposal = found->second;
      discovered_.erase(found);
      start_commander(make_pvalue(current_ballot_, i, proposal));
    } else if (i < discovered_.rbegin()->first) {
      // A hole below values phase 1 found beyond the adoption's window (a
      // leader that led although behind): no acceptor of the quorum holds
      // a value there, so a NOOP lets the window move on to them.
      const ProposalId id = makeProposalId(local_address_.host_address, id_generator_.next());
      start_commander(make_pvalue(current_ballot_, i, noop_proposal(id, 1)));
    } else {
      break;
    }
  }
}

void Proposer::fill_holes() {
  if (!active()) return;
  const SlotRange range = slots_.active_range();
  std::int64_t highest = range.first;
  for (std::int64_t i = range.first; i < range.end; ++i)
    if (slots_.held(i)) highest = i;
  for (std::int64_t i = range.first; i < highest; ++i) {
    // A slot this leader decided may be free at the replica again (its
    // perform failed): a NOOP there under the same ballot could gather a
    // second quorum.
    if (slots_.held(i) || slot_decided(i) || commanders_.find(i) || shepherds_.count(i) != 0 ||
        discovered_.count(i) != 0)
      continue;
    PAXOS_LOG(logger_, LogLevel::debug,
              "Slot %1% is free below slot %2%, which waits for it: proposing a NOOP there", i,
              highest);
    const ProposalId id = makeProposalId(local_address_.host_address, id_generator_.next());
    start_commander(make_pvalue(current_ballot_, i, noop_proposal(id, 1)));
  }
}

// --- Invariants ----------------------------------------------------------------------

InvariantBreach Proposer::broken_invariant() const {
  if (InvariantBreach breach = commanders_.broken_invariant()) return breach;
  // Whatever the replica does now: under that ballot it led, two values
  // went out for one slot.
  if (offers_.breach()) return offers_.breach();
  std::ostringstream detail;
  if (!active()) {
    if (commanders_.by_slot().empty() && discovered_.empty()) return {};
    detail << "following ballot " << current_ballot_ << " with " << commanders_.by_slot().size()
           << " Commanders and " << discovered_.size() << " values found in phase 1";
    return {"follower-commanders", detail.str()};
  }
  // Every slot's value under the current ballot, a run's at each slot it
  // names in its msg_p2a, whether or not the registry files it there. The
  // Commanders of the moment, a re-balloted one that has sent nothing under
  // the ballot yet too: what they will send (the record holds what went
  // out).
  std::map<std::int64_t, const Proposal*> offered;
  for (const auto& entry : commanders_.by_slot()) {
    const boost::shared_ptr<Commander>& commander = entry.second;
    if (commander == Commander::null_commander()) continue;
    if (commander->pvalue().ballot_number != current_ballot_) continue;
    const Proposal& proposal = commander->pvalue().proposal;
    const char* refusal = nullptr;
    const std::int64_t count = slot_count(proposal, entry.first, refusal);
    for (std::int64_t s = entry.first; s < entry.first + count; ++s) {
      const auto inserted = offered.emplace(s, &proposal);
      if (inserted.second || same_value(*inserted.first->second, proposal)) continue;
      detail << "slot " << s << " is offered " << inserted.first->second->id << " and "
             << proposal.id << " under ballot " << current_ballot_;
      return {"leader-two-values", detail.str()};
    }
  }
  const std::int64_t executed = slots_.last_executed();
  for (const std::int64_t slot : slots_.pending_slots()) {
    if (slot <= executed || commanders_.find(slot) || retransmitter_.has(slot)) continue;
    detail << "slot " << slot << " is pending for " << slots_.pending_proposal(slot)->id
           << " (executed " << executed << ") under ballot " << current_ballot_;
    return {"leader-pending-unserved", detail.str()};
  }
  return {};
}

}  // namespace paxos
}  // namespace raru
