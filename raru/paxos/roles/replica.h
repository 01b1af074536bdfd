#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/logger.h"
#include "common/classlib/logratelimiter.h"
#include "common/classlib/timerqueue.h"
#include "common/classlib/tracebuffer.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/roles/defaulttimermgmt.h"
#include "raru/paxos/roles/errorcode.h"
#include "raru/paxos/roles/invariant.h"
#include "raru/paxos/roles/messagetype.h"
#include "raru/paxos/roles/quorumtracker.h"
#include "raru/paxos/roles/roles.h"
#include "raru/paxos/roles/slotwindow.h"
#include "raru/paxos/roles/statemachine.h"
#include "raru/paxos/roles/types.h"

namespace raru {
namespace paxos {

class Acceptor;
class CrossReplicaSharedState;
class HeartbeatMonitor;
class Leader;
class SendStrategy;
class PaxosStats;

// A reconfiguration that no replica can perform: its operation bytes do
// not decode, or the configuration it makes would start past the last
// slot. Decided by the command alone, the same on every replica.
class RefusedReconfiguration : public UnperformableCommand {
 public:
  explicit RefusedReconfiguration(std::string what) : what_(std::move(what)) {}
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

// The operation of a CONDITIONAL_RECONFIGURE: the replica set (Thrift binary
// set of WeightedReplica structs) followed by the int64 maximum
// configuration id, with no enclosing struct.
std::string serialize_reconfiguration(const std::set<WeightedReplica>& replicas,
                                      std::int64_t maxConfigurationId);

// The completion wrapped around every client callback: records the
// command's latency (from `startMicros`, a kelda::now reading) and the
// scouts its Leader started meanwhile, calls `callback` (timing it while
// statistics are on), then lets go of `leader`. Throws
// std::bad_function_call for an empty callback.
void command_completion(const ProposalCallback& callback, std::uint64_t startMicros,
                        std::uint32_t scoutsAtSubmission, const boost::shared_ptr<Leader>& leader,
                        PaxosStats& stats, const boost::system::error_code& error,
                        const std::string& result);

// One replica of one configuration of a replicated state machine: the
// learner and executor of that configuration. It keeps the slot window,
// performs decided proposals in slot order, turns client commands into
// proposals, owns the configuration's Leader, hands the configuration over
// to its successor, announces its progress and prunes accepted values.
//
// Runs on the replication's event loop ("RaruSvc"): every call, timer action
// and the destructor on that thread; no locks. The host holds it by shared
// pointer; a completion callback may hold its Leader longer.
//
// Messages from outside are checked before they act: a routed message acts
// only when its sender is a replica of this configuration (msg_finished and
// msg_ready come from a neighbouring configuration and are limited by what
// they may do), a heartbeat only from the replica that leads its ballot.
// A refused message leaves a rate-limited warning and nothing else.
//
// Two values decided for one slot stop the state machine: its replicas
// perform nothing more and client calls answer err_state_machine_destroyed;
// the process and other state machines go on. A decided request that no
// replica can perform (an UnperformableCommand, see statemachine.h) stops
// it so at that slot on every replica, the calls held then answered too;
// there the replicas still vote, announce their slot and tell a replica
// below it its decision, so that a replica that missed decisions before
// the slot also reaches it and stops there. Any other failure of a perform,
// of whatever type and from wherever in it, is this node's own: it goes to
// the process's handler of fatal storage failures (quorumd exits 244
// there), the state machine stops here alone, and no caller is told that
// it is destroyed or its command unperformable.
class Replica : private boost::noncopyable, public DefaultTimerMgmt, public ReplicaRole {
 public:
  // The interval of msg_finished.
  static constexpr std::int64_t kFinishedMicros = 3000000;
  static const char* const kSlotAnnounceTimeoutKey;
  static const char* const kSlotAnnounceMaxTimeoutKey;
  static const char* const kActivateLeaderMultiplierKey;

  // `sharedState` and `stats` are borrowed and outlive the Replica; the
  // shared arguments must not be empty. `sender` prefixes this
  // configuration's id. Reads its settings, makes the Leader and raises the
  // shared gc_out (see the .cpp); sends nothing and arms no timer. Throws
  // std::runtime_error when the local Address is not a replica of
  // `configuration`, std::out_of_range for a configuration id outside the
  // slot range, and what the acceptor storage throws.
  Replica(CrossReplicaSharedState& sharedState, const Configuration& configuration,
          boost::shared_ptr<SendStrategy> sender, boost::shared_ptr<Acceptor> acceptor,
          PaxosStats& stats, boost::shared_ptr<HeartbeatMonitor> heartbeatMonitor,
          std::shared_ptr<kelda::TraceBuffer> traceBuffer, const Configuration& successor,
          std::uint32_t alpha);
  // Cancels its timers and stops the Leader.
  ~Replica() override;

