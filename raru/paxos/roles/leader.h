#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/counter.h"
#include "common/classlib/logger.h"
#include "common/classlib/timerqueue.h"
#include "common/classlib/tracebuffer.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/roles/decisionretransmitter.h"
#include "raru/paxos/roles/defaulttimermgmt.h"
#include "raru/paxos/roles/invariant.h"
#include "raru/paxos/roles/messagetype.h"
#include "raru/paxos/roles/proposer.h"
#include "raru/paxos/roles/replicatorstorage.h"
#include "raru/paxos/roles/scupcalls.h"
#include "raru/paxos/roles/types.h"
#include "raru/paxos/roles/utility.h"

namespace raru {
namespace paxos {

class Acceptor;
class Commander;
class CrossReplicaSharedState;
class HeartbeatMonitor;
class Scout;
class SendStrategy;
class SergeantRole;
class ReplicaSlots;
class Shepherd;
class StateMachine;
class PaxosStats;

// The proposer of one replica of one configuration of a replicated state
// machine. It follows the leader of its current ballot; when it concludes
// that no working leader exists it campaigns with a Scout (phase 1), takes
// over what the acceptors report when its ballot is adopted and, while it
// is the active leader, drives one Commander per slot (phase 2), sends
// heartbeats and retransmits decisions to the replicas that still need them.
// A follower forwards its replica's proposals to the leader with Shepherds.
//
// Three parts: the election, here (activation, heartbeat and poison-ballot
// timers, campaigns and their ballots, the explicit state below); the
// Proposer, which owns the slot assignment (Commanders, NOOP runs,
// Shepherds, the adoption walk); and the DecisionRetransmitter.
//
// Made, started, stopped and released by its Replica. Everything (calls,
// timer actions, the reports of its Scout and Commanders) runs on the
// event-loop thread of the consensus service ("RaruSvc"); no locks. Timers
// run on the calling thread's loop and read due times from its clock.
class Leader : private boost::noncopyable, public DefaultTimerMgmt, public SCUpcalls {
 public:
  // The durations of the Leader's own timers.
  static constexpr std::int64_t kHeartbeatMicros = 3000000;
  static constexpr std::int64_t kActivationMicros = 7000000;  // + own_index seconds
  static constexpr std::int64_t kPoisonBallotMicros = 7000000;
  // How long execution stands still before the leader gives free slots
  // below a placed value a NOOP: the longest wait of a proposer between two
  // tries.
  static constexpr std::int64_t kHoleFillStallMicros = kMaxRetryWaitMicros;
  // Activation periods without a heartbeat after which a replica campaigns
  // although its leader's node is heard from.
  static constexpr int kSilentPeriodsBeforeCampaign = 4;

  // Every reference and plain pointer is borrowed and must outlive the
  // Leader; `slots` are its replica's, asked and told through that
  // interface alone; `sergeant` may be empty (no sync is asked then), `send_strategy`
  // (the configuration's, which prefixes its id) must not. `acceptor` is
  // this replica's own Acceptor of the configuration: each campaign starts
  // above the promise it holds and stores its ballot there before the
  // msg_p1a leaves, so that no ballot this node used (before a restart too)
  // is used again. Reads the retransmission settings (a value of 0 or less
  // gives its default with a warning) and "/Raru/Paxos/ActivateLeaderMultiplier".
  // Throws std::runtime_error "<local address> not found in <configuration>"
  // when the local Address is not a replica of the configuration; what
  // loading the static configuration throws.
  Leader(const Configuration& configuration, const Address& local_address,
         StateMachine& state_machine, ReplicaSlots& slots, IdGenerator& id_generator,
         boost::shared_ptr<SergeantRole> sergeant, boost::shared_ptr<SendStrategy> send_strategy,
         CrossReplicaSharedState& shared_state, std::shared_ptr<kelda::TraceBuffer> trace_buffer,
         PaxosStats& stats, boost::shared_ptr<HeartbeatMonitor> heartbeat_monitor,
         Acceptor& acceptor);
  // Stops the Leader.
  virtual ~Leader();

