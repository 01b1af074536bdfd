#include "raru/paxos/leader.h"

#include <algorithm>
#include <exception>
#include <list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/classlib/ndc.h"
#include "common/classlib/perfstats.h"
#include "common/classlib/staticconfig.h"
#include "raru/paxos/acceptor.h"
#include "raru/paxos/commander.h"
#include "raru/paxos/crossreplicasharedstate.h"
#include "raru/paxos/heartbeatmonitor.h"
#include "raru/paxos/noopcount.h"
#include "raru/paxos/rolelog.h"
#include "raru/paxos/rolemessages.h"
#include "raru/paxos/roles.h"
#include "raru/paxos/scout.h"
#include "raru/paxos/sendstrategy.h"
#include "raru/paxos/shepherd.h"
#include "raru/paxos/slotwindow.h"
#include "raru/paxos/statemachine.h"
#include "raru/paxos/statscollector.h"
#include "raru/paxos/utility.h"

namespace raru {
namespace paxos {

const char* const Leader::kRetransmissionTimeoutKey =
    "/Raru/Paxos/DecisionRetransmissionTimeoutInSeconds";
const char* const Leader::kMaxRetransmissionTimeoutKey =
    "/Raru/Paxos/DecisionRetransmissionMaxTimeoutInSeconds";
const char* const Leader::kBackoffStepKey =
    "/Raru/Paxos/DecisionRetransmissionBackoffIncrementInMilliseconds";
const char* const Leader::kAccelerateStepKey =
    "/Raru/Paxos/DecisionRetransmissionAccelerateIncrementInMilliseconds";
const char* const Leader::kActivateLeaderMultiplierKey = "/Raru/Paxos/ActivateLeaderMultiplier";

namespace {

using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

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

// A setting that paces a timer: 0 or less would re-arm at once and spin the
// loop or flood the configuration, so it gives its default with a warning.
time_duration positive_or_default(const char* key, const time_duration& value,
                                  const time_duration& defaultValue,
                                  const boost::shared_ptr<KeldaLogger>& logger) {
  if (value > time_duration(0, 0, 0)) return value;
  PAXOS_LOG(logger, LogLevel::warn, "Ignoring %1% of %2% ms: it must be positive; using %3% ms",
            key, value.total_milliseconds(), defaultValue.total_milliseconds());
  return defaultValue;
}

// "<count>|<length>:<address>|..." as the retransmission log line has it.
std::string print_peers(const std::list<Address>& peers) {
  std::ostringstream out;
  out << peers.size() << '|';
  for (const Address& peer : peers) {
    std::ostringstream one;
    one << peer;
    out << one.str().size() << ':' << one.str() << '|';
  }
  return out.str();
}

// An action bound to a ballot that does nothing once the Leader is gone.
template <typename Action>
std::function<void()> leader_action(const std::shared_ptr<const void>& lifetime, Action action) {
  std::weak_ptr<const void> alive = lifetime;
  return [alive, action] {
    if (alive.lock()) action();
  };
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

// --- Leader: construction, start and stop -------------------------------------------

Leader::Leader(const Configuration& configuration, const Address& local_address,
               StateMachine& state_machine, SlotWindow& slot_window, IdGenerator& id_generator,
               boost::shared_ptr<SergeantRole> sergeant,
               boost::shared_ptr<SendStrategy> send_strategy, CrossReplicaSharedState& shared_state,
               std::shared_ptr<kelda::TraceBuffer> trace_buffer, StatsCollector& stats,
               boost::shared_ptr<HeartbeatMonitor> heartbeat_monitor, Acceptor& acceptor)
    : logger_(getLogger("paxos.leader")),
      commander_logger_(getLogger("paxos.commander")),
      shepherd_logger_(getLogger("paxos.shepherd")),
      configuration_(configuration),
      local_address_(local_address),
      id_generator_(id_generator),
      slot_window_(slot_window),
      current_ballot_(nullBallot),
      preempting_ballot_(nullBallot),
      send_strategy_(std::move(send_strategy)),
      state_machine_(state_machine),
      sergeant_(std::move(sergeant)),
      shared_state_(shared_state),
      trace_buffer_(std::move(trace_buffer)),
      stats_(stats),
      heartbeat_monitor_(std::move(heartbeat_monitor)),
      retransmission_timeout_(seconds(8)),
      base_retransmission_timeout_(seconds(8)),
      max_retransmission_timeout_(seconds(10)),
      retransmission_backoff_step_(milliseconds(100)),
      retransmission_accelerate_step_(milliseconds(5)),
      acceptor_(acceptor) {
  std::size_t position = 0;
  if (!findReplica(configuration_, local_address_, position)) {
    throw std::runtime_error(
        formatRoleTextOr("%1% not found in %2%", local_address_, configuration_));
  }
  own_index_ = static_cast<std::int64_t>(position);
  activation_timer_ =
      kelda::FunctionTimer::create(role_action(lifetime_, this, &Leader::on_missing_heartbeat));
  activation_timer_->setDuration(microseconds(kActivationMicros + own_index_ * 1000000));
  heartbeat_timer_ =
      kelda::FunctionTimer::create(role_action(lifetime_, this, &Leader::send_heartbeat));
  heartbeat_timer_->setDuration(microseconds(kHeartbeatMicros));
  state_machine_id_ = state_machine_.getId();
  current_ballot_.leader_address.state_machine_id = state_machine_id_;
  make_counters();

  base_retransmission_timeout_ = positive_or_default(
      kRetransmissionTimeoutKey, read_seconds_setting(kRetransmissionTimeoutKey, seconds(8)),
      seconds(8), logger_);
  retransmission_timeout_ = base_retransmission_timeout_;
  max_retransmission_timeout_ = positive_or_default(
      kMaxRetransmissionTimeoutKey, read_seconds_setting(kMaxRetransmissionTimeoutKey, seconds(10)),
      seconds(10), logger_);
  retransmission_backoff_step_ = positive_or_default(
      kBackoffStepKey, read_milliseconds_setting(kBackoffStepKey, milliseconds(100)),
      milliseconds(100), logger_);
  retransmission_accelerate_step_ = positive_or_default(
      kAccelerateStepKey, read_milliseconds_setting(kAccelerateStepKey, milliseconds(5)),
      milliseconds(5), logger_);
  activate_leader_multiplier_ = static_cast<std::uint16_t>(
      getStaticConfigValue<unsigned int>(kActivateLeaderMultiplierKey, 10u) % 65536u);
}

Leader::~Leader() {
  stop();
}

void Leader::start() {
  PAXOS_LOG(logger_, LogLevel::trace, "Starting Leader %1%", static_cast<const void*>(this));
  if (state_machine_.getLastExecuted() == 0) {
    const std::uint64_t r = rotationIndex(local_address_, configuration_);
    // An unsigned 16-bit number of milliseconds: the product wraps.
    const std::uint16_t delay = static_cast<std::uint16_t>(r * activate_leader_multiplier_);
    const std::int64_t id = configuration_.first_slot;
    if (delay != 0) {
      PAXOS_LOG(logger_, LogLevel::debug,
                "[%1%] delaying processing of try_to_activate %2%ms for ballot %3%", id, delay,
                current_ballot_);
      if (activation_timers_.count(current_ballot_) == 0) {
        const BallotNumber bound = current_ballot_;
        auto timer = kelda::FunctionTimer::create(
            leader_action(lifetime_, [this, bound] { delayed_activation(bound); }));
        timer->setDuration(milliseconds(delay));
        PAXOS_LOG(logger_, LogLevel::debug, "[%1%] adding activate timer to map and starting it",
                  id);
        activation_timers_[current_ballot_] = timer;
        start_timer(timer);
      }
    } else {
      PAXOS_LOG(logger_, LogLevel::debug,
                "[%1%] Calling try_to_activate with no delay for ballot %2%", id, current_ballot_);
      try_to_activate(current_ballot_);
    }
  }
  arm_activation_timer();
}

void Leader::delayed_activation(const BallotNumber& ballot) {
  PAXOS_LOG(logger_, LogLevel::debug, "[%1%] Calling try_to_activate after delay for ballot %2%",
            configuration_.first_slot, ballot);
  activation_timers_.erase(ballot);
  // The ballot of this moment: a leader may have become known meanwhile.
  try_to_activate(current_ballot_);
}

void Leader::stop() {
  cancel_timer(activation_timer_);
  cancel_timer(heartbeat_timer_);
  cancel_timer(poison_ballot_timer_);
  cancel_timer(retransmission_timer_);
  for (const auto& entry : activation_timers_) cancel_timer(entry.second);
  activation_timers_.clear();
  if (scout_) scout_->stop();
  commanders_.stop_all();
  for (const auto& entry : shepherds_) entry.second->stop();
  decisions_.clear();
  PAXOS_LOG(logger_, LogLevel::debug, "Stopping Leader %1%", static_cast<const void*>(this));
}

// --- Messages --------------------------------------------------------------------------

void Leader::handle_message(const Address& from, MessageType type,
                            net::messaging::ThriftDeserializer& reader) {
  if (type == msg_p1b) {
    handle_p1b(from, type, reader);
  } else if (type == msg_p2b) {
    handle_p2b(from, type, reader);
  } else {
    PAXOS_LOG(logger_, LogLevel::warn, "StateMachine received unexpected message type: %1%",
              static_cast<int>(type));
  }
}

void Leader::handle_p1b(const Address& from, MessageType type,
                        net::messaging::ThriftDeserializer& reader) {
  if (!scout_) return;
  // The Scout may report adoption and be released inside the call.
  const boost::shared_ptr<Scout> scout = scout_;
  scout->handle_message(from, type, reader);
}

void Leader::handle_p2b(const Address& from, MessageType type,
                        net::messaging::ThriftDeserializer& reader) {
  std::int64_t slot = 0;
  try {
    slot = read_p2b_slot(reader);
  } catch (const std::exception& e) {
    PAXOS_LOG(logger_, LogLevel::warn, "Error reading slot_number: %1%", e.what());
    return;
  }
  // The Commander may report its decision and be released inside the call.
  const boost::shared_ptr<Commander> commander = commanders_.find(slot);
  if (commander) commander->handle_message(from, type, reader);
}

// --- Ballots and activation -------------------------------------------------------------

bool Leader::is_active() const {
  return current_ballot_.leader_address == local_address_;
}

void Leader::arm_activation_timer() {
  if (activation_timer_->isRunning()) return;
  heartbeat_seen_ = false;
  start_timer(activation_timer_);
}

BallotNumber Leader::next_ballot(const BallotNumber& seen) const {
  const std::int64_t step = static_cast<std::int64_t>(replicaCount(configuration_)) - own_index_;
  std::int64_t number = 0;
  if (__builtin_add_overflow(seen.number, step, &number)) throw std::overflow_error("next_ballot");
  return makeBallotNumber(number, local_address_);
}

void Leader::try_to_activate(BallotNumber ballot) {
  cancel_timer(activation_timer_);
  if (preempting_ballot_ != nullBallot && ballot < preempting_ballot_) {
    ballot = preempting_ballot_;
    preempting_ballot_ = nullBallot;
  }
  if (scout_) scout_->raise_to_highest_ballot_seen(ballot);
  const std::int64_t last_executed = state_machine_.getLastExecuted();
  // Behind values some acceptor pruned, this replica waits to catch up from
  // a live replica ahead. With none alive it campaigns anyway: the adoption
  // tells whether the promising acceptors still hold every value above its
  // executed slot, and without a leader nobody would ever move on.
  if (last_executed < configuration_.first_slot - 1 ||
      (last_executed < shared_state_.max_gc_out() && live_node_ahead(last_executed))) {
    arm_activation_timer();
    return;
  }
  // Above every ballot this node ever used or promised, also before a
  // restart: a ballot used again would let a stale msg_p2b of its old run
  // count for a new value.
  const BallotNumber promised = acceptor_.promised_ballot();
  if (ballot < promised) ballot = promised;
  BallotNumber next;
  try {
    next = next_ballot(ballot);
  } catch (const std::overflow_error&) {
    // No ballot above the one seen fits: campaigning is impossible, but the
    // timer keeps the replica watching for a leader.
    PAXOS_LOG(logger_, LogLevel::error,
              "Cannot campaign above ballot %1%: the next ballot number would overflow", ballot);
    arm_activation_timer();
    return;
  }
  if (scout_) scout_->stop();
  scout_.reset();
  try {
    // Stored before the msg_p1a leaves, so that a crash in between cannot
    // hand the same ballot to the next campaign.
    acceptor_.promise_own(next);
  } catch (const std::exception& e) {
    PAXOS_LOG(logger_, LogLevel::error, "Cannot store ballot %1% before campaigning: %2%", next,
              e.what());
    arm_activation_timer();
    return;
  }
  scout_ =
      Scout::create(*this, configuration_, next, send_strategy_, last_executed, &shared_state_);
  ++scouts_started_;
}

void Leader::try_to_activate_if_no_leader() {
  if (!hostGuid(current_ballot_.leader_address).isNil()) return;
  PAXOS_LOG(logger_, LogLevel::debug, "[%1%] No leader, try to become active leader %2%",
            configuration_.first_slot, static_cast<const void*>(this));
  try_to_activate(current_ballot_);
}

void Leader::become_active(const BallotNumber& ballot) {
  cancel_timer(poison_ballot_timer_);
  if (ballot != current_ballot_) silent_periods_ = 0;
  current_ballot_ = ballot;
  if (scout_ && !(ballot < scout_->ballot_number())) {
    scout_->stop();
    scout_.reset();
  }
  if (ballot.leader_address != local_address_) {
    PAXOS_LOG(logger_, LogLevel::info, "New leader of configuration %1% is %2%", configuration_,
              ballot.leader_address);
    commanders_.clear();
    shepherds_.clear();
    // Values of this replica's own phase 1: only a leader proposes them.
    discovered_.clear();
    if (retransmission_timer_ && retransmission_timer_->isRunning()) {
      cancel_timer(retransmission_timer_);
      PAXOS_LOG(logger_, LogLevel::trace, "Stopped msg_decision re-transmission timer");
      decisions_.clear();
    }
    // The occupied slots of the window: the complement of its free runs.
    std::vector<std::int64_t> occupied;
    const SlotRange all = slot_window_.all_slots();
    std::vector<SlotRange> free;
    slot_window_.free_ranges(all, free);
    const std::size_t in_use = slot_window_.in_use_count();
    std::int64_t cursor = all.first;
    free.push_back(SlotRange{all.end, all.end});
    for (const SlotRange& gap : free) {
      for (std::int64_t s = cursor; s < gap.first && occupied.size() < in_use; ++s)
        occupied.push_back(s);
      cursor = gap.end;
    }
    for (const std::int64_t slot : occupied) {
      const auto entry = slot_window_.find(slot);
      if (entry == slot_window_.end() || entry->second.pending == 0) continue;
      if (isIssuedBy(entry->second.proposal, local_address_)) {
        const Proposal proposal = entry->second.proposal;
        forward_proposal(slot, proposal);
      } else {
        slot_window_.erase(entry);
      }
    }
    arm_activation_timer();
    if (state_machine_.getLastExecuted() < configuration_.first_slot && sergeant_) {
      sergeant_->request_sync(configuration_, shared_state_.last_executed_by_peer(),
                              ballot.leader_address);
    }
  } else {
    PAXOS_LOG(logger_, LogLevel::info,
              "Becoming active leader of configuration %1% with ballot %2%", configuration_,
              current_ballot_);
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
    if (!heartbeat_timer_->isRunning()) send_heartbeat();
  }
}

void Leader::adopted(const BallotNumber& ballot, const std::set<PValue>& accepted,
                     std::int64_t max_gc_out, std::int64_t promised_gc_out) {
  PAXOS_LOG(logger_, LogLevel::debug, "Adopted ballot %1%", ballot);
  const std::int64_t last_executed = state_machine_.getLastExecuted();
  discovered_.clear();
  // PValue order puts the higher ballot later: the first value met per
  // slot, walking backwards, is the one of the highest ballot.
  for (auto it = accepted.rbegin(); it != accepted.rend(); ++it)
    discovered_.emplace(it->slot_number, it->proposal);
  // Above promised_gc_out the promising acceptors reported all they hold;
  // below it, only a replica that executed that far may lead.
  const std::int64_t prune_upto = std::max(last_executed, promised_gc_out);
  PAXOS_LOG(logger_, LogLevel::debug,
            "adopted(): lastexec: %1% max_gc_out: %2% prune_upto: %3% first slot: %4%",
            last_executed, max_gc_out, prune_upto, slot_window_.first_slot());
  const std::int64_t floor = std::max(prune_upto, slot_window_.first_slot() - 1);
  discovered_.erase(discovered_.begin(), discovered_.upper_bound(floor));
  discovered_.erase(discovered_.upper_bound(slot_window_.last_slot()), discovered_.end());
  const std::int64_t count = static_cast<std::int64_t>(discovered_.size());
  const std::int64_t lowest = discovered_.empty() ? last_executed : discovered_.begin()->first;
  const std::int64_t highest = discovered_.empty() ? 0 : discovered_.rbegin()->first;
  bool relinquish_ownership = false;
  if (last_executed < promised_gc_out ||
      (last_executed < max_gc_out && live_node_ahead(last_executed))) {
    PAXOS_LOG(logger_, LogLevel::debug,
              "adopted leader has lastexec (%1%) smaller than max_gc_out (%2%)", last_executed,
              std::max(max_gc_out, promised_gc_out));
    relinquish_ownership = true;
  } else if (lowest > last_executed + 1 || (count > 0 && highest - lowest + 1 > count)) {
    PAXOS_LOG(logger_, LogLevel::warn,
              "adopted leader has gaps in pvalues lastexec (%1%), first pvalue slot (%2%), last "
              "pvalue slot (%3%), num pvalue slots (%4%)",
              last_executed, lowest, highest, count);
  }
  const SlotRange active = slot_window_.active_range();
  const std::int64_t last_alpha = active.last();
  if (!relinquish_ownership && last_alpha < highest) {
    if (live_node_ahead(last_executed)) {
      PAXOS_LOG(logger_, LogLevel::debug,
                "Last alpha slot %1% < max_discovered_slot %2%, we are out-of-date, reliquishing "
                "ownership!",
                last_alpha, highest);
      relinquish_ownership = true;
    } else {
      // Nobody alive could bring this replica up to date: were it to give
      // way, every live replica would, and the configuration would stall.
      // It leads instead; the values beyond the window follow as the window
      // moves (shutdown_slot).
      PAXOS_LOG(logger_, LogLevel::debug,
                "Last alpha slot %1% < max_discovered_slot %2%, but no live node is ahead of "
                "last executed %3%: leading from here",
                last_alpha, highest, last_executed);
    }
  }
  if (relinquish_ownership) {
    relinquish();
    return;
  }

  trace("new_leader");
  count_activity(StatsCollector::act_new_leader);
  new_leader_counter_->increment();
  become_active(ballot);
  PAXOS_LOG(logger_, LogLevel::debug,
            "Discovered %1% proposals from acceptors; highest discovered slot is %2%; my last "
            "executed is %3% alpha is %4% in_flight_count is %5%",
            count, highest, last_executed, active.end - active.first, slot_window_.in_use_count());
  PAXOS_LOG(logger_, LogLevel::debug, "Walking through slots %1%", active);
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
    const auto entry = slot_window_.find(i);
    if (commander) {
      commander->set_ballot(current_ballot_);
    } else if (entry != slot_window_.end() && entry->second.pending != 0) {
      // A slot the replica holds pending that nothing carries: the rest of
      // a NOOP run forwarded from a slot decided meanwhile, say. Phase 1
      // found nothing here, so the replica's value may go; left alone, the
      // replica would wait for the slot for ever and take no other
      // proposal for it.
      start_commander(make_pvalue(current_ballot_, i, entry->second.proposal));
    } else if (i < highest) {
      const ProposalId id = makeProposalId(local_address_.host_address, id_generator_.next());
      start_commander(make_pvalue(current_ballot_, i, noop_proposal(id, 1)));
    }
  }
  // A proposal this replica forwarded past the walk (a replica ahead placed
  // it there) holds its slot pending in the window: it goes out now, or
  // nobody would propose that slot and the replica would take no other
  // proposal for it. A value phase 1 found there comes first.
  for (const auto& forwarded : shepherds_) {
    const std::int64_t slot = forwarded.first;
    if (slot < active.end || commanders_.find(slot)) continue;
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
  shepherds_.clear();
}

void Leader::relinquish() {
  if (scout_) {
    scout_->stop();
    scout_.reset();
  }
  // Values of a phase 1 that did not lead are nobody's to propose.
  discovered_.clear();
  // The activation timer was cancelled for the campaign and the heartbeats
  // lapsed while the Scout ran: without them nothing would wake this
  // replica again.
  arm_activation_timer();
  if (is_active() && !heartbeat_timer_->isRunning()) start_timer(heartbeat_timer_);
}

// --- Heartbeats, liveness and poison ballot ---------------------------------------------

void Leader::send_heartbeat() {
  const std::int64_t last_executed = state_machine_.getLastExecuted();
  const bool active = is_active() && !scout_;
  if (active && (last_heartbeat_last_executed_ < last_executed ||
                 shared_state_.majority_last_executed(configuration_) < last_executed)) {
    trace("heartbeat");
    broadcast(send_strategy_, configuration_, msg_heartbeat,
              serialize_heartbeat(last_executed, current_ballot_));
    last_heartbeat_last_executed_ = last_executed;
    start_timer(heartbeat_timer_);
    return;
  }
  if (!active) return;
  trace("liveness heartbeat");
  std::list<std::string> peers;
  heartbeat_monitor_->peersDueForHeartbeat(configuration_, peers);
  if (!peers.empty()) {
    std::list<Address> to;
    for (const std::string& host : peers) to.push_back(makeAddress(host, state_machine_id_));
    broadcast(send_strategy_, to, msg_heartbeat,
              serialize_heartbeat(last_executed, current_ballot_));
    heartbeat_monitor_->recordHeartbeatsSent(peers);
  }
  start_timer(heartbeat_timer_);
}

void Leader::handle_heartbeat(std::int64_t leader_last_executed, const BallotNumber& ballot) {
  if (ballot < current_ballot_) return;
  PAXOS_LOG(logger_, LogLevel::trace,
            "Received heartbeat from %1% with ballot %2% and last executed %3%",
            hostGuid(ballot.leader_address), ballot, leader_last_executed);
  if (ballot != current_ballot_ && ballot.leader_address == local_address_) {
    // Only an adopted ballot makes this replica the leader: a heartbeat
    // would make it lead without phase 1, proposing over values it never
    // learned.
    PAXOS_LOG(logger_, LogLevel::debug,
              "Ignoring heartbeat of ballot %1% naming this replica: it leads only once adopted",
              ballot);
    return;
  }
  heartbeat_seen_ = true;
  if (ballot != current_ballot_) {
    PAXOS_LOG(logger_, LogLevel::trace, "Heartbeat indicates new leader: %1%",
              hostGuid(ballot.leader_address));
    become_active(ballot);
  } else if (previous_leader_last_executed_ >= leader_last_executed &&
             leader_last_executed < state_machine_.getLastExecuted()) {
    PAXOS_LOG(logger_, LogLevel::debug,
              "Leader is behind this node and consecutive heartbeats indicate that it is not "
              "making forward progress");
    trace("leader_behind");
    count_activity(StatsCollector::act_ldr_activation_ldr_behind);
    leader_behind_counter_->increment();
    previous_leader_last_executed_ = leader_last_executed;
    try_to_activate(ballot);
    return;
  }
  previous_leader_last_executed_ = leader_last_executed;
}

void Leader::on_missing_heartbeat() {
  kelda::ndc::Scope machine(state_machine_id_);
  kelda::ndc::Scope configuration(std::to_string(configuration_.first_slot));
  const std::string& leader = current_ballot_.leader_address.host_address;
  if (heartbeat_seen_) {
    silent_periods_ = 0;
    heartbeat_seen_ = false;
    arm_activation_timer();
    return;
  }
  // A leader heartbeats every replica at least every heartbeat interval, so
  // a live node that sent none for several activation periods does not lead
  // (it may follow this very replica): waiting on it for ever would leave
  // the configuration without a leader.
  if (heartbeat_monitor_->isAlive(leader) && ++silent_periods_ < kSilentPeriodsBeforeCampaign) {
    arm_activation_timer();
    return;
  }
  silent_periods_ = 0;
  PAXOS_LOG(logger_, LogLevel::debug, "Did not receive timely heartbeat from %1%",
            hostGuid(current_ballot_.leader_address));
  trace("missing_heartbeat");
  count_activity(StatsCollector::act_ldr_activation_missing_hb);
  heartbeat_missing_counter_->increment();
  try_to_activate(current_ballot_);
}

void Leader::preempted(const BallotNumber& ballot) {
  preempting_ballot_ = ballot;
  if (poison_ballot_timer_ && poison_ballot_timer_->isRunning()) return;
  std::int64_t duration = kPoisonBallotMicros;
  if (ballot.leader_address == local_address_ && replicaCount(configuration_) == 1)
    duration = kPoisonBallotMicros / 2;
  PAXOS_LOG(logger_, LogLevel::debug, "Starting poison ballot timer");
  trace("poison ballot");
  count_activity(StatsCollector::act_poison_ballot_start);
  poison_ballot_started_counter_->increment();
  const BallotNumber bound = ballot;
  poison_ballot_timer_ = kelda::FunctionTimer::create(
      leader_action(lifetime_, [this, bound] { on_poison_ballot_timeout(bound); }));
  poison_ballot_timer_->setDuration(microseconds(duration));
  start_timer(poison_ballot_timer_);
}

void Leader::on_poison_ballot_timeout(const BallotNumber& ballot) {
  kelda::ndc::Scope machine(state_machine_id_);
  kelda::ndc::Scope configuration(std::to_string(configuration_.first_slot));
  if (!(current_ballot_ < ballot)) return;
  PAXOS_LOG(logger_, LogLevel::debug,
            "Detected a long-lived poison ballot: %1% - preemptively increasing this leader's "
            "ballot number",
            ballot);
  trace("poison_ballot_activation");
  count_activity(StatsCollector::act_ldr_activation_poison);
  poison_ballot_expired_counter_->increment();
  try_to_activate(ballot);
}

// --- Proposals and decisions -------------------------------------------------------

namespace {

// Whether `proposal` is the value a NOOP run `run` offers at each of its
// slots: acceptors keep a NOOP run as one NOOP per slot, whatever its count.
bool same_value(const Proposal& run, const Proposal& proposal) {
  if (run.id != proposal.id || run.type != proposal.type) return false;
  return run.type == ProposalType::NOOP || run.operation == proposal.operation;
}

}  // namespace

void Leader::propose(std::int64_t slot, const Proposal& proposal) {
  const bool active = is_active();
  // A slot this leader decided is served too, also once its Commander is
  // gone: the replica may offer it again when performing it failed, and a
  // second value there could be decided over the first.
  const bool served = commanders_.find(slot) || decisions_.count(slot) != 0;
  const auto found = discovered_.find(slot);
  if (active && !served && found != discovered_.end()) {
    // Phase 1 found a value here that may have been chosen: the slot is
    // that value's, whatever the replica placed there.
    PAXOS_LOG(logger_, LogLevel::debug,
              "Proposing the value found in phase 1 for slot %1% in place of proposal %2%", slot,
              proposal.id);
    const Proposal value = found->second;
    discovered_.erase(found);
    start_commander(make_pvalue(current_ballot_, slot, value));
    propose_rest_of_run(slot, proposal);
  } else if (active && !served) {
    start_commander(make_pvalue(current_ballot_, slot, proposal));
  } else if (!active && shepherds_.count(slot) == 0) {
    forward_proposal(slot, proposal);
  } else {
    PAXOS_LOG(logger_, LogLevel::debug,
              "Ignoring proposal with id %1% for slot %2% as that slot is already being serviced",
              proposal.id, slot);
    slot_contention_counter_->increment();
    if (active) propose_rest_of_run(slot, proposal);
  }
}

void Leader::propose_rest_of_run(std::int64_t slot, const Proposal& run) {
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
  const std::int64_t last_executed = state_machine_.getLastExecuted();
  std::int64_t part = 0;  // first slot of the current orphaned part; 0 for none
  for (std::int64_t s = slot + 1; s <= slot + count; ++s) {
    bool orphaned = false;
    if (s < slot + count && s > last_executed && !commanders_.find(s)) {
      const auto entry = slot_window_.find(s);
      orphaned = entry != slot_window_.end() && entry->second.pending != 0 &&
                 same_value(run, entry->second.proposal);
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

Proposal Leader::noop_proposal(const ProposalId& id, std::int64_t count) const {
  Proposal proposal;
  proposal.id = id;
  proposal.type = ProposalType::NOOP;
  proposal.operation = std::to_string(count);
  return proposal;
}

void Leader::file_commander(const PValue& pvalue) {
  const boost::shared_ptr<Commander> commander =
      Commander::create(*this, configuration_, pvalue, send_strategy_, commander_logger_);
  commanders_.add(commander);
}

void Leader::start_commander(const PValue& pvalue) {
  const std::int64_t slot = pvalue.slot_number;
  slot_window_.add(slot, pvalue.proposal, 1);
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
      if (part != slot) slot_window_.add(part, noop, 1);
      file_commander(make_pvalue(pvalue.ballot_number, part, noop));
    }
    if (s < slot + count && discovered_.count(s) != 0) found_slots.push_back(s);
    part = s + 1;
  }
  // The run left these slots to the values phase 1 found there: they go out
  // now. Nothing else would send them while the replica holds the slot
  // pending for the run (the walk after a decision stops at held slots, and
  // a follower's proposal for a served slot is ignored), and the
  // configuration would stall at the first of them.
  for (const std::int64_t s : found_slots) {
    const auto found = discovered_.find(s);
    if (found == discovered_.end() || commanders_.find(s) ||
        s <= state_machine_.getLastExecuted() || decisions_.count(s) != 0) {
      continue;
    }
    const auto entry = slot_window_.find(s);
    if (entry != slot_window_.end() && entry->second.pending == 0) continue;
    const Proposal value = found->second;
    discovered_.erase(found);
    start_commander(make_pvalue(pvalue.ballot_number, s, value));
  }
}

bool Leader::slot_taken(std::int64_t slot, const Proposal& run) const {
  if (commanders_.find(slot) || value_pending(slot, run)) return true;
  // A slot decided already, perhaps in this very ballot with another value
  // whose Commander is gone: a NOOP sent there now could gather a second
  // quorum for the same slot.
  return slot_decided(slot);
}

bool Leader::slot_decided(std::int64_t slot) const {
  if (slot <= state_machine_.getLastExecuted() || decisions_.count(slot) != 0) return true;
  const auto entry = slot_window_.find(slot);
  return entry != slot_window_.end() && entry->second.pending == 0;
}

bool Leader::value_pending(std::int64_t slot, const Proposal& run) const {
  const auto found = discovered_.find(slot);
  if (found != discovered_.end() && !same_value(run, found->second)) return true;
  const auto shepherd = shepherds_.find(slot);
  return shepherd != shepherds_.end() && !same_value(run, shepherd->second->proposal());
}

void Leader::split_run_at(std::int64_t first, std::int64_t slot) {
  // The run's slots still its own, but `slot`: they go out again as NOOP
  // runs of the run's id under the current ballot, one per gap-free part.
  const Proposal run = commanders_.find(first)->pvalue().proposal;
  // Slots where phase 1 found another value, or a forwarded proposal waits
  // for this adoption, are left out too: the parts go out at once, before
  // those values reach their slots.
  // A slot decided already (performed, or waiting in the window) is no
  // part's: nothing needs offering there, and the window entry a part
  // files at a performed slot would stay pending for ever.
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
    // The window's entry of the run's first slot now names the shorter run.
    const auto entry = slot_window_.find(part);
    if (entry != slot_window_.end() && entry->second.pending != 0 &&
        same_value(run, entry->second.proposal)) {
      entry->second.proposal = noop;
    } else {
      slot_window_.add(part, noop, 1);
    }
    file_commander(make_pvalue(current_ballot_, part, noop));
    begin = i;
  }
}

void Leader::forward_proposal(std::int64_t slot, const Proposal& proposal) {
  slot_window_.add(slot, proposal, 1);
  const boost::shared_ptr<Shepherd> shepherd =
      Shepherd::create(slot, proposal, configuration_.first_slot, current_ballot_.leader_address,
                       send_strategy_, shepherd_logger_);
  // A slot forwarded already keeps its Shepherd; the new one goes again.
  shepherds_.emplace(slot, shepherd);
}

void Leader::decision(const PValue& pvalue) {
  PAXOS_LOG(logger_, LogLevel::debug, "msg_decision upcall from Commander for %1%", pvalue);
  const std::uint64_t due =
      loopClock().nowMicros() +
      static_cast<std::uint64_t>(retransmission_timeout_.total_microseconds());
  decisions_.emplace(pvalue.slot_number, DecisionEntry{pvalue, due});
  if (retransmission_timer_ && retransmission_timer_->isRunning()) {
    PAXOS_LOG(logger_, LogLevel::debug, "msg_decision timer already running");
    return;
  }
  if (!retransmission_timer_) {
    PAXOS_LOG(logger_, LogLevel::debug, "Creating msg_decision re-transmission timer");
    retransmission_timer_ =
        kelda::FunctionTimer::create(role_action(lifetime_, this, &Leader::retransmit_decisions));
    retransmission_timer_->setDuration(retransmission_timeout_);
  }
  PAXOS_LOG(logger_, LogLevel::debug, "Starting msg_decision re-transmission timer");
  start_timer(retransmission_timer_);
}

void Leader::retransmit_decisions() {
  if (decisions_.empty()) {
    PAXOS_LOG(logger_, LogLevel::debug, "Decision map is empty, returning");
    return;
  }
  const std::uint64_t now = loopClock().nowMicros();
  const std::int64_t majority = shared_state_.majority_last_executed(configuration_);
  for (auto it = decisions_.begin(); it != decisions_.end();) {
    const std::int64_t slot = it->first;
    if (it->second.due_micros > now) {
      PAXOS_LOG(logger_, LogLevel::debug,
                "Skipping msg_decision retransmission for slot %1%, not time yet", slot);
      ++it;
      continue;
    }
    std::list<Address> peers;
    shared_state_.need_to_know(slot, configuration_, peers);
    if (!peers.empty()) {
      PAXOS_LOG(logger_, LogLevel::debug, "Re-broadcasting msg_decision for slot %1% to %2%", slot,
                print_peers(peers));
      decision_retrans_counter_->increment();
      const boost::system::error_code result =
          broadcast(send_strategy_, peers, msg_decision,
                    serialize_slot_proposal(slot, it->second.pvalue.proposal));
      set_retransmission_timeout(next_retransmission_timeout(static_cast<bool>(result)));
      ++it;
    } else if (slot > majority) {
      PAXOS_LOG(logger_, LogLevel::debug,
                "msg_decision slot %1% not yet been executed by a majority, but no connected "
                "need-to-know nodes remain",
                slot);
      ++it;
    } else {
      PAXOS_LOG(logger_, LogLevel::debug,
                "msg_decision slot %1% already executed by all connected nodes and by a majority",
                slot);
      it = decisions_.erase(it);
    }
  }
  if (!decisions_.empty() && !retransmission_timer_->isRunning()) {
    PAXOS_LOG(logger_, LogLevel::debug, "Re-starting msg_decision re-transmission timer");
    start_timer(retransmission_timer_);
  }
}

time_duration Leader::next_retransmission_timeout(bool failed) const {
  const time_duration t = retransmission_timeout_;
  if (failed) {
    if (t <= max_retransmission_timeout_ - retransmission_backoff_step_)
      return t + retransmission_backoff_step_;
    return max_retransmission_timeout_;
  }
  if (t >= base_retransmission_timeout_ + retransmission_accelerate_step_)
    return t - retransmission_accelerate_step_;
  return base_retransmission_timeout_;
}

void Leader::shutdown_slot(std::int64_t slot) {
  PAXOS_LOG(logger_, LogLevel::debug, "Shutting down anything related to slot %1%", slot);
  // A NOOP run of this leader whose first slot was decided by somebody else
  // (another value, or a shorter run) has offered its NOOP for the slots
  // after it under the current ballot already: another value sent there now
  // could gather acceptances that count alike. Its further slots go on as a
  // NOOP run of its id; nothing else goes out there in this ballot.
  std::int64_t first = slot;
  const boost::shared_ptr<Commander> run = commanders_.find(slot);
  if (is_active() && run && run != Commander::null_commander() && !run->decided() &&
      run->pvalue().proposal.type == ProposalType::NOOP && !commanders_.run_of(slot, first) &&
      commanders_.covered().count(slot) != 0) {
    split_run_at(slot, slot);
  }
  commanders_.erase(slot);
  shepherds_.erase(slot);
  discovered_.erase(slot);
  // Only the leader proposes; a follower's values would go out under its
  // leader's ballot.
  if (!is_active()) return;
  const SlotRange active = slot_window_.active_range();
  for (std::int64_t i = active.first; i < active.end && !discovered_.empty(); ++i) {
    if (slot_window_.contains(i)) break;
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

bool Leader::live_node_ahead(std::int64_t last_executed) const {
  for (const WeightedReplica& replica : configuration_.replicas) {
    if (replica.address == local_address_) continue;
    if (shared_state_.peer_last_executed(replica.address) > last_executed &&
        heartbeat_monitor_->isAlive(replica.address.host_address)) {
      return true;
    }
  }
  return false;
}

void Leader::make_counters() {
  const std::pair<boost::intrusive_ptr<Counter>*, const char*> counters[] = {
      {&slot_contention_counter_, "paxos-slot-contention-occurrences"},
      {&new_leader_counter_, "paxos-new-leader-count"},
      {&poison_ballot_started_counter_, "paxos-poison-ballot-started-count"},
      {&poison_ballot_expired_counter_, "paxos-poison-ballot-expired-count"},
      {&leader_behind_counter_, "paxos-leader-behind-activate-count"},
      {&heartbeat_missing_counter_, "paxos-leader-hb-missing-activate-count"},
      {&decision_retrans_counter_, "paxos-msg-decision-retrans-count"},
  };
  for (const auto& entry : counters) {
    boost::intrusive_ptr<Counter> counter = Counter::find(entry.second);
    if (!counter) {
      try {
        counter = makeCounter(0, entry.second, 0);
      } catch (const std::logic_error&) {
        counter = Counter::find(entry.second);  // made meanwhile by another Leader
      }
    }
    *entry.first = counter;
  }
}

// --- Invariants ----------------------------------------------------------------------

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

InvariantBreach Leader::broken_invariant() const {
  if (InvariantBreach breach = commanders_.broken_invariant()) return breach;
  std::ostringstream detail;
  if (!is_active()) {
    if (commanders_.by_slot().empty() && discovered_.empty()) return {};
    detail << "following ballot " << current_ballot_ << " with " << commanders_.by_slot().size()
           << " Commanders and " << discovered_.size() << " values found in phase 1";
    return {"follower-commanders", detail.str()};
  }
  // Every slot's value under the current ballot, a run's at each slot it
  // names in its msg_p2a, whether or not the registry files it there.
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
  const std::int64_t executed = state_machine_.getLastExecuted();
  for (const auto& entry : slot_window_.entries()) {
    if (entry.first <= executed || entry.second.pending == 0) continue;
    if (commanders_.find(entry.first) || decisions_.count(entry.first) != 0) continue;
    detail << "slot " << entry.first << " is pending for " << entry.second.proposal.id
           << " (executed " << executed << ") under ballot " << current_ballot_;
    return {"leader-pending-unserved", detail.str()};
  }
  return {};
}

void Leader::checkInvariants() const {
  if (const InvariantBreach breach = broken_invariant()) KELDA_ABORT(breach.text());
}

// --- Small helpers ----------------------------------------------------------------------

bool Leader::activation_timer_running() const {
  return activation_timer_->isRunning();
}
bool Leader::heartbeat_timer_running() const {
  return heartbeat_timer_->isRunning();
}
bool Leader::poison_ballot_timer_running() const {
  return poison_ballot_timer_ && poison_ballot_timer_->isRunning();
}
bool Leader::retransmission_timer_running() const {
  return retransmission_timer_ && retransmission_timer_->isRunning();
}

void Leader::count_activity(int activity) {
  kelda::PerfStats::CollectionPoint::increment(
      stats_.counter(static_cast<StatsCollector::Activity>(activity)));
}

void Leader::trace(const char* label) {
  trace_buffer_->add(label, trace_buffer_->nextId(), 0, 0);
}

}  // namespace paxos
}  // namespace raru