  // --- ReplicaRole -------------------------------------------------------------
  // Sends msg_join (or applies the known successor), arms the slot-status
  // timer, announces msg_finished when already finished, starts the Leader.
  void start() override;
  void handle_message(const Address& from, MessageType type,
                      net::messaging::ThriftDeserializer& reader) override;
  bool handle_heartbeat(const Address& from, std::int64_t leaderLastExecuted,
                        const BallotNumber& ballot) override;
  const Configuration& configuration() const override { return *configuration_; }
  void set_successor_configuration(const Configuration& successor) override;
  bool contains_local_replica() override { return has_local_proposals(); }
  bool is_done() override;
  // After a state transfer: completes this node's commands found in the
  // operation log, clears what was performed elsewhere, re-proposes what was
  // displaced, then performs what follows.
  void catch_up() override;
  ErrorCode submit(const std::string& request, ProposalCallback callback) override;
  ErrorCode submit_reconfigure(const std::set<WeightedReplica>& replicas,
                               std::int64_t maxConfigurationId, ProposalCallback callback) override;
  ErrorCode submit_destroy(ProposalCallback callback) override;
  ErrorCode propose(const Proposal& proposal) override;

  // Some window entry holds a proposal issued by this node.
  bool has_local_proposals() const;

  // --- Virtual operations -------------------------------------------------------
  virtual void broadcast_finished();
  virtual boost::posix_time::time_duration slot_announce_timeout() const {
    return slot_announce_timeout_;
  }
  virtual void set_slot_announce_timeout(const boost::posix_time::time_duration& timeout) {
    slot_announce_timeout_ = timeout;
  }
  // The interval after an announcement that failed (x1.5 up to the maximum)
  // or succeeded (-1 s down to the base); not stored.
  virtual boost::posix_time::time_duration next_slot_announce_timeout(bool failed) const;

  // --- Proposing ------------------------------------------------------------------
  ErrorCode try_propose(const Proposal& proposal, bool mayEnqueue);
  void drain_proposal_queue();
  void handle_propose(const Address& from, std::int64_t slot, const Proposal& proposal);

  // --- Decisions and performing ---------------------------------------------------
  // Whether performing goes on after the call, or stopped: the state
  // machine stopped or was destroyed, and the Replica may be gone (touch
  // nothing then).
  enum class Performing { goes_on, stopped };
  Performing handle_decision(const Address& from, std::int64_t slot, const Proposal& proposal);
  Performing perform_decisions();
  Performing perform(const Proposal& proposal, std::int64_t slot);
  // The callback and msg_performed a perform owes (none without `result`:
  // NOOPs), once it is durable; when its commit fails, the node's own
  // failure reported to the process's handler and the stop of the state
  // machine, its caller told nothing.
  void report_performed(const Proposal& proposal, std::int64_t slot,
                        std::optional<std::string> result);

  // --- Hand-over -----------------------------------------------------------------
  bool check_finished();
  void propose_noops_to_end();
  void handle_finished(const Address& from, std::int64_t finishedConfigId);
  void previous_replica_finished(const Address& from, std::int64_t configurationId);
  void handle_ready(const Address& from);
  bool is_finished() const;
  bool is_caught_up() const;

  // --- Slot status and garbage collection -------------------------------------------
  void broadcast_slot_status();
  void announcement_targets(std::int64_t slot, std::vector<Address>& out) const;
  void process_slot_status(const Address& from, std::int64_t lastExec,
                           const std::map<Address, std::int64_t>& known);
  void collect_garbage(std::int64_t slot);

  // --- Read access for tests and the simulator ------------------------------------
  SlotWindow& slot_window() { return slot_window_; }
  const boost::shared_ptr<Leader>& leader() const { return leader_; }
  Address current_leader() const override;
  void campaign() override;
  const Configuration& successor_configuration() const { return successor_configuration_; }
  const QuorumTracker& successor_ready() const { return successor_ready_; }
  bool finished_announced() const { return finished_announced_; }
  bool finished_timer_running() const;
  bool slot_status_timer_running() const;
  std::size_t activation_timer_count() const { return activation_timers_.size(); }
  boost::posix_time::time_duration slot_announce_base_timeout() const {
    return slot_announce_base_timeout_;
  }
  boost::posix_time::time_duration slot_announce_max_timeout() const {
    return slot_announce_max_timeout_;
  }
  std::uint16_t activate_leader_multiplier() const { return activate_leader_multiplier_; }

