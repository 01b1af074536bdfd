#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/eventloop.h"
#include "common/classlib/eventpublisher.h"
#include "common/classlib/guid.h"
#include "common/classlib/logger.h"
#include "common/classlib/logratelimiter.h"
#include "common/classlib/mutex.h"
#include "raru/paxos/host/messagedispatcher.h"
#include "raru/paxos/host/replicatedstatemachine.h"
#include "raru/paxos/host/replicatedstatemachineimpl.h"
#include "raru/paxos/host/sessionprovider.h"
#include "raru/paxos/roles/invariant.h"
#include "raru/paxos/roles/replicatorstorage.h"
#include "raru/paxos/roles/roles.h"
#include "raru/paxos/roles/statemachine.h"
#include "upgrade/featurelevel.h"

namespace raru {
namespace paxos {

class HeartbeatMonitor;
class StatsCollector;

// What Replicator::createStateMachine throws when the node holds as many
// state machines as it may: nothing of the id was made.
class StateMachineBoundReached : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Owns every replicated state machine (RSM) of this node, one per vault:
// restores them from the consensus storage, routes the Paxos session's
// messages to them through its dispatcher, creates them for the vault
// service or when a valid msg_join names an id it has none of, answers
// msg_state_machine_destroyed for ids that were destroyed here, and tells a
// member that a state machine cleaned up here had left out that it was left
// out, when it asks for the state.
//
// All RSM work runs on the event loop given to create() (not owned). The
// calls that wait for the loop (createStateMachine, destroyStateMachine,
// onEvent) go through kelda::Waitable: they throw std::logic_error on the
// loop's own thread, kelda::EventLoopStopped when the loop is not running or
// drops the work, and re-throw what the work threw. getStateMachine,
// getStateMachineIds and start may be called from any thread and do not
// wait. The owner stops the loop before it drops the Replicator.
class Replicator : public SynchronousEventSubscriber<FeatureLevelChangeEvent>,
                   private ReplicatedStateMachineImpl::Owner {
 public:
  // Every StateMachine of the node is wrapped in this: the application's
  // object behind the replication's hooks.
  class SMWrapper : public StateMachineWrapper {
   public:
    using StateMachineWrapper::StateMachineWrapper;
  };

  // Wraps the application's factory; each result comes back in an SMWrapper.
  // Throws std::runtime_error when the application gives no state machine.
  class SMFactoryWrapper : public StateMachineFactory {
   public:
    explicit SMFactoryWrapper(boost::shared_ptr<StateMachineFactory> wrapped);
    boost::shared_ptr<StateMachine> create(const std::string& id,
                                           const Configuration& initialConfiguration) override;
    boost::shared_ptr<StateMachine> open(const std::string& id) override;
    void useCommitGroup(const std::shared_ptr<sqlite::CommitGroup>& group) override;

   private:
    boost::shared_ptr<StateMachineFactory> wrapped_;
  };

  // The dispatcher's handler for ids without an RSM.
  // A failure of its handling is the peer's fault only when it is a
  // PeerInputRefused; any other is this node's own, reported to the
  // process's handler of fatal storage failures, as in
  // ReplicatedStateMachineImpl::MsgHandler.
  class FallbackHandler : public MessageDispatcher::Handler {
   public:
    explicit FallbackHandler(Replicator* replicator) : replicator_(replicator) {}
    void handle(const Address& sender, MessageType type,
                net::messaging::ThriftDeserializer& reader) override;

   private:
    Replicator* replicator_;
  };

  // The longest state machine id this node makes: a longer one in a peer's
  // msg_join is dropped, and the vault service refuses to create one.
  static constexpr std::size_t kMaxStateMachineIdBytes = 1024;

  // Builds the node's replication over `storage` with the roles of `roles`:
  // makes the statistics collector and heartbeat monitor, restores every
  // live RSM and posts its start, joins session `sessionId` through
  // `sessions` (not owned; outlives the Replicator), enables delivery when
  // `start` is set, starts statistics and liveness and subscribes to
  // feature-level changes. At most `maxStateMachines` RSMs are created
  // (restored ones count, and are all restored); without it, the most is
  // "/Raru/Paxos/MaxStateMachines" (4096).
  // Throws what the storage, the dispatcher or the configuration throw; no
  // Replicator is returned then. Any thread; does not wait for the loop.
  static boost::shared_ptr<Replicator> create(
      const Guid& node, boost::shared_ptr<StateMachineFactory> factory,
      boost::shared_ptr<RoleFactory> roles, boost::shared_ptr<StorageProvider> storage,
      SessionProvider& sessions, std::uint32_t sessionId, kelda::EventLoop& loop, bool start,
      std::optional<std::uint64_t> maxStateMachines = std::nullopt);

  // As above over the node's consensus database: "paxos.db" in the
  // directory `location` (not created), or a private in-memory database for
  // exactly ":memory:" (SqliteStorageProvider). Throws StorageError when the
  // database cannot be opened or brought to the feature level's schema.
  static boost::shared_ptr<Replicator> create(
      const Guid& node, boost::shared_ptr<StateMachineFactory> factory,
      boost::shared_ptr<RoleFactory> roles, const std::string& location, SessionProvider& sessions,
      std::uint32_t sessionId, kelda::EventLoop& loop, bool start,
      std::optional<std::uint64_t> maxStateMachines = std::nullopt);

  // Unsubscribes from feature-level changes before anything else goes.
  ~Replicator() override;

  // Enables delivery of Paxos messages (once; later calls do nothing).
  void start();

  // The RSM of `id`, or empty.
  boost::shared_ptr<ReplicatedStateMachine> getStateMachine(const std::string& id) EXCLUDES(mutex_);
  // Replaces the contents of `ids` with every RSM id, ascending.
  void getStateMachineIds(std::deque<std::string>& ids) EXCLUDES(mutex_);

  // Creates RSM `id` whose first configuration (first slot 1) holds this node
  // alone with weight 1, or the nodes of `view` with their weights. Refused
  // before anything is made: std::logic_error "RSM <id> exists or previously
  // existed" when the id has an RSM or a row (live or destroyed),
  // StateMachineBoundReached when the node holds its most RSMs already. A
  // creation that fails part way (the storage, the application, the roles)
  // leaves nothing of the id and throws std::runtime_error "Failed to create
  // RSM <id>: <reason>" with the failure nested (a failure that is no
  // std::exception passes as it is); when memory ran out (std::bad_alloc,
  // SQLite's out of memory), the application marked the failure as the
  // node's own (errinfo_fatal_storage_failure), or what was written could
  // not be taken back, reportFatalStorageFailure hears it first.
  boost::shared_ptr<ReplicatedStateMachine> createStateMachine(const std::string& id);
  boost::shared_ptr<ReplicatedStateMachine> createStateMachine(
      const std::string& id, const std::map<Guid, std::int32_t>& view);

  // Proposes the destruction of `rsm` (one of ours); `ec` as
  // ReplicatedStateMachineImpl::destroy, 5 for an RSM not of this host.
  void destroyStateMachine(const boost::shared_ptr<ReplicatedStateMachine>& rsm,
                           boost::system::error_code& ec);

  // Brings the storage schema to the new level, on the loop; waits. A stopped
  // loop is logged and the call returns.
  void onEvent(const FeatureLevelChangeEvent& event) override;

  // Has the statistics collector log its consensus statistics on `logger`
  // at `level`. Any thread.
  void logStats(const boost::shared_ptr<KeldaLogger>& logger, LogLevel level);

  // For tests and simulations: the dispatcher (loop thread).
  MessageDispatcher& dispatcher() { return dispatcher_; }
  // The first broken invariant of the host, or an empty breach:
  // "replicator-rsm-map" (an RSM kept empty, under another id, or erased
  // and still in the map), then each RSM's own (brokenInvariant there).
  // Loop thread, or any thread while the loop does not run; changes
  // nothing.
  InvariantBreach brokenInvariant() EXCLUDES(mutex_);
  // Aborts with context when brokenInvariant() finds one. As above.
  void checkInvariants() EXCLUDES(mutex_);

 private:
  Replicator(const Guid& node, boost::shared_ptr<StateMachineFactory> factory,
             boost::shared_ptr<RoleFactory> roles, boost::shared_ptr<StorageProvider> provider,
             kelda::EventLoop& loop, boost::shared_ptr<StatsCollector> stats,
             boost::shared_ptr<HeartbeatMonitor> heartbeats, std::uint64_t maxStateMachines);

  static boost::shared_ptr<Replicator> assemble(
      const Guid& node, boost::shared_ptr<StateMachineFactory> factory,
      boost::shared_ptr<RoleFactory> roles, boost::shared_ptr<StorageProvider> storage,
      SessionProvider& sessions, std::uint32_t sessionId, kelda::EventLoop& loop, bool start,
      boost::shared_ptr<StatsCollector> stats, std::optional<std::uint64_t> maxStateMachines);
  void restoreStateMachines();
  // Posts each restored state machine's start to the loop. A start that
  // throws (what this node stored cannot be read or served) is reported as
  // the node's own failure (reportOwnFailure, "state machine <id>").
  void startStateMachines() EXCLUDES(mutex_);
  boost::shared_ptr<ReplicatedStateMachine> createStateMachine(
      const std::string& id, const std::set<WeightedReplica>& replicas);
  // On the loop: the creation job of createStateMachine; null for an id in
  // use; throws as createStateMachine.
  boost::shared_ptr<ReplicatedStateMachineImpl> makeRsm(const std::string& id,
                                                        const Configuration& initial);
  // On the loop: makes the RSM of `id`, which has no row: the application's
  // state machine (created with `initial` when given, else opened), the
  // row, the RSM, mapped and started. On a failure, takes back what it made
  // (undoCreation), hands reportFatalStorageFailure a failure that is the
  // node's own (see createStateMachine), and rethrows.
  boost::shared_ptr<ReplicatedStateMachineImpl> build(const std::string& id,
                                                      const Configuration* initial,
                                                      std::int64_t highestDefunct) EXCLUDES(mutex_);
  // On the loop: takes the RSM of `id`, its handler and, when `rowWritten`,
  // its row and acceptor state back out, and erases what `created` (the
  // application's state machine this creation made; may be null) stored.
  // False when some of it could not be undone (logged). Never throws a
  // std::exception.
  bool undoCreation(const std::string& id, const boost::shared_ptr<StateMachine>& created,
                    bool rowWritten) EXCLUDES(mutex_);
  // The bound on RSMs reached: a line for `id` (asked by `sender`, a peer's
  // address, or null for this node), rate-limited.
  void warnBoundReached(const std::string& id, const Address* sender, std::size_t count);
  ReplicatedStateMachineImpl::Context context(const std::string& id, std::int64_t highestDefunct);
  ReplicatedStateMachineImpl::Context context(const std::string& id, std::int64_t highestDefunct,
                                              boost::shared_ptr<Acceptor::Storage> acceptorStorage);
  // The RSMs in the map.
  std::size_t stateMachineCount() EXCLUDES(mutex_);
  boost::shared_ptr<ReplicatedStateMachineImpl> find(const std::string& id) EXCLUDES(mutex_);
  void handleUnknownStateMachine(const Address& sender, MessageType type,
                                 net::messaging::ThriftDeserializer& reader) EXCLUDES(mutex_);
  // The reply an RSM without configurations above `highestDefunct` would
  // give, for an id that has none here.
  void answerAsEmpty(const Address& sender, MessageType type,
                     net::messaging::ThriftDeserializer& reader, std::int64_t highestDefunct);
  void forget(const std::string& id) override EXCLUDES(mutex_);
  void warnPeerFault(const std::string& line);

  const boost::shared_ptr<KeldaLogger> logger_;
  const Guid node_id_;
  MessageDispatcher dispatcher_;
  boost::shared_ptr<SMFactoryWrapper> factory_;
  boost::shared_ptr<RoleFactory> roles_;
  boost::shared_ptr<StorageProvider> storage_provider_;
  boost::shared_ptr<ReplicatorStorage> storage_;
  // Guards the map only: every creation and erasure runs on the loop, so
  // the steps around it need no lock, and none is held across a call into
  // the application, the storage or the roles.
  kelda::Mutex mutex_;
  std::map<std::string, boost::shared_ptr<ReplicatedStateMachineImpl>> rsm_map_ GUARDED_BY(mutex_);
  kelda::EventLoop* const loop_;
  boost::shared_ptr<StatsCollector> stats_collector_;
  boost::shared_ptr<HeartbeatMonitor> heartbeat_monitor_;
  std::atomic<bool> started_{false};
  const std::uint64_t max_state_machines_;
  net::messaging::LogRateLimiter fault_limiter_{20, 60ull * 1000 * 1000};
  // Apart from the peers' bad input, so that a flood of either leaves the
  // other's lines.
  net::messaging::LogRateLimiter bound_limiter_{20, 60ull * 1000 * 1000};
};

}  // namespace paxos
}  // namespace raru