  // What the Leader is doing. following: its current ballot names another
  // replica (or none). campaigning: a Scout of its own runs phase 1 (a
  // replica that led keeps its Commanders under its current ballot
  // meanwhile). leading: its adopted ballot is the current one and no Scout
  // runs. Heartbeats go out only while leading.
  enum class State { following, campaigning, leading };
  State state() const { return state_; }

  // Campaigns at once or after a delay given by the replica's rotation
  // position, unless the state machine has executed a slot; arms the
  // activation timer in every case.
  void start();
  // Cancels every timer and stops the Scout, Commanders and Shepherds;
  // forgets the decisions. Safe to call twice.
  void stop();

  // A msg_p1b or msg_p2b of this configuration, `reader` after the
  // configuration id. Another type is logged as unexpected and dropped.
  void handle_message(const Address& from, MessageType type,
                      net::messaging::ThriftDeserializer& reader);
  // To the running Scout; dropped unread without one.
  void handle_p1b(const Address& from, MessageType type,
                  net::messaging::ThriftDeserializer& reader);
  // To the Commander of the body's slot; dropped without one, and with a
  // warning when the slot cannot be read.
  void handle_p2b(const Address& from, MessageType type,
                  net::messaging::ThriftDeserializer& reader);
  // The two fields of a msg_heartbeat of this configuration. A newer
  // ballot of another replica is followed, and ends this replica's own
  // campaign even when that campaign's ballot is higher.
  void handle_heartbeat(std::int64_t leader_last_executed, const BallotNumber& ballot);

  // A slot the Replica has just filled: a Commander when this replica
  // leads, else a Shepherd to the leader; contention when the slot is
  // served already (a Commander, or a decision of this leader's).
  void propose(std::int64_t slot, const Proposal& proposal);
  // The slot's decision has been handled (or it is executed): its roles
  // go; an active leader then proposes the values phase 1 found for the
  // free slots that follow (NOOPs for the holes below the highest of them).
  void shutdown_slot(std::int64_t slot);
  // See Proposer::forward_proposal.
  void forward_proposal(std::int64_t slot, const Proposal& proposal);
  // Phase 2 for one slot, replacing the slot's Commander. A value that goes
  // inside another Commander's NOOP run splits that run: it is stopped and
  // its free parts before and after the slot go out again as NOOPs of the
  // run's id under the current ballot, so that no slot carries two values
  // in one ballot.
  void start_commander(const PValue& pvalue);

  // Whether the current ballot names this replica (it leads, or campaigns
  // while its Commanders go on under that ballot).
  bool is_active() const;
  // Campaigns above `ballot` (or a higher ballot known) unless this replica
  // is behind, when it only arms the activation timer; behind values an
  // acceptor pruned, with a live replica ahead, it also asks the Sergeant
  // for the state of the one furthest ahead.
  void try_to_activate(BallotNumber ballot);
  void try_to_activate_if_no_leader();
  // seen + replica count - own position, led by this replica. Throws
  // std::overflow_error when that number does not fit 64 bits.
  BallotNumber next_ballot(const BallotNumber& seen) const;
  // Follows `ballot`: as leader when it names this replica, else as a
  // follower of its leader.
  void become_active(const BallotNumber& ballot);
  void arm_activation_timer();

  // --- SCUpcalls --------------------------------------------------------------
  // A quorum promised `ballot`: this replica leads, proposing the values
  // found and NOOPs for the holes below the highest of them. It gives way
  // instead (the timers armed, the values forgotten) when it executed less
  // than promised_gc_out (the quorum may miss a value chosen above its
  // executed slot), or, while a live replica ahead of it can bring it up to
  // date, when it executed less than max_gc_out or values lie beyond its
  // window. Giving way with a live replica ahead, it asks the Sergeant for
  // the state of the one furthest ahead: nothing else would bring it up to
  // date while nobody leads.
  void adopted(const BallotNumber& ballot, const std::set<PValue>& accepted,
               std::int64_t max_gc_out, std::int64_t promised_gc_out) override;
  void preempted(const BallotNumber& ballot) override;
  void decision(const PValue& pvalue) override;
  // Notes what went out, for the "leader-two-values" and
  // "leader-phase-one-value" checks (see OfferRecord); sends nothing.
  void p2a_sent(const PValue& pvalue) override;

