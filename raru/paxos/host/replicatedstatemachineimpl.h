#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "common/classlib/counter.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/guid.h"
#include "common/classlib/logger.h"
#include "common/classlib/logratelimiter.h"
#include "common/classlib/timerqueue.h"
#include "common/classlib/tracebuffer.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/host/messagedispatcher.h"
#include "raru/paxos/host/replicatedstatemachine.h"
#include "raru/paxos/roles/errorcode.h"
#include "raru/paxos/roles/invariant.h"
#include "raru/paxos/roles/messagetype.h"
#include "raru/paxos/roles/replicatorstorage.h"
#include "raru/paxos/roles/roles.h"
#include "raru/paxos/roles/statemachine.h"
#include "raru/paxos/roles/types.h"

namespace raru {
namespace paxos {

class HeartbeatMonitor;
class StatsCollector;

// A public call's work on the loop: runs the bound operation and stores its
// code, in the paxos category, into the caller's error code. The caller's
// kelda::Waitable carries it to the loop and back (and any exception).
struct ClientOperation {
  boost::system::error_code* result;
  std::function<ErrorCode()> operation;
  void operator()() const { *result = makeErrorCode(operation()); }
};

// One replicated state machine of this node: one application state machine
// and the consensus roles that replicate it, one replica per configuration
// that holds this node.
//
// Runs on the replication's event loop ("RaruSvc"): every operation but the
// public client calls (which carry their work there, see
// ReplicatedStateMachine), getId() and the destructor belongs to the loop's
// thread. Owned through shared pointers made by make() with a deleter that
// deletes on the loop (at once on the loop's thread or when the loop is not
// running). While it handles a message or a client call it holds a shared
// reference to itself, and to the replica or spy it calls into, so that an
// erasure inside the call frees nothing still on the stack.
class ReplicatedStateMachineImpl
    : private boost::noncopyable,
      public ReplicatedStateMachine,
      public RsmServices,
      public boost::enable_shared_from_this<ReplicatedStateMachineImpl> {
 public:
  // What the state machine needs of the Replicator that owns it.
  class Owner {
   public:
    virtual ~Owner() = default;
    // The state machine's application data is erased: drop it from the map.
    // Takes the Replicator's mutex; holds nothing else.
    virtual void forget(const std::string& id) = 0;
  };

  // The hook between the roles and the application: spawns the replica of an
  // accepted configuration change and turns an erasure into the end of this
  // state machine. Forwards everything else.
  class SMWrapper : public StateMachineWrapper {
   public:
    SMWrapper(boost::shared_ptr<StateMachine> wrapped, ReplicatedStateMachineImpl* rsm);
    bool executeConditionalConfigurationChange(const ProposalId& id, std::int64_t slot,
                                               std::int64_t maxConfigurationId,
                                               const Configuration& configuration,
                                               std::string& result) override;
    // Erases the state machine (see erase()); a destroy.
    void eraseAll() override;
    // The application's own eraseAll, past every hook.
    void eraseApplicationData() { wrapped()->eraseAll(); }

   private:
    ReplicatedStateMachineImpl* rsm_;
  };

  // The handler registered with the dispatcher for this state machine's id.
  // A failure in the handling of a message is the peer's fault (dropped
  // with a rate-limited warning) only when it is a PeerInputRefused, raised
  // where what the message holds decides it; every other exception, of
  // whatever type (a failure of this node's store first of all), is this
  // node's own and goes to the process's handler of fatal storage failures
  // (quorumd exits 244 there).
  class MsgHandler : public MessageDispatcher::Handler {
   public:
    MsgHandler(const boost::shared_ptr<ReplicatedStateMachineImpl>& rsm, StatsCollector* stats);
    void handle(const Address& sender, MessageType type,
                net::messaging::ThriftDeserializer& reader) override;

   private:
    boost::weak_ptr<ReplicatedStateMachineImpl> rsm_;
    StatsCollector* stats_;
  };

  struct Context {
    Guid node;
    boost::shared_ptr<IdGenerator> ids;
    boost::shared_ptr<Acceptor::Storage> acceptorStorage;
    boost::shared_ptr<ReplicatorStorage> replicatorStorage;
    std::int64_t highestDefunctConfiguration = 0;
    kelda::EventLoop* loop = nullptr;
    MessageDispatcher* dispatcher = nullptr;
    StatsCollector* stats = nullptr;
    boost::shared_ptr<HeartbeatMonitor> heartbeats;
    boost::shared_ptr<RoleFactory> roles;
    Owner* owner = nullptr;
  };

  // Builds the state machine over `stateMachine` (not empty) and owns it
  // with the loop deleter. Reads "/Raru/Paxos/HistoryPreservationLength".
  // Creates no replica and registers nothing: start() does. Throws what the
  // role factory throws.
  static boost::shared_ptr<ReplicatedStateMachineImpl> make(
      const boost::shared_ptr<StateMachine>& stateMachine, const Context& context);

  // Stops the spies and the clean-up timer (on the loop's thread only; a
  // stopped loop has dropped its timers). Never throws.
  ~ReplicatedStateMachineImpl() override;

  // --- ReplicatedStateMachine (any thread but the loop's) ----------------
  std::string getId() override;
  void execute(const std::string& request, ResultCallback callback,
               boost::system::error_code& ec) override;
  void read(const std::string& request, boost::posix_time::time_duration timeout,
            ResultCallback callback, boost::system::error_code& ec) override;
  void reconfigure(const std::set<WeightedReplica>& replicas, std::int64_t maxConfigurationId,
                   ResultCallback callback, boost::system::error_code& ec) override;
  void getConfiguration(ConfigurationCallback callback, boost::system::error_code& ec) override;
  // Proposes the destruction; `ec` tells whether it was proposed (0, 1, 5,
  // 8). Blocks as the client calls do.
  void destroy(ResultCallback callback, boost::system::error_code& ec);

  // --- Receive counters ---------------------------------------------------
  virtual void make_counters();
  virtual std::string recv_counter_name(std::int32_t type);
  virtual void increment_recv_counter(std::int32_t type);
  virtual std::map<std::string, boost::intrusive_ptr<Counter>>& counters();

  // --- RsmServices --------------------------------------------------------
  const Address& local_address() const override { return local_address_; }
  // After the snapshot: the configurations that ended here end again, the
  // replicas catch up, and a node still behind the end of its highest
  // defunct configuration asks again; one now past it cleans up when it is
  // left out.
  void on_sync_complete() override;
  bool isKnownSender(const Address& sender) override;
  // Answers msg_defunct with the configuration and its last slot (see
  // makeLeftOutBuffer) when the storage keeps a record that `sender` was
  // left out.
  bool tellLeftOut(const Address& sender) override;

  // --- Loop thread ---------------------------------------------------------
  // Registers the handler and builds a replica for every stored
  // configuration that holds this node and is not defunct.
  void start();
  // The work of the client calls, for the loop (tests call them there).
  ErrorCode propose_modification(const std::string& request, const ResultCallback& callback);
  ErrorCode propose_reconfiguration(const std::set<WeightedReplica>& replicas,
                                    std::int64_t maxConfigurationId,
                                    const ResultCallback& callback);
  ErrorCode report_configuration(const ConfigurationCallback& callback);
  ErrorCode start_quorum_read(const std::string& request, const ResultCallback& callback,
                              boost::posix_time::time_duration timeout);
  ErrorCode propose_destruction(const ResultCallback& callback);
  // A proposal of this node displaced from its slot.
  void repropose(const Proposal& proposal);
  // Every received message of this state machine (counted by MsgHandler, or
  // not when the Replicator's fallback hands it over).
  void handle_message(const Address& sender, MessageType type,
                      net::messaging::ThriftDeserializer& reader);
  // A msg_join whose fields the Replicator's fallback has read already.
  // Builds and starts a replica of `configuration` only while the state
  // machine holds no configuration at all (a new member, a creation), and
  // only for a sender that the configuration lists, under the id it names.
  // Otherwise it builds nothing and hands no replica over: a configuration
  // that follows one this node holds becomes its own only through
  // spawn_replica (its replica performed the reconfiguration) or
  // spawn_replicas (stored, or brought by a member's snapshot). A join of a
  // configuration that ended here is answered msg_defunct.
  void handle_join_fields(const Address& sender, std::int64_t configurationId,
                          const Configuration& configuration);
  void spawn_replica(const Configuration& configuration);
  void spawn_replicas(const std::deque<Configuration>& configurations);
  void do_cleanup_if_done(std::int64_t configurationId);
  void schedule_cleanup(std::int64_t configurationId);
  // The client calls answer 8 from now on.
  void clear_running() { running_ = false; }
  bool running() const { return running_; }

  // The first broken invariant, or an empty breach. By name:
  // "rsm-replica-map" (an empty replica, or one kept under another
  // configuration id than its own), "rsm-erased-with-replicas",
  // "rsm-spy-map" (an empty spy). Loop thread; changes nothing.
  InvariantBreach brokenInvariant() const;
  // Aborts with context when brokenInvariant() finds one. Loop thread.
  void checkInvariants() const;

  // The leader the replica of the newest configuration follows or is (a
  // nil Address without a replica or a ballot), and a campaign of that
  // replica unless it leads: for benches that want this node to lead. Loop
  // thread.
  Address current_leader() const;
  void campaign();

  // For tests.
  std::int64_t highestDefunctConfiguration() const { return highest_defunct_configuration_; }
  // The last slot of the configuration a peer told this node it was left
  // out after, once it did.
  std::optional<std::int64_t> toldLeftOutAt() const { return told_left_out_at_; }
  std::size_t replicaCount() const { return replicas_.size(); }
  std::size_t spyCount() const { return spies_.size(); }
  bool cleanupScheduled() const { return static_cast<bool>(cleanup_timer_); }

 private:
  // A destroy this node performed, one a peer told it of
  // (msg_state_machine_destroyed), the clean-up of a node left out.
  enum class EraseKind { destroyed, toldDestroyed, cleanedUp };
  using ReplicaMap = std::map<std::int64_t, boost::shared_ptr<ReplicaRole>>;

  ReplicatedStateMachineImpl(const boost::shared_ptr<StateMachine>& stateMachine,
                             const Context& context);
  // Builds the roles that need the finished object (after the shared owner
  // exists).
  void init();

  // Blocks on a Waitable for `operation` on the loop.
  void runOnLoop(std::function<ErrorCode()> operation, boost::system::error_code& ec);

  // Ends this state machine: no handler, no replica, no acceptor state,
  // callbacks completed (a clean-up with 2: the outcome of what it still
  // holds is unknown; a destroy as answerAtDestroy() says), application
  // data erased, out of the Replicator's map. A destroy marks the row
  // deleted before anything else; a clean-up erases the application data
  // first and then the acceptor state and the row in one step.
  void erase(EraseKind kind);
  // The callers a destroy (`kind`) leaves, once the erasure is done: a
  // command performed here (its report ran with the application data's
  // erasure) completes with its result, every other one with 8 after a
  // destroy performed here, with 2 (outcome unknown) after one a peer told
  // of.
  void answerAtDestroy(EraseKind kind);

  boost::shared_ptr<ReplicaRole> buildReplica(const Configuration& configuration,
                                              const Configuration& successor,
                                              const boost::shared_ptr<SendStrategy>& dispatch);
  boost::shared_ptr<SendStrategy> newDispatchSender();
  Configuration successorOf(std::int64_t configurationId) const;
  // The configuration ended on this node: marked defunct, or older than
  // every configuration the state machine holds.
  bool isPruned(std::int64_t configurationId);
  // The replica with the greatest id <= slot, else the first; end() when
  // none.
  ReplicaMap::iterator startReplicaFor(std::int64_t slot);
  void rearmCleanup(std::int64_t configurationId);
  // The state machine holds a configuration newer than `id` in
  // `configurations` (the stored ones) and none of them lists this node, or
  // a peer told it that it was left out and none lists it: it serves
  // nothing after `id` (a lagging member knows no newer configuration yet).
  bool leftOutAfter(std::int64_t id, const std::deque<Configuration>& configurations) const;

  // --- Configurations that ended ------------------------------------------
  // Prunes the stored configurations at or below the highest defunct one
  // (marked already), keeping them in retired_ first and recording the
  // members each pruned one left out; while this node lags behind the end,
  // the newest of them stays stored. `configurations` holds the stored
  // ones, and what stays of them after.
  void pruneEnded(std::deque<Configuration>& configurations);
  void retire(const Configuration& configuration);
  // Records, for each configuration pruned (at or below `upto`), its
  // members other than this node that no later one in `configurations`
  // lists, with its last slot.
  void recordLeftOut(const std::deque<Configuration>& configurations, std::int64_t upto);
  // Drops the replicas of defunct configurations that hold no proposal of
  // this node (released after the current work item).
  void dropDefunctReplicas();
  // This node has not performed through the end of its highest defunct
  // configuration: it knows no newer configuration (the reconfiguration
  // that ended it is not performed here), or has not executed up to the
  // first slot of the next one. Its peers answer that configuration's
  // messages with msg_defunct only, so only a snapshot brings it on.
  // `configurations`: the stored ones.
  bool lagsBehindDefunct(const std::deque<Configuration>& configurations);
  // Lags behind, and no peer told it that it was left out: it asks for the
  // state.
  bool mustCatchUp(const std::deque<Configuration>& configurations);
  // Asks the Sergeant for a snapshot, choosing among the members of the
  // newest retired configuration with `preferred` first, and keeps asking
  // (catch_up_timer_) while this node lags behind a defunct configuration.
  void catchUpPastDefunct(const Address& preferred);
  void onCatchUpTimer();
  // The next member of the newest retired configuration other than this
  // node, in turn; catch_up_preferred_ when there is none.
  Address nextCatchUpSource();
  // Schedules the clean-up of a node whose replicas all lie at or below the
  // highest defunct configuration, `id` or above, when a newer stored
  // configuration leaves it out.
  void cleanUpIfLeftOut(std::int64_t id, const std::deque<Configuration>& configurations);
  // The members, other than this node, of every configuration it holds (of
  // its replicas, or stored), as host addresses.
  std::vector<std::string> heldMembers();

  // Routing.
  std::int64_t route_to_replica(const Address& sender, MessageType type,
                                net::messaging::ThriftDeserializer& reader, bool sendJoinRequest);
  bool reply_if_defunct(std::int64_t configurationId, const Address& sender, MessageType type);
  void send_join_request(std::int64_t configurationId, const Address& sender, MessageType type);
  bool skip_configuration_id(net::messaging::ThriftDeserializer& reader);
  void handle_heartbeat(const Address& sender, net::messaging::ThriftDeserializer& reader);
  // Routes a msg_slot_status to its replica, then lets the Sergeant check
  // whether a peer ahead has left this node behind.
  void handle_slot_status(const Address& sender, net::messaging::ThriftDeserializer& reader);
  // Whether heartbeats and slot status of configuration `configurationId`
  // drive the Sergeant's progress checks: the newest configuration's, and
  // an older one's while this node is below the newest one's first slot.
  // REQUIRES: replicas_ is not empty.
  bool drives_progress_checks(std::int64_t configurationId);
  void handle_ready(const Address& sender, MessageType type,
                    net::messaging::ThriftDeserializer& reader);
  void handle_performed(const Address& sender, net::messaging::ThriftDeserializer& reader);
  void handle_read_response(const Address& sender, MessageType type,
                            net::messaging::ThriftDeserializer& reader);
  void handle_read(const Address& sender, net::messaging::ThriftDeserializer& reader);
  void send_read_response(const Address& sender, std::int64_t spyId, const std::string& request);
  void handle_join(const Address& sender, net::messaging::ThriftDeserializer& reader);
  // A join that a state machine holding configurations takes no replica
  // from: logged at debug from this node itself or a known sender (a
  // member whose replica performed the reconfiguration first), rate-limited
  // at warn from anyone else. When a member's `configuration` starts past
  // this node's executed slot, that member becomes member_ahead_.
  void refuseJoinOfHeldStateMachine(const Address& sender, const Configuration& configuration);
  // member_ahead_ while it is fresh (this node below the slot it named, and
  // it repeated it within two retry intervals of the state transfer);
  // `otherwise` else.
  Address catchUpSource(const Address& otherwise);
  // msg_defunct: marks a configuration above the highest defunct one
  // defunct only when this node holds it and the sender is this node or
  // one of its members; the left-out form counts as takesLeftOutAnswer
  // says.
  void handle_defunct(const Address& sender, net::messaging::ThriftDeserializer& reader);
  // The configuration of id `id` that this node has a replica of, or
  // stores (`configurations`); none when it holds no such configuration.
  std::optional<Configuration> heldConfiguration(
      std::int64_t id, const std::deque<Configuration>& configurations) const;
  // Whether a peer's msg_defunct that says this node was left out after
  // `id`, which ended at `endSlot`, counts: only as the answer to this
  // node's own outstanding state request (the Sergeant's), from a replica
  // it asked, while this node lags behind `endSlot`, `id` is not older
  // than the highest defunct configuration (a record of an older one may
  // predate a configuration that listed this node again), no newer
  // configuration this node holds lists it, and it voted in none newer
  // than `id`. Warns (rate-limited) when it does not. `configurations`:
  // the stored ones.
  bool takesLeftOutAnswer(const Address& sender, std::int64_t id, std::int64_t endSlot,
                          const std::deque<Configuration>& configurations);
  // The acceptor storage holds a promise of a configuration newer than
  // `id`: a configuration after it listed this node.
  bool votedAfter(std::int64_t id);
  void handle_state_machine_destroyed(const Address& sender,
                                      net::messaging::ThriftDeserializer& reader);
  // Drops a message from a sender outside every known configuration.
  bool refuseUnknownSender(const Address& sender, MessageType type);
  // A rate-limited warn line for bad input from the network.
  void warnPeerFault(const std::string& text);
  // The exception being handled, met while handling a message of `type`
  // from `sender` (or doing `work`), is this node's own failure, not a
  // peer's: one error line, then the process's handler of fatal storage
  // failures (reportOwnFailure, subject "state machine <id>", slot 0).
  // Call only from a handler.
  void failedOnItsOwn(MessageType type, const Address& sender) noexcept;
  void failedOnItsOwn(const char* work) noexcept;
  // "state machine <id>"; empty when memory for it runs out.
  std::string ownSubject() const noexcept;
  // The read-error line of a field: "Error reading <field>: <error>".
  void warnReadError(const char* field, const std::exception& error);

  const boost::shared_ptr<KeldaLogger> logger_;
  const Address local_address_;
  const std::string id_;
  SMWrapper state_machine_;
  boost::shared_ptr<Acceptor::Storage> acceptor_storage_;
  boost::shared_ptr<ReplicatorStorage> replicator_storage_;
  boost::shared_ptr<IdGenerator> id_generator_;
  boost::shared_ptr<RoleFactory> roles_;
  boost::shared_ptr<SharedStateRole> shared_state_;
  ReplicaMap replicas_;
  std::int64_t highest_defunct_configuration_;
  kelda::EventLoop* const loop_;
  MessageDispatcher* const dispatcher_;
  StatsCollector* const stats_collector_;
  boost::shared_ptr<HeartbeatMonitor> heartbeat_monitor_;
  std::shared_ptr<kelda::TraceBuffer> trace_buffer_;
  boost::shared_ptr<SergeantRole> sergeant_;
  std::map<std::int64_t, boost::shared_ptr<SpyRole>> spies_;
  bool running_ = true;
  const boost::posix_time::time_duration cleanup_retry_interval_;
  std::shared_ptr<kelda::FunctionTimer> cleanup_timer_;
  // The Sergeant's retry interval, and that of catch_up_timer_.
  const boost::posix_time::time_duration sync_retry_interval_;
  // The configurations pruned here as defunct since this object was made,
  // by id (at most kRetiredKept, the newest): this node knows whom to ask
  // when it lags itself. Kept in memory only: the stored ones are pruned
  // (what a member left out is told is in the replicator storage).
  static constexpr std::size_t kRetiredKept = 8;
  std::map<std::int64_t, Configuration> retired_;
  // Armed while this node lags behind its highest defunct configuration;
  // each run asks the next member of the newest retired one in turn.
  std::shared_ptr<kelda::FunctionTimer> catch_up_timer_;
  std::size_t catch_up_turn_ = 0;
  // Set when a peer told this node that it was left out (the last slot of
  // its configuration): it asks no more and cleans up. In memory: after a
  // restart it asks again and is told again.
  std::optional<std::int64_t> told_left_out_at_;
  // The sender of the latest msg_defunct that found this node lagging.
  Address catch_up_preferred_;
  // A member of a configuration this node holds that announced a later one
  // listing this node and starting past its executed slot (the slot before
  // it, and when it last did, on the loop clock): its replica performed a
  // reconfiguration this node has not, so it holds the state this node
  // lacks. Asked first, while fresh, when this node catches up past a
  // defunct configuration (catchUpSource). In memory only.
  Address member_ahead_;
  std::int64_t member_ahead_through_ = 0;
  std::uint64_t member_ahead_at_micros_ = 0;
  std::map<std::string, boost::intrusive_ptr<Counter>> recv_counters_;
  // The entries of recv_counters_ by type (0..20), as make_counters left them.
  std::array<std::pair<std::string, boost::intrusive_ptr<Counter>>, msg_num_msg_types + 1>
      recv_counter_by_type_;
  boost::intrusive_ptr<Counter> reproposal_counter_;
  Owner* const owner_;
  bool erasing_ = false;
  net::messaging::LogRateLimiter fault_limiter_{20, 60ull * 1000 * 1000};
};

// The body of msg_defunct that tells a former member it was left out after
// configuration `configurationId`, which ended at `endSlot`: the two int64
// back to back. A peer that reads the configuration id alone takes it as
// the plain msg_defunct.
boost::intrusive_ptr<net::messaging::ThriftBuffer> makeLeftOutBuffer(std::int64_t configurationId,
                                                                     std::int64_t endSlot);

// Writes "StateMachine received unexpected message type: <name>" at warn.
void logUnexpectedMessageType(std::int32_t type, const boost::shared_ptr<KeldaLogger>& logger);

}  // namespace paxos
}  // namespace raru