  // The first broken invariant, or an empty breach. By name:
  // "replica-window-bounds" (the window's bounds disagree with the
  // configuration and its successor), "replica-finish-early" (the finish
  // was announced before the last slot was executed),
  // "replica-decided-unperformed" (a decided slot at or below the last
  // executed one is still held; a state transfer leaves such slots until
  // catch_up). Loop thread; changes nothing.
  InvariantBreach broken_invariant() const;
  // Aborts with context when broken_invariant() finds one. For tests and
  // the simulator, after each step.
  void checkInvariants() const;

 private:
  ErrorCode submit_proposal(const std::string& operation, ProposalCallback callback,
                            std::int32_t type);
  // A command performed within the last kRepeatedCommandHorizon slots is
  // not performed again: `slot` is stored as executed without it, and the
  // first outcome is returned for its caller. Nothing (nullopt) for any
  // other proposal. Throws what the state machine's findPerformed and
  // executeNoOps throw: never the command's failure.
  std::optional<std::string> passed_over(const Proposal& proposal, std::int64_t slot);
  // The steps of a perform. Each throws RefusedReconfiguration, or the
  // state machine's UnperformableCommand, where the command's own contents
  // refuse it; anything else they throw is this node's own.
  std::string perform_modify(const Proposal& proposal, std::int64_t slot);
  std::string perform_noop(const Proposal& proposal, std::int64_t slot);
  std::string perform_reconfigure(const Proposal& proposal, std::int64_t slot);
  std::string perform_destroy(const Proposal& proposal, std::int64_t slot);
  // The end of a perform that failed in the command's own contents: the
  // state machine stops at `slot` as on every replica, and what this node
  // can never perform now hears so.
  Performing stop_unperformable(const Proposal& proposal, std::int64_t slot);
  // The end of a perform that failed for a reason of this node's own (the
  // exception being handled): the process's handler hears it, and the state
  // machine stops here alone, answering nobody. Call only from a handler.
  Performing stop_on_own_failure(std::int64_t slot);
  void handle_slot_status(const Address& from, net::messaging::ThriftDeserializer& reader);
  // The slot-status timer's action: closes the configuration if due, then
  // announces.
  void slot_status_due();
  // Proposes NOOPs for the free slots before the end of the configuration
  // when its successor is known, this node leads, and the end lies within
  // the active range.
  void close_if_due();
  // Whether a routed message of `type` from `from` may act; warns when not.
  bool accept_sender(const Address& from, MessageType type);
  // Stops the state machine after two values were decided for `slot`.
  void stop_on_conflict(const Address& from, std::int64_t slot, const Proposal& held,
                        const Proposal& decided);
  bool stopped() const;
  // Whether a message of `type` still acts once stopped() holds.
  bool serves_when_stopped(MessageType type) const;
  // Once stopped at a request no replica can perform (within this
  // configuration): sends its decision to `peer`, a replica that reported
  // `peerExecuted` below its slot.
  void tell_unperformable(const Address& peer, std::int64_t peerExecuted);
  // A warning about a peer's message, at most 20 a minute.
  void warn_peer(const std::string& line);
  StateMachine& state_machine() const;
  std::int64_t last_executed() const;

  boost::shared_ptr<KeldaLogger> logger_;
  CrossReplicaSharedState& shared_state_;
  // Shared with the actions a perform leaves for its commit (they may
  // outlive this Replica): one reference each, not a copy of the set.
  const std::shared_ptr<const Configuration> configuration_;
  Configuration successor_configuration_;
  SlotWindow slot_window_;
  const std::uint32_t alpha_;
  boost::shared_ptr<SendStrategy> sender_;
  boost::shared_ptr<Acceptor> acceptor_;
  PaxosStats& stats_;
  boost::shared_ptr<HeartbeatMonitor> heartbeat_monitor_;
  std::shared_ptr<kelda::TraceBuffer> trace_buffer_;
  boost::shared_ptr<Leader> leader_;
  QuorumTracker successor_ready_;
  // Lives exactly as long as the Replica; the timers' actions check it.
  std::shared_ptr<const void> lifetime_ = std::make_shared<int>(0);
  std::shared_ptr<kelda::FunctionTimer> finished_timer_;
  std::shared_ptr<kelda::FunctionTimer> slot_status_timer_;
  bool finished_announced_ = false;
  std::int64_t last_announced_executed_ = 0;
  boost::posix_time::time_duration slot_announce_base_timeout_;
  boost::posix_time::time_duration slot_announce_timeout_;
  boost::posix_time::time_duration slot_announce_max_timeout_;
  std::map<std::int64_t, std::shared_ptr<kelda::FunctionTimer>> activation_timers_;
  std::uint16_t activate_leader_multiplier_ = 10;
  std::string state_machine_id_;
  net::messaging::LogRateLimiter peer_limiter_{20, 60ull * 1000 * 1000};
};

}  // namespace paxos
}  // namespace raru
