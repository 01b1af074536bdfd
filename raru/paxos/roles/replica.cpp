#include "raru/paxos/roles/replica.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <thrift/Thrift.h>
#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include "common/classlib/ndc.h"
#include "common/classlib/perfstats.h"
#include "common/classlib/settings.h"
#include "common/classlib/singleton.h"
#include "raru/paxos/roles/acceptor.h"
#include "raru/paxos/roles/crossreplicasharedstate.h"
#include "raru/paxos/roles/errorcode.h"
#include "raru/paxos/roles/fatalstoragefailure.h"
#include "raru/paxos/roles/leader.h"
#include "raru/paxos/roles/noopcount.h"
#include "raru/paxos/roles/paxosstats.h"
#include "raru/paxos/roles/rolelog.h"
#include "raru/paxos/roles/rolemessages.h"
#include "raru/paxos/roles/sendstrategy.h"
#include "raru/paxos/roles/statemachine.h"
#include "raru/paxos/roles/utility.h"
#include "upgrade/featurelevel.h"

namespace raru {
namespace paxos {

using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

const char* const Replica::kSlotAnnounceTimeoutKey = settings::kSlotAnnounceTimeoutInSeconds.key;
const char* const Replica::kSlotAnnounceMaxTimeoutKey =
    settings::kSlotAnnounceMaxTimeoutInSeconds.key;
const char* const Replica::kActivateLeaderMultiplierKey = settings::kActivateLeaderMultiplier.key;

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Performs the last slot of a run of decided NOOPs that no command follows.
const Proposal& oneSlotNoop() {
  static const Proposal noop = makeProposal(Guid(), 0, ProposalType::NOOP, "1");
  return noop;
}

// Whether a proposal of this node whose slot another value took goes out
// again. A NOOP never does: it only filled its slots, and whatever took them
// filled them as well. Reproposed, a run that was to end one configuration
// lands in the next one as a run of its whole count, deciding slots past
// what that configuration's leader may propose.
bool reproposable(const Proposal& proposal, const Address& local) {
  return proposal.type != ProposalType::NOOP && isIssuedBy(proposal, local);
}

std::uint32_t featureLevel() {
  SingletonWrapper<FeatureLevel const> level;
  return level->current();
}

}  // namespace

void command_completion(const ProposalCallback& callback, std::uint64_t startMicros,
                        std::uint32_t scoutsAtSubmission, const boost::shared_ptr<Leader>& leader,
                        PaxosStats& stats, const boost::system::error_code& error,
                        const std::string& result) {
  if (kelda::PerfStats::CollectionPoint* point = stats.commandLatencyHistogram())
    point->recordSince(startMicros);
  const std::uint32_t scouts = leader->scouts_started() - scoutsAtSubmission;
  kelda::PerfStats::CollectionPoint::recordSeconds(stats.scoutCountPerCommandHistogram(),
                                                   static_cast<double>(scouts));
  kelda::PerfStats::CollectionPoint* callbackPoint = stats.callbackLatencyHistogram();
  std::uint64_t before = 0;
  kelda::now(before);
  callback(error, result);
  if (callbackPoint != nullptr) callbackPoint->recordSince(before);
}

// --- Structure and lifecycle ---------------------------------------------------------

Replica::Replica(CrossReplicaSharedState& sharedState, const Configuration& configuration,
                 boost::shared_ptr<SendStrategy> sender, boost::shared_ptr<Acceptor> acceptor,
                 PaxosStats& stats, boost::shared_ptr<HeartbeatMonitor> heartbeatMonitor,
                 std::shared_ptr<kelda::TraceBuffer> traceBuffer, const Configuration& successor,
                 std::uint32_t alpha)
    : logger_(getLogger("paxos.replica")),
      shared_state_(sharedState),
      configuration_(std::make_shared<const Configuration>(configuration)),
      successor_configuration_(successor),
      slot_window_(
          configuration.first_slot,
          isNullConfiguration(successor) ? SlotWindow::kNoLastSlot : successor.first_slot - 1,
          alpha, &sharedState.state_machine),
      alpha_(alpha),
      sender_(std::move(sender)),
      acceptor_(std::move(acceptor)),
      stats_(stats),
      heartbeat_monitor_(std::move(heartbeatMonitor)),
      trace_buffer_(std::move(traceBuffer)),
      slot_announce_base_timeout_(seconds(20)),
      slot_announce_timeout_(seconds(20)),
      slot_announce_max_timeout_(seconds(300)) {
  leader_ = boost::make_shared<Leader>(
      *configuration_, shared_state_.local_address, shared_state_.state_machine, slot_window_,
      *shared_state_.id_generator, shared_state_.sergeant, sender_, shared_state_, trace_buffer_,
      stats_, heartbeat_monitor_, *acceptor_);
  finished_timer_ =
      kelda::FunctionTimer::create(role_action(lifetime_, this, &Replica::broadcast_finished));
  slot_status_timer_ =
      kelda::FunctionTimer::create(role_action(lifetime_, this, &Replica::slot_status_due));
  if (!isNullConfiguration(successor_configuration_))
    successor_ready_ = QuorumTracker(successor_configuration_);
  finished_timer_->setDuration(boost::posix_time::microseconds(kFinishedMicros));

  // An interval below one second re-arms the timer at once and floods the
  // configuration; a maximum below the base would make failures shorten it.
  slot_announce_base_timeout_ = std::max(
      read_seconds_setting(settings::kSlotAnnounceTimeoutInSeconds), time_duration(seconds(1)));
  slot_announce_timeout_ = slot_announce_base_timeout_;
  slot_announce_max_timeout_ =
      std::max(read_seconds_setting(settings::kSlotAnnounceMaxTimeoutInSeconds),
               slot_announce_base_timeout_);
  slot_status_timer_->setDuration(slot_announce_timeout_);
  activate_leader_multiplier_ =
      static_cast<std::uint16_t>(settings::kActivateLeaderMultiplier.get() % 65536u);
  state_machine_id_ = state_machine().getId();

  // The acceptors ignore msg_p2a at or below gc_out, and leaders that have
  // not executed up to it do not campaign: it must never exceed a slot this
  // node saw decided (its last executed one), however sparse the stored
  // values are, and never fall below what was pruned (the lowest stored
  // slot - 1; with nothing stored, everything up to the last executed slot
  // may have been pruned).
  const std::int64_t lowest = acceptor_->min_accepted_slot();
  const std::int64_t executed = last_executed();
  const std::int64_t gcStart = lowest > 0 ? std::min(lowest - 1, executed) : executed;
  shared_state_.raise_gc_out(std::max<std::int64_t>(gcStart, 0));
}

Replica::~Replica() {
  cancel_timer(finished_timer_);
  cancel_timer(slot_status_timer_);
  for (const auto& entry : activation_timers_) cancel_timer(entry.second);
  activation_timers_.clear();
  PAXOS_LOG(logger_, LogLevel::debug, "Stopping Replica %1% for configuration %2%",
            static_cast<const void*>(this), configuration_->first_slot);
  leader_->stop();
}

void Replica::start() {
  // A state machine stopped by conflicting decisions takes part in nothing.
  if (stopped()) return;
  kelda::ndc::Scope machine(state_machine_id_);
  kelda::ndc::Scope config(std::to_string(configuration_->first_slot));
  PAXOS_LOG(logger_, LogLevel::debug, "Starting Replica %1% for slots %2%",
            static_cast<const void*>(this), slot_window_.all_slots());
  if (isNullConfiguration(successor_configuration_)) {
    broadcast(sender_, *configuration_, msg_join, serialize_configuration(*configuration_));
  } else {
    set_successor_configuration(successor_configuration_);
  }
  start_timer(slot_status_timer_);
  check_finished();
  leader_->start();
}

StateMachine& Replica::state_machine() const {
  return shared_state_.state_machine;
}

std::int64_t Replica::last_executed() const {
  return shared_state_.state_machine.getLastExecuted();
}

bool Replica::is_finished() const {
  return last_executed() >= slot_window_.last_slot();
}

bool Replica::is_caught_up() const {
  return last_executed() >= configuration_->first_slot - 1;
}

bool Replica::stopped() const {
  return shared_state_.decision_conflict || shared_state_.perform_failed;
}

bool Replica::serves_when_stopped(MessageType type) const {
  // A peer that missed decisions before the slot of a request no replica
  // can perform learns them only from a quorum of acceptors (by phase 1 of
  // its own ballot, since no replica that stopped leads again) or by state
  // transfer from a replica ahead, which it finds by the announcements:
  // without these every replica that stopped first would leave it behind
  // for good, live and taking calls it could never answer. Voting is safe
  // after the stop, as it was before: the acceptor's promises and values do
  // not depend on what was performed. Two decided values, or a failed
  // store, leave nothing to trust: no message then.
  if (!shared_state_.unperformable || shared_state_.decision_conflict) return false;
  return type == msg_p1a || type == msg_p2a || type == msg_slot_status || type == msg_join_request;
}

void Replica::tell_unperformable(const Address& peer, std::int64_t peerExecuted) {
  // No replica that stopped leads or retransmits again. A peer that missed
  // this decision learns it here, however it lags: its own ballot may be
  // stale, it may be idle with nothing to propose, so that it never runs a
  // phase 1 that would find the value. Held decided, the request fails
  // there as soon as the peer reaches the slot before (from a quorum of
  // acceptors, or by state transfer).
  if (!shared_state_.unperformable || shared_state_.decision_conflict ||
      peer == shared_state_.local_address)
    return;
  const CrossReplicaSharedState::UnperformableRequest& stop = *shared_state_.unperformable;
  if (peerExecuted >= stop.slot || stop.slot < slot_window_.first_slot() ||
      stop.slot > slot_window_.last_slot())
    return;
  sender_->send(peer, msg_decision, serialize_slot_proposal(stop.slot, stop.request));
}

bool Replica::finished_timer_running() const {
  return finished_timer_->isRunning();
}

bool Replica::slot_status_timer_running() const {
  return slot_status_timer_->isRunning();
}

void Replica::warn_peer(const std::string& line) {
  if (!peer_limiter_.allowLine(logger_, LogLevel::warn, loopClock().nowMicros(),
                               "bad input from peers")) {
    return;
  }
  PAXOS_LOG(logger_, LogLevel::warn, "%1%", line);
}

bool Replica::accept_sender(const Address& from, MessageType type) {
  if (containsReplica(*configuration_, from)) return true;
  warn_peer(formatRoleTextOr("Ignoring %1% from %2%, which is not a replica of configuration %3%",
                             toString(type), from, configuration_->first_slot));
  return false;
}

void Replica::handle_message(const Address& from, MessageType type,
                             net::messaging::ThriftDeserializer& reader) {
  kelda::ndc::Scope config(std::to_string(configuration_->first_slot));
  if (stopped()) {
    leader_->stop();
    if (!serves_when_stopped(type)) return;
  }
  // msg_finished and msg_ready come from the neighbouring configuration:
  // finished activates a leader only for this node's own predecessor, and
  // ready counts only replicas of the successor.
  if (type != msg_finished && type != msg_ready && !accept_sender(from, type)) return;
  switch (static_cast<std::uint32_t>(type)) {
    case msg_slot_status:
      handle_slot_status(from, reader);
      break;
    case msg_join_request:
      sender_->send(from, msg_join, serialize_configuration(*configuration_));
      break;
    case msg_finished: {
      std::int64_t finished = 0;
      try {
        finished = read_finished(reader);
      } catch (const std::exception& e) {
        warn_peer(formatRoleTextOr("Error reading finished_config_id: %1%", e.what()));
        return;
      }
      handle_finished(from, finished);
      break;
    }
    case msg_ready:
      handle_ready(from);
      break;
    case msg_p1a:
      acceptor_->handle_p1a(from, reader);
      break;
    case msg_p2a:
      acceptor_->handle_p2a(from, reader);
      break;
    case msg_p1b:
    case msg_p2b:
      leader_->handle_message(from, type, reader);
      break;
    case msg_propose:
    case msg_decision: {
      SlotProposal body;
      try {
        body = type == msg_propose ? read_propose(reader) : read_decision(reader);
      } catch (const BodyReadError& e) {
        warn_peer(formatRoleTextOr("Error reading %1%: %2%", e.field(), e.what()));
        return;
      }
      if (type == msg_propose) {
        handle_propose(from, body.slot, body.proposal);
      } else {
        handle_decision(from, body.slot, body.proposal);
      }
      break;
    }
    default:
      warn_peer(formatRoleTextOr("StateMachine received unexpected message type: %1%",
                                 static_cast<int>(type)));
      break;
  }
}

Address Replica::current_leader() const {
  return leader_->current_ballot().leader_address;
}

void Replica::campaign() {
  if (leader_->is_active()) return;
  leader_->try_to_activate(leader_->current_ballot());
}

bool Replica::handle_heartbeat(const Address& from, std::int64_t leaderLastExecuted,
                               const BallotNumber& ballot) {
  if (stopped()) {
    leader_->stop();
    if (containsReplica(*configuration_, from)) tell_unperformable(from, leaderLastExecuted);
    return false;
  }
  // A heartbeat makes this replica follow the ballot's leader and may make
  // it campaign: only that leader itself may send one.
  if (!containsReplica(*configuration_, from) || ballot.leader_address != from) {
    warn_peer(formatRoleTextOr(
        "Ignoring msg_heartbeat from %1% for ballot %2%: the sender does not lead it in "
        "configuration %3%",
        from, ballot, configuration_->first_slot));
    return false;
  }
  leader_->handle_heartbeat(leaderLastExecuted, ballot);
  return true;
}

bool Replica::has_local_proposals() const {
  const Address& local = shared_state_.local_address;
  for (const auto& entry : slot_window_.entries()) {
    if (entry.second.proposal.id.client_id == local.host_address) return true;
  }
  return false;
}

// --- Client commands and proposing ----------------------------------------------------

ErrorCode Replica::submit(const std::string& request, ProposalCallback callback) {
  return submit_proposal(request, std::move(callback), ProposalType::MODIFY);
}

ErrorCode Replica::submit_destroy(ProposalCallback callback) {
  return submit_proposal(state_machine().getId(), std::move(callback),
                         ProposalType::DIE_YOU_GRAVY_SUCKING_PIG_DOG);
}

std::string serialize_reconfiguration(const std::set<WeightedReplica>& replicas,
                                      std::int64_t maxConfigurationId) {
  net::messaging::ThriftBuffer buffer;
  auto& protocol = buffer.protocol();
  protocol.writeSetBegin(apache::thrift::protocol::T_STRUCT,
                         static_cast<std::uint32_t>(replicas.size()));
  for (const WeightedReplica& replica : replicas) replica.write(&protocol);
  protocol.writeSetEnd();
  protocol.writeI64(maxConfigurationId);
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

ErrorCode Replica::submit_reconfigure(const std::set<WeightedReplica>& replicas,
                                      std::int64_t maxConfigurationId, ProposalCallback callback) {
  return submit_proposal(serialize_reconfiguration(replicas, maxConfigurationId),
                         std::move(callback), ProposalType::CONDITIONAL_RECONFIGURE);
}

ErrorCode Replica::propose(const Proposal& proposal) {
  if (stopped()) return err_state_machine_destroyed;
  return try_propose(proposal, true);
}

ErrorCode Replica::submit_proposal(const std::string& operation, ProposalCallback callback,
                                   std::int32_t type) {
  if (stopped()) return err_state_machine_destroyed;
  const Proposal proposal = makeProposal(shared_state_.local_address.host_address,
                                         shared_state_.id_generator->next(), type, operation);
  const ErrorCode result = try_propose(proposal, true);
  if (result != err_success) return result;
  const std::int32_t quorumMode = featureLevel() >= 256 ? 1 : 0;
  std::uint64_t start = 0;
  kelda::now(start);
  const std::uint32_t scouts = leader_->scouts_started();
  boost::shared_ptr<Leader> leader = leader_;
  PaxosStats* stats = &stats_;
  ProposalCallback bound = [callback = std::move(callback), start, scouts, leader, stats](
                               const boost::system::error_code& error, const std::string& value) {
    command_completion(callback, start, scouts, leader, *stats, error, value);
  };
  shared_state_.callback_manager.register_callback(std::move(bound), proposal.id, quorumMode);
  return result;
}

ErrorCode Replica::try_propose(const Proposal& proposal, bool mayEnqueue) {
  kelda::ndc::Scope config(std::to_string(configuration_->first_slot));
  const std::int64_t executed = last_executed();
  const std::int64_t inUse = static_cast<std::int64_t>(slot_window_.in_use_count());
  ProposalQueue& queue = shared_state_.proposal_queue;
  // executed + inUse < last, written so that it cannot overflow.
  if (executed < slot_window_.last_slot() - inUse) {
    if (is_caught_up() && slot_window_.has_available()) {
      PAXOS_LOG(logger_, LogLevel::debug, "[%1%] Proposing proposal %2% (queue size=%3%)",
                state_machine_id_, proposal, queue.size());
      const std::int64_t slot = slot_window_.next_available();
      slot_window_.add(slot, proposal, SlotState::placed);
      leader_->propose(slot, proposal);
      return err_success;
    }
    if (mayEnqueue && queue.push(proposal)) {
      PAXOS_LOG(logger_, LogLevel::debug, "[%1%] Enqueuing proposal %2% (queue size=%3%)",
                state_machine_id_, proposal, queue.size());
      return err_success;
    }
    PAXOS_LOG(logger_, LogLevel::debug,
              "[%1%] Rejecting proposal %2% - out of buffer space (queue size=%3%)",
              state_machine_id_, proposal, queue.size());
    return err_no_buffer_space;
  }
  PAXOS_LOG(logger_, LogLevel::debug,
            "[%1%] Rejecting proposal %2% (LE = %3%, in_flight = %4%, last = %5%); use successor "
            "configuration",
            state_machine_id_, proposal.id, executed, inUse, slot_window_.last_slot());
  PAXOS_LOG(logger_, LogLevel::debug,
            "[%1%] Rejecting proposal %2% use successor configuration (queue size=%3%)",
            state_machine_id_, proposal, queue.size());
  return err_use_new_configuration;
}

void Replica::drain_proposal_queue() {
  if (is_finished() || stopped()) return;
  ProposalQueue& queue = shared_state_.proposal_queue;
  while (queue.size() > 0) {
    const Proposal front = queue.front();
    if (try_propose(front, false) != err_success) break;
    queue.pop();
  }
}

void Replica::handle_propose(const Address& from, std::int64_t slot, const Proposal& proposal) {
  const std::int64_t executed = last_executed();
  if (slot <= executed) {
    PAXOS_LOG(logger_, LogLevel::debug,
              "Ignoring proposal %1% from %2% for slot %3%: last executed is %4%", proposal, from,
              slot, executed);
    return;
  }
  const auto entry = slot_window_.find(slot);
  if (entry != slot_window_.end() && entry->second.state == SlotState::placed) {
    PAXOS_LOG(logger_, LogLevel::debug,
              "Ignoring proposal %1% from %2% for slot %3%: already running a proposal for that "
              "slot",
              proposal, from, slot);
    return;
  }
  if (slot > slot_window_.last_slot()) {
    PAXOS_LOG(logger_, LogLevel::debug,
              "Ignoring proposal %1% from %2% for slot %3%: last slot is %4%", proposal, from, slot,
              slot_window_.last_slot());
    return;
  }
  if (!slot_window_.has_available()) {
    PAXOS_LOG(logger_, LogLevel::debug,
              "Ignoring proposal %1% from %2% for slot %3%: no slots available", proposal, from,
              slot);
    return;
  }
  if (entry != slot_window_.end()) {
    sender_->send(from, msg_decision, serialize_slot_proposal(slot, entry->second.proposal));
    return;
  }
  slot_window_.add(slot, proposal, SlotState::placed);
  leader_->propose(slot, proposal);
}

// --- Decisions and the perform loop ------------------------------------------------------

Replica::Performing Replica::handle_decision(const Address& from, std::int64_t slot,
                                             const Proposal& proposal) {
  PAXOS_LOG(logger_, LogLevel::debug, "Received decision for slot %1% (%2%)", slot, proposal);
  // The count of a NOOP comes from the wire: a huge one would loop and
  // allocate per slot, one past the last slot would end the configuration
  // with slots of its successor.
  std::int64_t count = 0;
  if (const char* refused = checked_slot_count(proposal, slot, count)) {
    warn_peer(formatRoleTextOr("Ignoring decision %1% for slot %2% from %3%: its NOOP %4%",
                               proposal, slot, from, refused));
    return Performing::goes_on;
  }
  if (proposal.type == ProposalType::NOOP && count > 0 &&
      slot + (count - 1) > slot_window_.last_slot()) {
    warn_peer(formatRoleTextOr(
        "Ignoring decision %1% for slot %2% from %3%: its NOOP runs past the last slot %4%",
        proposal, slot, from, slot_window_.last_slot()));
    return Performing::goes_on;
  }
  Proposal decided = proposal;
  if (decided.type == ProposalType::NOOP) decided.operation = "1";
  std::vector<Proposal> displaced;
  for (std::int64_t s = slot; s < slot + count; ++s) {
    if (s <= last_executed()) {
      leader_->shutdown_slot(s);
      continue;
    }
    const auto entry = slot_window_.find(s);
    if (entry == slot_window_.end()) {
      slot_window_.add(s, decided, SlotState::decided);
      continue;
    }
    if (entry->second.state == SlotState::decided && entry->second.proposal != decided) {
      stop_on_conflict(from, s, entry->second.proposal, decided);
      return Performing::stopped;
    }
    if (entry->second.proposal.id != decided.id &&
        reproposable(entry->second.proposal, shared_state_.local_address)) {
      displaced.push_back(entry->second.proposal);
    }
    // The decided value also over a proposal of its id: a forwarded NOOP
    // run keeps its count at its first slot, and a msg_propose answered with
    // that count would decide slots this decision did not cover.
    entry->second.proposal = decided;
    entry->second.state = SlotState::decided;
  }
  if (perform_decisions() == Performing::stopped) return Performing::stopped;
  for (std::int64_t s = slot; s < slot + count; ++s) leader_->shutdown_slot(s);
  for (const Proposal& own : displaced) {
    PAXOS_LOG(logger_, LogLevel::debug, "Reproposing %1%", own);
    shared_state_.repropose(own);
  }
  drain_proposal_queue();
  return Performing::goes_on;
}

void Replica::stop_on_conflict(const Address& from, std::int64_t slot, const Proposal& held,
                               const Proposal& decided) {
  // Two values decided for one slot: replicas would diverge from here on.
  // Node identity is not authenticated, so a forged decision must not take
  // the process down; this state machine stops and the others go on.
  PAXOS_LOG(logger_, LogLevel::error,
            "Stopping state machine %1%: slot %2% was decided as %3% and again as %4% by %5%",
            state_machine_id_, slot, held, decided, from);
  shared_state_.decision_conflict = true;
  leader_->stop();
}

Replica::Performing Replica::perform_decisions() {
  if (stopped()) return Performing::stopped;
  std::int64_t executed = last_executed();
  const std::int64_t next = executed + 1;
  if (next < slot_window_.first_slot() || next > slot_window_.last_slot())
    return Performing::goes_on;
  std::int64_t expected = std::max<std::int64_t>(executed + 1, 1);
  std::int64_t noopUpto = 0;
  for (;;) {
    // Found again each time: performing runs client callbacks, which may
    // change the window.
    const auto entry = slot_window_.find(expected);
    if (entry == slot_window_.end() || entry->first > slot_window_.last_slot() ||
        entry->second.state == SlotState::placed) {
      break;
    }
    const std::int64_t slot = entry->first;
    if (entry->second.proposal.type == ProposalType::NOOP) {
      noopUpto = slot;
      slot_window_.erase(entry);
    } else {
      const Proposal proposal = entry->second.proposal;
      slot_window_.erase(entry);
      if (perform(proposal, slot) == Performing::stopped) return Performing::stopped;
      noopUpto = 0;
    }
    executed = last_executed();
    expected = std::max(noopUpto + 1, executed + 1);
  }
  if (noopUpto != 0 && perform(oneSlotNoop(), noopUpto) == Performing::stopped)
    return Performing::stopped;
  check_finished();
  return Performing::goes_on;
}

Replica::Performing Replica::perform(const Proposal& proposal, std::int64_t slot) {
  // Holds its own references: performing a destroy may release the Replica.
  TimeBudget budget(kHandlerTimeBudget, TimeBudget::Reporter(logger_, "perform", trace_buffer_));
  const boost::shared_ptr<KeldaLogger> logger = logger_;
  try {
    if (std::optional<std::string> first = passed_over(proposal, slot)) {
      report_performed(proposal, slot, std::move(first));
      return Performing::goes_on;
    }
    std::string result;
    switch (proposal.type) {
      case ProposalType::MODIFY:
        result = perform_modify(proposal, slot);
        break;
      case ProposalType::RECONFIGURE:
      case ProposalType::CONDITIONAL_RECONFIGURE:
        result = perform_reconfigure(proposal, slot);
        break;
      case ProposalType::NOOP:
        perform_noop(proposal, slot);
        // Nothing to report, but a commit that fails must stop the state
        // machine all the same.
        report_performed(proposal, slot, std::nullopt);
        return Performing::goes_on;
      case ProposalType::DIE_YOU_GRAVY_SUCKING_PIG_DOG:
        perform_destroy(proposal, slot);
        return Performing::stopped;
      default:
        PAXOS_LOG(logger, LogLevel::warn, "Unexpected proposal type: %1%",
                  static_cast<int>(proposal.type));
        return Performing::stopped;
    }
    report_performed(proposal, slot, std::move(result));
  } catch (const UnperformableCommand& e) {
    PAXOS_LOG(logger, LogLevel::error, "Unable to perform proposal %1%: %2%", proposal, e.what());
    // Marked by the state machine as its store's failure after all (a
    // refusal whose undo failed): the node's own.
    if (boost::get_error_info<errinfo_fatal_storage_failure>(e) != nullptr)
      return stop_on_own_failure(slot);
    return stop_unperformable(proposal, slot);
  } catch (...) {
    PAXOS_LOG(logger, LogLevel::error, "Unable to perform proposal %1%: %2%", proposal,
              currentFailureText());
    return stop_on_own_failure(slot);
  }
  return Performing::goes_on;
}

Replica::Performing Replica::stop_on_own_failure(std::int64_t slot) {
  // Nothing the command holds decided the failure: this node's disk, files
  // or memory, or a fault of its code, in the perform or in anything it
  // ran (the lookup before it, the pruning after it, the early commit of
  // the loop turn that a pruning settles). Its peers perform the slot;
  // taken for the command's failure, it would stop the vault here for good
  // and tell its callers an outcome that is not the command's. The
  // process's handler hears it (quorumd exits and restarts from what is
  // stored); this replica, whose store can no longer be trusted, stops and
  // answers nobody.
  reportOwnFailure("state machine " + state_machine_id_, slot);
  shared_state_.perform_failed = true;
  shared_state_.unperformable.reset();
  leader_->stop();
  return Performing::stopped;
}

Replica::Performing Replica::stop_unperformable(const Proposal& proposal, std::int64_t slot) {
  // The slot left the window: a repeated decision of it would be tried
  // again, and fail again, for as long as peers retransmit. The request
  // fails the same way everywhere; this state machine stops here as its
  // peers do, and the others of the node go on.
  shared_state_.perform_failed = true;
  if (!shared_state_.unperformable) {
    shared_state_.unperformable = CrossReplicaSharedState::UnperformableRequest{slot, proposal};
  }
  leader_->stop();
  // A command's perform records the NOOPs decided right before it, which
  // it failed to: they are recorded alone, so that every replica stands
  // at the slot before the one that stopped it, whichever of those
  // decisions it learned together. A failure of that record is the node's
  // own, and stops the state machine as such.
  if (proposal.type != ProposalType::NOOP && last_executed() < slot - 1)
    perform(oneSlotNoop(), slot - 1);
  if (!shared_state_.unperformable) return Performing::stopped;
  // Nothing this node holds of its own and did not perform can be
  // performed any more (every slot before this one is performed, and no
  // replica performs past it): its callers hear so now rather than wait
  // for ever, as later ones hear at once. A command performed earlier in
  // this turn stands once the turn commits: its report answers it. Last:
  // a callback may release this Replica.
  ProposalQueue& queue = shared_state_.proposal_queue;
  while (queue.size() > 0) queue.pop();
  shared_state_.callback_manager.clear_registered(makeErrorCode(err_state_machine_destroyed));
  return Performing::stopped;
}

void Replica::report_performed(const Proposal& proposal, std::int64_t slot,
                               std::optional<std::string> result) {
  // Told once the perform is durable: the state machine may hold it in a
  // commit of the whole loop turn. Neither action may find this Replica
  // alive (a later perform may release it), nor the shared state.
  const std::weak_ptr<const void> shared = shared_state_.lifetime;
  CrossReplicaSharedState* const state = &shared_state_;
  const ProposalId id = proposal.id;
  boost::shared_ptr<SendStrategy> sender;
  if (result && !isIssuedBy(proposal, shared_state_.local_address)) sender = sender_;
  // A stop later in the turn answers only the calls that were not performed.
  if (result) shared_state_.callback_manager.performing(id);
  auto done = [shared, state, id, slot, result = std::move(result), configuration = configuration_,
               sender, machine = state_machine_id_] {
    if (result && !shared.expired())
      state->callback_manager.performed_locally(id, slot, *result, *configuration);
    if (sender) {
      sender->send(makeAddress(id.client_id, machine), msg_performed,
                   serialize_performed(id, slot));
    }
  };
  // The commit failed: nothing of the perform is stored, and the state
  // machine stops as after a perform that failed on the node's own. A
  // commit fails for a reason of the node's own (its disk), not of the
  // command, which its peers perform: this replica alone stops, for good,
  // and the process's handler of fatal storage failures hears it (a node's
  // program exits there, to be restarted from what is stored, rather than
  // linger as a member that never votes). The caller is not told that the
  // state machine is destroyed: that is no outcome of its command.
  const std::weak_ptr<const void> alive = lifetime_;
  const boost::shared_ptr<KeldaLogger> logger = logger_;
  auto failed = [shared, state, id, slot, alive, leader = leader_, logger,
                 machine = state_machine_id_](const std::string& reason) {
    PAXOS_LOG(logger, LogLevel::error, "The commit of slot %1% (proposal %2%) failed", slot, id);
    reportFatalStorageFailure({"state machine " + machine, slot, reason});
    if (!shared.expired()) {
      state->perform_failed = true;
      state->unperformable.reset();  // nothing of a failed store votes
    }
    if (!alive.expired()) leader->stop();
  };
  state_machine().whenDurable(std::move(done), std::move(failed));
}

std::optional<std::string> Replica::passed_over(const Proposal& proposal, std::int64_t slot) {
  if (proposal.type != ProposalType::MODIFY && proposal.type != ProposalType::RECONFIGURE &&
      proposal.type != ProposalType::CONDITIONAL_RECONFIGURE)
    return std::nullopt;
  // Decided twice (a reproposal whose first placement was decided too, or
  // a peer that reuses an id): performed again, a command would act twice,
  // and its operation-log entry would collide with the first.
  // Every replica finds the same entry, whatever the command asks: a
  // lookup that fails refuses nothing of the command, and fails as the
  // node's own.
  std::optional<OperationLogEntry> first =
      state_machine().findPerformed(proposal.id, slot - kRepeatedCommandHorizon);
  if (!first) return std::nullopt;
  PAXOS_LOG(logger_, LogLevel::info,
            "Passing over slot %1%: proposal %2% was performed at slot %3% already", slot, proposal,
            first->slot);
  state_machine().executeNoOps(slot);
  check_finished();
  return std::move(first->result);
}

std::string Replica::perform_modify(const Proposal& proposal, std::int64_t slot) {
  PAXOS_LOG(logger_, LogLevel::debug, "Performing %1% in slot %2%", proposal, slot);
  std::string result = state_machine().execute(proposal.id, slot, proposal.operation);
  collect_garbage(slot);
  check_finished();
  return result;
}

std::string Replica::perform_noop(const Proposal& proposal, std::int64_t slot) {
  PAXOS_LOG(logger_, LogLevel::debug, "Performing %1% in slots %2%", proposal,
            SlotRange{last_executed() + 1, slot + 1});
  state_machine().executeNoOps(slot);
  check_finished();
  return std::string();
}

std::string Replica::perform_destroy(const Proposal&, std::int64_t) {
  StateMachine& machine = state_machine();
  std::string id = machine.getId();
  // May release this Replica: nothing of it is touched afterwards.
  machine.eraseAll();
  return id;
}

void Replica::catch_up() {
  if (stopped()) return;
  broadcast_slot_status();
  kelda::ndc::Scope first(std::to_string(slot_window_.first_slot()));
  const Address& local = shared_state_.local_address;
  std::vector<OperationLogEntry> entries;
  state_machine().getOperationResult(local.host_address, slot_window_.first_slot(),
                                     slot_window_.last_slot(), entries);
  PAXOS_LOG(logger_, LogLevel::debug, "Catching up %1% slots from the operation result table",
            entries.size());
  std::vector<Proposal> repropose;
  for (const OperationLogEntry& logged : entries) {
    PAXOS_LOG(logger_, LogLevel::trace, "OperationResult for slot %1%, proposal id %2%",
              logged.slot, logged.id);
    const auto entry = slot_window_.find(logged.slot);
    if (entry != slot_window_.end() && reproposable(entry->second.proposal, local) &&
        entry->second.proposal.id != logged.id) {
      PAXOS_LOG(logger_, LogLevel::debug,
                "Will repropose %1% originally proposed for slot %2% because a proposal with id "
                "%3% has been decided for that slot",
                entry->second.proposal, logged.slot, logged.id);
      repropose.push_back(entry->second.proposal);
    }
    slot_window_.erase(logged.slot);
    leader_->shutdown_slot(logged.slot);
    shared_state_.callback_manager.performed_locally(logged.id, logged.slot, logged.result,
                                                     *configuration_);
  }
  const std::int64_t executed = last_executed();
  for (auto entry = slot_window_.begin();
       entry != slot_window_.end() && entry->first <= executed;) {
    if (entry->second.state == SlotState::decided) {
      ++entry;
      continue;
    }
    const std::int64_t slot = entry->first;
    if (reproposable(entry->second.proposal, local)) {
      PAXOS_LOG(logger_, LogLevel::debug,
                "Will repropose %1% originally proposed for slot %2% because another value has "
                "been decided for that slot",
                entry->second.proposal, slot);
      repropose.push_back(entry->second.proposal);
    }
    entry = slot_window_.erase(entry);
    leader_->shutdown_slot(slot);
  }
  while (slot_window_.begin() != slot_window_.end() && slot_window_.begin()->first <= executed) {
    const std::int64_t slot = slot_window_.begin()->first;
    PAXOS_LOG(logger_, LogLevel::debug,
              "Clearing pending decision for slot %1% as it was performed elsewhere and then "
              "transfered as part of a sync",
              slot);
    slot_window_.erase(slot);
    leader_->shutdown_slot(slot);
  }
  for (const Proposal& proposal : repropose) shared_state_.repropose(proposal);
  drain_proposal_queue();
  perform_decisions();
}

// --- Configuration hand-over ----------------------------------------------------------

std::string Replica::perform_reconfigure(const Proposal& proposal, std::int64_t slot) {
  net::messaging::ThriftDeserializer reader;
  reader.reset(reinterpret_cast<const std::uint8_t*>(proposal.operation.data()),
               proposal.operation.size());
  std::set<WeightedReplica> replicas;
  // Only bytes that do not decode refuse the command (the reader's Thrift
  // errors); anything else that fails here, running out of memory first
  // of all, is this node's own and passes as it is.
  try {
    apache::thrift::protocol::TType elementType;
    std::uint32_t count = 0;
    reader.protocol().readSetBegin(elementType, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      WeightedReplica replica;
      reader.read(replica);
      replicas.insert(std::move(replica));
    }
    reader.protocol().readSetEnd();
  } catch (const apache::thrift::TException& e) {
    BOOST_THROW_EXCEPTION(
        RefusedReconfiguration(formatRoleTextOr("Error reading wrs: %1%", e.what())));
  }
  std::int64_t maxConfigurationId = kInt64Max;
  if (reader.remaining() > 0) {
    try {
      maxConfigurationId = reader.readI64();
    } catch (const apache::thrift::TException& e) {
      BOOST_THROW_EXCEPTION(
          RefusedReconfiguration(formatRoleTextOr("Error reading maxCfgId: %1%", e.what())));
    }
  }
  // The new configuration starts alpha + 1 slots on, and its replica's
  // window must hold that slot: past the last slot a window takes, no
  // replica could serve it.
  if (slot > SlotWindow::kNoLastSlot - 1 - static_cast<std::int64_t>(alpha_)) {
    BOOST_THROW_EXCEPTION(
        RefusedReconfiguration("the new configuration would start past the last slot"));
  }
  const Configuration next =
      makeConfiguration(slot + static_cast<std::int64_t>(alpha_) + 1, replicas);
  PAXOS_LOG(logger_, LogLevel::debug, "Performing %1% in slot %2%", proposal, slot);
  std::string result;
  state_machine().executeConditionalConfigurationChange(proposal.id, slot, maxConfigurationId, next,
                                                        result);
  check_finished();
  return result;
}

void Replica::set_successor_configuration(const Configuration& successor) {
  kelda::ndc::Scope config(std::to_string(configuration_->first_slot));
  if (successor.first_slot - 1 >= slot_window_.last_slot()) return;
  successor_configuration_ = successor;
  successor_ready_ = QuorumTracker(successor_configuration_);
  slot_window_.set_last_slot(successor.first_slot - 1);
  PAXOS_LOG(logger_, LogLevel::debug, "Last slot set to %1%", slot_window_.last_slot());
  if (!check_finished() && leader_->is_active() &&
      last_executed() + static_cast<std::int64_t>(alpha_) + 1 >= successor.first_slot) {
    propose_noops_to_end();
  }
}

void Replica::propose_noops_to_end() {
  std::vector<SlotRange> ranges;
  slot_window_.free_ranges(slot_window_.active_range(), ranges);
  PAXOS_LOG(logger_, LogLevel::debug, "Proposing NOOPs in %1% to end configuration %2%", ranges,
            configuration_->first_slot);
  const std::string& client = shared_state_.local_address.host_address;
  if (featureLevel() > 258) {
    for (const SlotRange& range : ranges) {
      Proposal noop =
          makeProposal(client, shared_state_.id_generator->next(), ProposalType::NOOP, "1");
      for (std::int64_t i = range.first; i < range.end; ++i)
        slot_window_.add(i, noop, SlotState::placed);
      noop.operation = std::to_string(range.end - range.first);
      leader_->propose(range.first, noop);
    }
    return;
  }
  for (const SlotRange& range : ranges) {
    for (std::int64_t i = range.first; i < range.end; ++i) {
      const Proposal noop =
          makeProposal(client, shared_state_.id_generator->next(), ProposalType::NOOP, "1");
      slot_window_.add(i, noop, SlotState::placed);
      leader_->propose(i, noop);
    }
  }
}

void Replica::close_if_due() {
  if (isNullConfiguration(successor_configuration_) || stopped() || check_finished() ||
      !leader_->is_active() ||
      last_executed() + static_cast<std::int64_t>(alpha_) + 1 < successor_configuration_.first_slot)
    return;
  std::vector<SlotRange> ranges;
  slot_window_.free_ranges(slot_window_.active_range(), ranges);
  if (!ranges.empty()) propose_noops_to_end();
}

bool Replica::check_finished() {
  const bool finished = is_finished();
  if (!finished || finished_announced_) return finished;
  PAXOS_LOG(logger_, LogLevel::debug, "Replica for for for slots %1% has finished",
            SlotRange{configuration_->first_slot, slot_window_.last_slot() + 1});
  broadcast_finished();
  finished_announced_ = true;
  return true;
}

void Replica::broadcast_finished() {
  kelda::ndc::Scope machine(state_machine_id_);
  PAXOS_LOG(logger_, LogLevel::debug, "Broadcasting msg_finished to %1%", successor_configuration_);
  broadcast(sender_, successor_configuration_, msg_finished,
            serialize_finished(successor_configuration_.first_slot, configuration_->first_slot));
  if (!finished_timer_->isRunning()) start_timer(finished_timer_);
}

void Replica::handle_finished(const Address& from, std::int64_t finishedConfigId) {
  if (!is_caught_up()) return;
  sender_->send(from, msg_ready, makeI64Buffer(finishedConfigId));
  if (from != shared_state_.local_address) return;
  const std::int64_t id = configuration_->first_slot;
  const std::uint16_t delay = static_cast<std::uint16_t>(
      rotationIndex(shared_state_.local_address, *configuration_) * activate_leader_multiplier_);
  if (delay == 0) {
    PAXOS_LOG(logger_, LogLevel::debug,
              "[%1%] Calling handle_finished (try_to_activate_if_no_leader) with no delay for "
              "configuration id %2%",
              finishedConfigId, id);
    previous_replica_finished(from, id);
    return;
  }
  PAXOS_LOG(logger_, LogLevel::debug,
            "[%1%] delaying processing of try_to_activate_if_no_leader %2%ms for configuration id "
            "%3%",
            finishedConfigId, delay, id);
  if (activation_timers_.count(id) != 0) return;
  std::weak_ptr<const void> alive = lifetime_;
  const Address sender = from;
  auto timer = kelda::FunctionTimer::create([this, alive, sender, id] {
    if (alive.lock()) previous_replica_finished(sender, id);
  });
  timer->setDuration(milliseconds(delay));
  PAXOS_LOG(logger_, LogLevel::debug, "[%1%] adding try_to_activate timer to map",
            finishedConfigId);
  activation_timers_[id] = timer;
  start_timer(timer);
}

void Replica::previous_replica_finished(const Address& from, std::int64_t configurationId) {
  if (!is_caught_up() || from != shared_state_.local_address) return;
  // The timer whose action may be running now stays alive to the end.
  std::shared_ptr<kelda::FunctionTimer> running;
  const Address sender = from;
  PAXOS_LOG(logger_, LogLevel::debug,
            "Previous replica is finished, %1% said so, activating if no leader", sender);
  PAXOS_LOG(logger_, LogLevel::debug, "[%1%] removing try_to_activate timer from map",
            configurationId);
  const auto found = activation_timers_.find(configurationId);
  if (found != activation_timers_.end()) {
    running = found->second;
    activation_timers_.erase(found);
  }
  leader_->try_to_activate_if_no_leader();
  if (perform_decisions() == Performing::stopped) return;
  drain_proposal_queue();
}

void Replica::handle_ready(const Address& from) {
  if (successor_ready_.has_quorum()) return;
  PAXOS_LOG(logger_, LogLevel::debug, "%1% is ready in successor configuration", from);
  successor_ready_.add_response(from);
  if (!successor_ready_.has_quorum()) return;
  PAXOS_LOG(logger_, LogLevel::debug, "Configuration %1% is defunct", configuration_->first_slot);
  cancel_timer(finished_timer_);
  sender_->send(shared_state_.local_address, msg_defunct, serialize_string(std::string()));
}

bool Replica::is_done() {
  return is_finished() && successor_ready_.has_quorum();
}

// --- Slot status and garbage collection ---------------------------------------------------

void Replica::slot_status_due() {
  // The closing NOOPs go out when the successor becomes known, and only
  // from the Leader active then; a replica that restarted with its
  // successor known, or whose Leader became active later, would otherwise
  // leave free slots before the end that nothing fills while no client
  // command comes, and the configuration would never hand over.
  close_if_due();
  broadcast_slot_status();
}

void Replica::broadcast_slot_status() {
  const std::int64_t executed = last_executed();
  const bool due =
      executed > last_announced_executed_ ||
      shared_state_.min_peer_knows_my_last_executed(*configuration_) < last_announced_executed_;
  if (due) {
    kelda::ndc::Scope machine(state_machine_id_);
    PAXOS_LOG(logger_, LogLevel::trace, "Broadcasting msg_slot_status to %1%", *configuration_);
    std::vector<Address> targets;
    announcement_targets(executed, targets);
    if (!targets.empty()) {
      const std::list<Address> to(targets.begin(), targets.end());
      const boost::system::error_code result =
          broadcast(sender_, to, msg_slot_status,
                    serialize_slot_status(executed, shared_state_.last_executed_by_peer()));
      set_slot_announce_timeout(next_slot_announce_timeout(static_cast<bool>(result)));
    }
    last_announced_executed_ = executed;
  }
  if (!slot_status_timer_->isRunning()) {
    slot_status_timer_->setDuration(slot_announce_timeout());
    start_timer(slot_status_timer_);
  }
}

void Replica::announcement_targets(std::int64_t slot, std::vector<Address>& out) const {
  for (const WeightedReplica& replica : configuration_->replicas) {
    if (shared_state_.peer_knows_my_last_executed(replica.address) < slot)
      out.push_back(replica.address);
  }
}

time_duration Replica::next_slot_announce_timeout(bool failed) const {
  const std::int32_t s = static_cast<std::int32_t>(slot_announce_timeout().total_seconds());
  if (failed) {
    const time_duration candidate = seconds(static_cast<std::int32_t>(s * 1.5));
    return std::min(candidate, slot_announce_max_timeout_);
  }
  const time_duration candidate = seconds(s - 1);
  return std::max(candidate, slot_announce_base_timeout_);
}

void Replica::handle_slot_status(const Address& from, net::messaging::ThriftDeserializer& reader) {
  SlotStatusBody body;
  try {
    body = read_slot_status(reader);
  } catch (const std::exception& e) {
    warn_peer(formatRoleTextOr("Error reading last_exec: %1%", e.what()));
    return;
  }
  if (stopped()) tell_unperformable(from, body.last_exec);
  process_slot_status(from, body.last_exec, body.known_last_executed);
}

void Replica::process_slot_status(const Address& from, std::int64_t lastExec,
                                  const std::map<Address, std::int64_t>& known) {
  const Address& local = shared_state_.local_address;
  const auto mine = known.find(local);
  if (mine == known.end()) {
    PAXOS_LOG(logger_, LogLevel::trace, "peer %1% has no last_exec status for me (%2%)", from,
              local);
  } else {
    const std::int64_t stored = shared_state_.peer_knows_my_last_executed(from);
    if (stored < mine->second) {
      PAXOS_LOG(logger_, LogLevel::trace,
                "Updating knowledge tracking of peer %1%, peer knows my last_exec as %2% local is "
                "%3%",
                from, mine->second, stored);
      shared_state_.update_peer_knows_my_last_executed(from, mine->second);
    }
  }
  if (shared_state_.peer_last_executed(from) >= lastExec) return;
  PAXOS_LOG(logger_, LogLevel::trace, "Pruning operation log entries for %1% slot %2% and earlier",
            from, lastExec);
  shared_state_.set_peer_last_executed(from, lastExec);
  shared_state_.callback_manager.performed_remotely_upto(from);
  // Entries within the horizon stay, whatever the peer reports: every
  // replica must find the same ones when a command is decided again.
  const std::int64_t prunable = std::min(lastExec, last_executed() - kRepeatedCommandHorizon);
  if (prunable > 0) state_machine().pruneOperationLog(from.host_address, prunable);
}

void Replica::collect_garbage(std::int64_t slot) {
  const std::int64_t upto = shared_state_.gc_out() + shared_state_.batch_size;
  // A negative history length would prune values of slots not yet decided.
  const std::int64_t history = std::max<std::int64_t>(shared_state_.history_preservation_length, 0);
  if (slot < upto || slot - upto < history) return;
  PAXOS_LOG(logger_, LogLevel::debug,
            "Garbage collecting upto slot %1%, batch_size = %2%, history_preservation_length = "
            "%3%, last_exec = %4%",
            upto, shared_state_.batch_size, shared_state_.history_preservation_length, slot);
  acceptor_->prune(upto);
  shared_state_.raise_gc_out(upto);
}

InvariantBreach Replica::broken_invariant() const {
  std::ostringstream detail;
  const std::int64_t last = isNullConfiguration(successor_configuration_)
                                ? SlotWindow::kNoLastSlot
                                : successor_configuration_.first_slot - 1;
  if (slot_window_.first_slot() != configuration_->first_slot || slot_window_.last_slot() != last) {
    detail << "configuration " << configuration_->first_slot << ": the window spans "
           << slot_window_.first_slot() << " to " << slot_window_.last_slot() << ", not "
           << configuration_->first_slot << " to " << last;
    return {"replica-window-bounds", detail.str()};
  }
  if (finished_announced_ && !is_finished()) {
    detail << "configuration " << configuration_->first_slot
           << ": the finish was announced before the last slot was executed";
    return {"replica-finish-early", detail.str()};
  }
  const std::int64_t executed = last_executed();
  for (const auto& entry : slot_window_.entries()) {
    if (entry.second.state == SlotState::decided && entry.first <= executed) {
      detail << "configuration " << configuration_->first_slot << ": slot " << entry.first
             << " is held decided at or below the executed slot " << executed;
      return {"replica-decided-unperformed", detail.str()};
    }
  }
  return {};
}

void Replica::checkInvariants() const {
  if (const InvariantBreach breach = broken_invariant()) KELDA_ABORT(breach.text());
}

}  // namespace paxos
}  // namespace raru