  // --- Timer actions ---------------------------------------------------------
  // Runs the watch of execution first (fill_holes_if_stalled). Then:
  // progress heartbeats to the whole configuration; otherwise liveness
  // heartbeats to the nodes the node-wide book finds due, and to every node
  // this replica sent none of its own for an activation timeout (a leader
  // just adopted: every node), so that a follower of an idle configuration
  // never goes two activation periods in a row without a heartbeat of its
  // ballot.
  void send_heartbeat();
  // The activation timer: campaigns unless a heartbeat of the current
  // ballot came in the period or, for fewer than
  // kSilentPeriodsBeforeCampaign periods in a row, the leader's node was
  // heard from.
  void on_missing_heartbeat();
  // Campaigns above `ballot` unless the current ballot is newer, or a
  // campaign above `ballot` runs that no higher ballot has preempted.
  void on_poison_ballot_timeout(const BallotNumber& ballot);

  std::uint32_t scouts_started() const { return scouts_started_; }
  DecisionRetransmitter& retransmitter() { return retransmitter_; }
  const DecisionRetransmitter& retransmitter() const { return retransmitter_; }

  // --- Read access for the Replica, the simulator and tests ---------------------
  const BallotNumber& current_ballot() const { return current_ballot_; }
  const BallotNumber& preempting_ballot() const { return preempting_ballot_; }
  const boost::shared_ptr<Scout>& scout() const { return scout_; }
  const std::map<std::int64_t, boost::shared_ptr<Shepherd>>& shepherds() const {
    return proposer_.shepherds();
  }
  const std::map<std::int64_t, Proposal>& discovered() const { return proposer_.discovered(); }
  std::int64_t own_index() const { return own_index_; }
  std::uint16_t activate_leader_multiplier() const { return activate_leader_multiplier_; }
  bool activation_timer_running() const;
  bool heartbeat_timer_running() const;
  bool poison_ballot_timer_running() const;
  // Delayed activations waiting, by the ballot they were made for.
  std::size_t delayed_activations() const { return activation_timers_.size(); }

  // The first broken invariant of the Leader's state, or an empty breach.
  // By name: "leader-state" (the state disagrees with the Scout and the
  // current ballot), "leader-two-values" (under one ballot this replica's
  // msg_p2a offered one slot two values, as the record of what went out
  // shows while invariant records are kept (invariant.h), or two Commanders
  // of the current ballot offer one slot different values; a NOOP run
  // counts for every slot it covers), "leader-phase-one-value" (under its
  // adopted ballot this replica's msg_p2a offered a slot another value than
  // the one that ballot's phase 1 found there, as the same record shows),
  // "leader-run-records" (see
  // CommanderRegistry::broken_invariant), "follower-commanders" (a replica
  // that does not lead holds Commanders or values found in phase 1),
  // "leader-pending-unserved" (a leading replica neither drives nor decided
  // a slot its replica holds pending above the executed one: nobody would
  // ever propose it). Event-loop thread; changes nothing.
  InvariantBreach broken_invariant() const;
  // Aborts with context when broken_invariant() finds one. For tests and
  // the simulator, after each step.
  void checkInvariants() const;

  // Setting key (the retransmission's are DecisionRetransmitter's).
  static const char* const kActivateLeaderMultiplierKey;

