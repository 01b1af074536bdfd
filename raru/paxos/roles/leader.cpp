#include "raru/paxos/roles/leader.h"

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
#include "common/classlib/settings.h"
#include "raru/paxos/roles/acceptor.h"
#include "raru/paxos/roles/commander.h"
#include "raru/paxos/roles/crossreplicasharedstate.h"
#include "raru/paxos/roles/heartbeatmonitor.h"
#include "raru/paxos/roles/noopcount.h"
#include "raru/paxos/roles/paxosstats.h"
#include "raru/paxos/roles/replicaslots.h"
#include "raru/paxos/roles/rolelog.h"
#include "raru/paxos/roles/rolemessages.h"
#include "raru/paxos/roles/roles.h"
#include "raru/paxos/roles/scout.h"
#include "raru/paxos/roles/sendstrategy.h"
#include "raru/paxos/roles/shepherd.h"
#include "raru/paxos/roles/statemachine.h"
#include "raru/paxos/roles/utility.h"

namespace raru {
namespace paxos {

const char* const Leader::kActivateLeaderMultiplierKey = settings::kActivateLeaderMultiplier.key;

namespace {

using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;

// An action bound to a ballot that does nothing once the Leader is gone.
template <typename Action>
std::function<void()> leader_action(const std::shared_ptr<const void>& lifetime, Action action) {
  std::weak_ptr<const void> alive = lifetime;
  return [alive, action] {
    if (alive.lock()) action();
  };
}

}  // namespace

// --- Leader: construction, start and stop -------------------------------------------

Leader::Leader(const Configuration& configuration, const Address& local_address,
               StateMachine& state_machine, ReplicaSlots& slots, IdGenerator& id_generator,
               boost::shared_ptr<SergeantRole> sergeant,
               boost::shared_ptr<SendStrategy> send_strategy, CrossReplicaSharedState& shared_state,
               std::shared_ptr<kelda::TraceBuffer> trace_buffer, PaxosStats& stats,
               boost::shared_ptr<HeartbeatMonitor> heartbeat_monitor, Acceptor& acceptor)
    : logger_(getLogger("paxos.leader")),
      configuration_(configuration),
      local_address_(local_address),
      slots_(slots),
      current_ballot_(nullBallot),
      preempting_ballot_(nullBallot),
      send_strategy_(std::move(send_strategy)),
      state_machine_(state_machine),
      sergeant_(std::move(sergeant)),
      shared_state_(shared_state),
      trace_buffer_(std::move(trace_buffer)),
      stats_(stats),
      heartbeat_monitor_(std::move(heartbeat_monitor)),
      acceptor_(acceptor),
      retransmitter_(configuration_, send_strategy_, shared_state_, logger_),
      proposer_(configuration_, local_address_, id_generator, slots_, send_strategy_, *this,
                retransmitter_, current_ballot_) {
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
  activate_leader_multiplier_ =
      static_cast<std::uint16_t>(settings::kActivateLeaderMultiplier.get() % 65536u);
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
  for (const auto& entry : activation_timers_) cancel_timer(entry.second);
  activation_timers_.clear();
  if (scout_) scout_->stop();
  proposer_.stop();
  retransmitter_.stop();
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
  const boost::shared_ptr<Commander> commander = proposer_.commanders().find(slot);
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
  if (last_executed < configuration_.first_slot - 1) {
    arm_activation_timer();
    return;
  }
  // Behind values some acceptor pruned, this replica catches up from a live
  // replica ahead. With none alive it campaigns anyway: the adoption tells
  // whether the promising acceptors still hold every value above its
  // executed slot, and without a leader nobody would ever move on.
  if (last_executed < shared_state_.max_gc_out()) {
    if (const std::optional<Address> ahead = live_replica_ahead(last_executed)) {
      arm_activation_timer();
      catch_up(*ahead, last_executed);
      return;
    }
  }
  // Above every ballot this node ever used or promised, also before a
  // restart: a ballot used again would let a stale msg_p2b of its old run
  // count for a new value.
  BallotNumber promised;
  try {
    promised = acceptor_.promised_ballot();
  } catch (const std::exception& e) {
    // As a promise that cannot be stored, below: the timer tries again. The
    // activation timer runs this too, where nothing above would catch it.
    PAXOS_LOG(logger_, LogLevel::error, "Cannot read the promise of configuration %1%: %2%",
              configuration_.first_slot, e.what());
    arm_activation_timer();
    return;
  }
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
  state_ = settled_state();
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
  state_ = State::campaigning;
  ++scouts_started_;
  poison_campaign_ = false;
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
  if (!scout_) state_ = settled_state();
  if (ballot.leader_address != local_address_) {
    follow(ballot);
    return;
  }
  PAXOS_LOG(logger_, LogLevel::info, "Becoming active leader of configuration %1% with ballot %2%",
            configuration_, current_ballot_);
  own_heartbeat_sent_.clear();
  proposer_.lead();
  if (!heartbeat_timer_->isRunning()) send_heartbeat();
}

void Leader::follow(const BallotNumber& ballot) {
  PAXOS_LOG(logger_, LogLevel::info, "New leader of configuration %1% is %2%", configuration_,
            ballot.leader_address);
  proposer_.follow();
  retransmitter_.stop_if_running();
  proposer_.forward_own_pending();
  arm_activation_timer();
  if (state_machine_.getLastExecuted() < configuration_.first_slot && sergeant_) {
    sergeant_->request_sync(configuration_, shared_state_.last_executed_by_peer(),
                            ballot.leader_address);
  }
}

Leader::State Leader::settled_state() const {
  return is_active() ? State::leading : State::following;
}

void Leader::adopted(const BallotNumber& ballot, const std::set<PValue>& accepted,
                     std::int64_t max_gc_out, std::int64_t promised_gc_out) {
  PAXOS_LOG(logger_, LogLevel::debug, "Adopted ballot %1%", ballot);
  const std::int64_t last_executed = state_machine_.getLastExecuted();
  // Above promised_gc_out the promising acceptors reported all they hold;
  // below it, only a replica that executed that far may lead.
  const std::int64_t prune_upto = std::max(last_executed, promised_gc_out);
  PAXOS_LOG(logger_, LogLevel::debug,
            "adopted(): lastexec: %1% max_gc_out: %2% prune_upto: %3% first slot: %4%",
            last_executed, max_gc_out, prune_upto, slots_.all_slots().first);
  std::map<std::int64_t, Proposal> found =
      proposer_.values_found(accepted, std::max(prune_upto, slots_.all_slots().first - 1));
  if (must_give_way(last_executed, max_gc_out, promised_gc_out, found)) {
    relinquish();
    if (const std::optional<Address> ahead = live_replica_ahead(last_executed))
      catch_up(*ahead, last_executed);
    return;
  }
  trace("new_leader");
  count_activity(PaxosStats::act_new_leader);
  new_leader_counter_->increment();
  proposer_.discover(ballot, std::move(found));
  become_active(ballot);
  const std::map<std::int64_t, Proposal>& discovered = proposer_.discovered();
  const SlotRange active = slots_.active_range();
  const std::int64_t highest = discovered.empty() ? 0 : discovered.rbegin()->first;
  PAXOS_LOG(logger_, LogLevel::debug,
            "Discovered %1% proposals from acceptors; highest discovered slot is %2%; my last "
            "executed is %3% alpha is %4% in_flight_count is %5%",
            discovered.size(), highest, last_executed, active.end - active.first,
            slots_.in_use_count());
  PAXOS_LOG(logger_, LogLevel::debug, "Walking through slots %1%", active);
  proposer_.walk_adoption(active, prune_upto, highest);
}

bool Leader::must_give_way(std::int64_t last_executed, std::int64_t max_gc_out,
                           std::int64_t promised_gc_out,
                           const std::map<std::int64_t, Proposal>& discovered) {
  const std::int64_t count = static_cast<std::int64_t>(discovered.size());
  const std::int64_t lowest = discovered.empty() ? last_executed : discovered.begin()->first;
  const std::int64_t highest = discovered.empty() ? 0 : discovered.rbegin()->first;
  if (last_executed < promised_gc_out ||
      (last_executed < max_gc_out && live_node_ahead(last_executed))) {
    PAXOS_LOG(logger_, LogLevel::debug,
              "adopted leader has lastexec (%1%) smaller than max_gc_out (%2%)", last_executed,
              std::max(max_gc_out, promised_gc_out));
    return true;
  }
  if (lowest > last_executed + 1 || (count > 0 && highest - lowest + 1 > count)) {
    PAXOS_LOG(logger_, LogLevel::warn,
              "adopted leader has gaps in pvalues lastexec (%1%), first pvalue slot (%2%), last "
              "pvalue slot (%3%), num pvalue slots (%4%)",
              last_executed, lowest, highest, count);
  }
  const std::int64_t last_alpha = slots_.active_range().last();
  if (last_alpha >= highest) return false;
  if (live_node_ahead(last_executed)) {
    PAXOS_LOG(logger_, LogLevel::debug,
              "Last alpha slot %1% < max_discovered_slot %2%, we are out-of-date, reliquishing "
              "ownership!",
              last_alpha, highest);
    return true;
  }
  // Nobody alive could bring this replica up to date: were it to give way,
  // every live replica would, and the configuration would stall. It leads
  // instead; the values beyond the window follow as the window moves
  // (shutdown_slot).
  PAXOS_LOG(logger_, LogLevel::debug,
            "Last alpha slot %1% < max_discovered_slot %2%, but no live node is ahead of "
            "last executed %3%: leading from here",
            last_alpha, highest, last_executed);
  return false;
}

void Leader::relinquish() {
  if (scout_) {
    scout_->stop();
    scout_.reset();
  }
  state_ = settled_state();
  // The values this phase 1 found were never kept: nobody proposes them. A
  // leader that campaigned again goes on leading its ballot with the values
  // that ballot's phase 1 found; forgetting those would hand their slots to
  // other values under that ballot.
  // The activation timer was cancelled for the campaign and the heartbeats
  // lapsed while the Scout ran: without them nothing would wake this
  // replica again.
  arm_activation_timer();
  if (state_ == State::leading && !heartbeat_timer_->isRunning()) start_timer(heartbeat_timer_);
}

// --- Heartbeats, liveness and poison ballot ---------------------------------------------

void Leader::fill_holes_if_stalled(std::int64_t last_executed, bool active) {
  // A value decided above free slots waits for them for good when nothing
  // else is proposed: the replicas that placed proposals there may have
  // lost them in a crash, and after a destroy, the last command, nobody
  // proposes again. A proposal in flight is sent again within
  // kHoleFillStallMicros, so once execution stood still that long, a slot
  // still free has nobody to propose it: the leader closes such holes with
  // NOOPs. Sooner, it would take slots from proposals delayed on a lossy
  // link, which then start over elsewhere.
  if (!active) {
    last_executed_at_tick_ = -1;
  } else if (last_executed != last_executed_at_tick_) {
    last_executed_at_tick_ = last_executed;
    executed_since_micros_ = loopClock().nowMicros();
  } else if (loopClock().nowMicros() - executed_since_micros_ >=
             static_cast<std::uint64_t>(kHoleFillStallMicros)) {
    proposer_.fill_holes();
  }
}

void Leader::send_heartbeat() {
  const std::int64_t last_executed = state_machine_.getLastExecuted();
  const bool active = state_ == State::leading;
  fill_holes_if_stalled(last_executed, active);
  if (active && (last_heartbeat_last_executed_ < last_executed ||
                 shared_state_.majority_last_executed(configuration_) < last_executed)) {
    trace("heartbeat");
    broadcast(send_strategy_, configuration_, msg_heartbeat,
              serialize_heartbeat(last_executed, current_ballot_));
    last_heartbeat_last_executed_ = last_executed;
    const std::uint64_t now = loopClock().nowMicros();
    for (const WeightedReplica& replica : configuration_.replicas)
      own_heartbeat_sent_[replica.address.host_address] = now;
    start_timer(heartbeat_timer_);
    return;
  }
  if (!active) return;
  trace("liveness heartbeat");
  std::list<std::string> peers;
  heartbeat_monitor_->peersDueForHeartbeat(configuration_, peers);
  // The book counts a heartbeat of any configuration of this node. A node
  // leading many idle configurations would then heartbeat each peer for one
  // of them only, always the same, and the followers of the others, hearing
  // the node but never their leader, would campaign (or, for a leader just
  // adopted, never learn that it leads). Each configuration reaches every
  // node at least once an activation timeout (one more heartbeat per node
  // every third interval at most), so no follower goes two activation
  // periods in a row without a heartbeat of its ballot.
  const std::uint64_t now = loopClock().nowMicros();
  std::list<std::string> to_hosts;
  for (const WeightedReplica& replica : configuration_.replicas) {
    const std::string& host = replica.address.host_address;
    const auto sent = own_heartbeat_sent_.find(host);
    const bool overdue = sent == own_heartbeat_sent_.end() ||
                         now - sent->second >= static_cast<std::uint64_t>(kActivationMicros);
    if (overdue || std::find(peers.begin(), peers.end(), host) != peers.end())
      to_hosts.push_back(host);
  }
  if (!to_hosts.empty()) {
    std::list<Address> to;
    for (const std::string& host : to_hosts) {
      to.push_back(makeAddress(host, state_machine_id_));
      own_heartbeat_sent_[host] = now;
    }
    broadcast(send_strategy_, to, msg_heartbeat,
              serialize_heartbeat(last_executed, current_ballot_));
    heartbeat_monitor_->recordHeartbeatsSent(to_hosts);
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
    // Another replica's ballot was adopted and its leader is alive: this
    // replica's poison-ballot campaign, even above that ballot, would only
    // preempt it. On a lossy link phase 1 may take longer than the
    // poison-ballot timeout; two replicas that each kept campaigning on
    // under the other's newer leader then outbid each other for ever, each
    // adoption preempting the leader just adopted. A ballot this replica
    // promised itself for the campaign and that now refuses the leader is
    // that leader's poison ballot: it campaigns above it once, and is
    // followed. A campaign for another reason (a leader behind, a
    // reconfiguration's handover) goes on: a leader heard alive need not be
    // one that can move the configuration on.
    if (scout_ && poison_campaign_) {
      scout_->stop();
      scout_.reset();
    }
    become_active(ballot);
  } else if (previous_leader_last_executed_ >= leader_last_executed &&
             leader_last_executed < state_machine_.getLastExecuted()) {
    PAXOS_LOG(logger_, LogLevel::debug,
              "Leader is behind this node and consecutive heartbeats indicate that it is not "
              "making forward progress");
    trace("leader_behind");
    count_activity(PaxosStats::act_ldr_activation_ldr_behind);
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
  count_activity(PaxosStats::act_ldr_activation_missing_hb);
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
  count_activity(PaxosStats::act_poison_ballot_start);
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
  if (scout_ && ballot < scout_->ballot_number()) {
    BallotNumber seen = scout_->ballot_number();
    if (!scout_->raise_to_highest_ballot_seen(seen)) {
      // A campaign above the poison ballot runs already, preempted by
      // nobody; this replica's Commanders, refused, report the old ballot at
      // each retry. A new campaign would start phase 1 over: where phase 1
      // takes longer than this timer, as on a lossy link, none would ever
      // finish.
      PAXOS_LOG(logger_, LogLevel::debug,
                "Poison ballot %1%: the campaign of ballot %2% above it goes on", ballot,
                scout_->ballot_number());
      return;
    }
  }
  PAXOS_LOG(logger_, LogLevel::debug,
            "Detected a long-lived poison ballot: %1% - preemptively increasing this leader's "
            "ballot number",
            ballot);
  trace("poison_ballot_activation");
  count_activity(PaxosStats::act_ldr_activation_poison);
  poison_ballot_expired_counter_->increment();
  const std::uint32_t started = scouts_started_;
  try_to_activate(ballot);
  if (scouts_started_ != started) poison_campaign_ = true;
}

// --- Proposals and decisions -------------------------------------------------------

void Leader::propose(std::int64_t slot, const Proposal& proposal) {
  proposer_.propose(slot, proposal);
}

void Leader::shutdown_slot(std::int64_t slot) {
  proposer_.shutdown_slot(slot);
}

void Leader::forward_proposal(std::int64_t slot, const Proposal& proposal) {
  proposer_.forward_proposal(slot, proposal);
}

void Leader::start_commander(const PValue& pvalue) {
  proposer_.start_commander(pvalue);
}

void Leader::decision(const PValue& pvalue) {
  PAXOS_LOG(logger_, LogLevel::debug, "msg_decision upcall from Commander for %1%", pvalue);
  retransmitter_.record(pvalue);
}

void Leader::p2a_sent(const PValue& pvalue) {
  proposer_.p2a_sent(pvalue);
}

bool Leader::live_node_ahead(std::int64_t last_executed) const {
  return live_replica_ahead(last_executed).has_value();
}

std::optional<Address> Leader::live_replica_ahead(std::int64_t last_executed) const {
  std::optional<Address> ahead;
  std::int64_t highest = last_executed;
  for (const WeightedReplica& replica : configuration_.replicas) {
    if (replica.address == local_address_) continue;
    const std::int64_t slot = shared_state_.peer_last_executed(replica.address);
    if (slot > highest && heartbeat_monitor_->isAlive(replica.address.host_address)) {
      highest = slot;
      ahead = replica.address;
    }
  }
  return ahead;
}

void Leader::catch_up(const Address& ahead, std::int64_t last_executed) {
  // Giving way leaves this replica as far behind as it was. While every
  // replica behind gives way at each adoption nobody leads, so no decision
  // and no heartbeat (which drives the Sergeant's own check) reaches them,
  // and their campaigns keep preempting the replica ahead. And the replica
  // ahead may never lead: one stopped at a request no replica can perform
  // announces its slot and votes, nothing more. Once this replica holds
  // that replica's state, nobody alive is ahead of it and it may lead.
  if (!sergeant_) return;
  PAXOS_LOG(logger_, LogLevel::debug,
            "Executed slot %1% lacks what %2% holds: asking for its state", last_executed, ahead);
  sergeant_->request_sync(configuration_, shared_state_.last_executed_by_peer(), ahead);
}

void Leader::make_counters() {
  const std::pair<boost::intrusive_ptr<Counter>*, const char*> counters[] = {
      {&new_leader_counter_, "paxos-new-leader-count"},
      {&poison_ballot_started_counter_, "paxos-poison-ballot-started-count"},
      {&poison_ballot_expired_counter_, "paxos-poison-ballot-expired-count"},
      {&leader_behind_counter_, "paxos-leader-behind-activate-count"},
      {&heartbeat_missing_counter_, "paxos-leader-hb-missing-activate-count"},
  };
  for (const auto& entry : counters) *entry.first = findOrMakeCounter(entry.second);
}

// --- Invariants ----------------------------------------------------------------------

InvariantBreach Leader::broken_invariant() const {
  const State expected = scout_ ? State::campaigning : settled_state();
  if (state_ != expected) {
    std::ostringstream detail;
    detail << "state " << static_cast<int>(state_) << " with " << (scout_ ? "a" : "no")
           << " Scout under ballot " << current_ballot_;
    return {"leader-state", detail.str()};
  }
  return proposer_.broken_invariant();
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

void Leader::count_activity(int activity) {
  kelda::PerfStats::CollectionPoint::increment(
      stats_.counter(static_cast<PaxosStats::Activity>(activity)));
}

void Leader::trace(const char* label) {
  trace_buffer_->add(label, trace_buffer_->nextId(), 0, 0);
}

}  // namespace paxos
}  // namespace raru