 private:
  void delayed_activation(const BallotNumber& ballot);
  // The heartbeat tick's watch of execution: while `active` (leading), once
  // `last_executed` stood still for kHoleFillStallMicros, the Proposer
  // closes the free slots below a placed value with NOOPs; not leading,
  // the watch starts over.
  void fill_holes_if_stalled(std::int64_t last_executed, bool active);
  // The state once no Scout runs: leading or following by the current
  // ballot.
  State settled_state() const;
  // The part of become_active for a ballot of another replica.
  void follow(const BallotNumber& ballot);
  // The part of adopted that decides whether this replica may lead with
  // what phase 1 found (`discovered`, see Proposer::values_found): true
  // when it gives way instead.
  bool must_give_way(std::int64_t last_executed, std::int64_t max_gc_out,
                     std::int64_t promised_gc_out,
                     const std::map<std::int64_t, Proposal>& discovered);
  // Finds or makes the process-wide counters of the election.
  void make_counters();
  // A relinquished adoption leaves no Scout: the timers that make this
  // replica campaign again (and heartbeat, when it still leads) are armed.
  void relinquish();
  // Whether another replica that announced a last executed slot above
  // `last_executed` was heard from within the liveness grace period: one
  // that this replica can catch up from.
  bool live_node_ahead(std::int64_t last_executed) const;
  // Of those replicas, the one that announced the highest last executed
  // slot; none when no live replica is ahead.
  std::optional<Address> live_replica_ahead(std::int64_t last_executed) const;
  // This replica, at `last_executed`, cannot lead for want of state that
  // `ahead` (live_replica_ahead) holds: asks the Sergeant (when there is
  // one) for that replica's state.
  void catch_up(const Address& ahead, std::int64_t last_executed);
  void count_activity(int activity);
  void trace(const char* label);
  boost::shared_ptr<KeldaLogger> logger_;
  const Configuration& configuration_;
  std::int64_t own_index_ = 0;
  const Address& local_address_;
  boost::shared_ptr<Scout> scout_;
  // Lives exactly as long as the Leader; the timers' actions check it.
  std::shared_ptr<const void> lifetime_ = std::make_shared<int>(0);
  std::shared_ptr<kelda::FunctionTimer> activation_timer_;
  std::shared_ptr<kelda::FunctionTimer> heartbeat_timer_;
  std::shared_ptr<kelda::FunctionTimer> poison_ballot_timer_;
  bool heartbeat_seen_ = false;
  // Activation periods in a row without a heartbeat of the current ballot.
  int silent_periods_ = 0;
  ReplicaSlots& slots_;
  BallotNumber current_ballot_;
  BallotNumber preempting_ballot_;
  boost::shared_ptr<SendStrategy> send_strategy_;
  StateMachine& state_machine_;
  boost::shared_ptr<SergeantRole> sergeant_;
  std::int64_t previous_leader_last_executed_ = 0;
  std::uint32_t scouts_started_ = 0;
  // Whether the running Scout's campaign was started by the poison-ballot
  // timer: such a campaign only meant to outbid a ballot that blocked this
  // replica, and gives way to another replica's leader heard alive.
  bool poison_campaign_ = false;
  CrossReplicaSharedState& shared_state_;
  std::shared_ptr<kelda::TraceBuffer> trace_buffer_;
  PaxosStats& stats_;
  boost::shared_ptr<HeartbeatMonitor> heartbeat_monitor_;
  std::int64_t last_heartbeat_last_executed_ = 0;
  // While leading: the last executed slot seen at a heartbeat tick, and
  // since when (loop clock, microseconds) it stands there; -1 while not
  // leading (see fill_holes_if_stalled).
  std::int64_t last_executed_at_tick_ = -1;
  std::uint64_t executed_since_micros_ = 0;
  // When this replica, while it leads, last sent each replica's node a
  // heartbeat of its own (loop clock, microseconds); emptied when it begins
  // to lead. The node-wide book lets one configuration's liveness heartbeat
  // stand for every configuration the node leads, but the node's followers
  // count the heartbeats of their own ballot: see send_heartbeat.
  std::map<std::string, std::uint64_t> own_heartbeat_sent_;
  boost::intrusive_ptr<Counter> new_leader_counter_;
  boost::intrusive_ptr<Counter> poison_ballot_started_counter_;
  boost::intrusive_ptr<Counter> poison_ballot_expired_counter_;
  boost::intrusive_ptr<Counter> leader_behind_counter_;
  boost::intrusive_ptr<Counter> heartbeat_missing_counter_;
  std::map<BallotNumber, std::shared_ptr<kelda::FunctionTimer>> activation_timers_;
  std::uint16_t activate_leader_multiplier_ = 10;
  Acceptor& acceptor_;
  std::string state_machine_id_;
  State state_ = State::following;
  DecisionRetransmitter retransmitter_;
  Proposer proposer_;
};

}  // namespace paxos
}  // namespace raru
