#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "raru/paxos/roles/invariant.h"
#include "raru/paxos/roles/roles.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "tools/paxossim/checker.h"
#include "tools/paxossim/simhooks.h"
#include "tools/paxossim/simrandom.h"

// The roles a simulated node runs: the real Replica with its Leader (and
// the Leader's Scouts, Commanders and Shepherds) and Acceptor. Test code;
// every call runs on the node's loop, stepped by the scheduler's thread.
namespace raru {
namespace paxos {

class CrossReplicaSharedState;
class Sergeant;

namespace sim {

class RecordingIds;
class SimReplica;

// The slot and the request at which the state machine of `state` (may be
// null) stopped as unperformable; none while it did not stop so.
std::optional<std::pair<std::int64_t, ProposalId>> unperformableOf(
    const CrossReplicaSharedState* state);

// Makes the roles of one node's life (a restart gets a new factory).
class SimRoleFactory : public RoleFactory {
 public:
  explicit SimRoleFactory(SimHooks hooks) : hooks_(hooks) {}

  boost::shared_ptr<SharedStateRole> makeSharedState(
      const Address& local, StateMachine& stateMachine, boost::shared_ptr<IdGenerator> ids,
      ReproposalHook repropose, std::int64_t historyPreservationLength, PeerLinks& peers) override;
  boost::shared_ptr<AcceptorRole> makeAcceptor(std::int64_t configurationId, const Address& local,
                                               boost::shared_ptr<Acceptor::Storage> storage,
                                               boost::shared_ptr<SendStrategy> sender,
                                               SharedStateRole& sharedState,
                                               std::shared_ptr<kelda::TraceBuffer> trace) override;
  boost::shared_ptr<ReplicaRole> makeReplica(
      SharedStateRole& sharedState, const Configuration& configuration,
      boost::shared_ptr<SendStrategy> sender, boost::shared_ptr<AcceptorRole> acceptor,
      PaxosStats& stats, boost::shared_ptr<HeartbeatMonitor> heartbeats,
      std::shared_ptr<kelda::TraceBuffer> trace, const Configuration& successor,
      std::uint32_t alpha) override;
  boost::shared_ptr<SergeantRole> makeSergeant(RsmServices& rsm, StateMachine& stateMachine,
                                               SharedStateRole& sharedState,
                                               boost::shared_ptr<SendStrategy> sender,
                                               boost::posix_time::time_duration) override;
  boost::shared_ptr<SpyRole> makeSpy(const Address& local, const std::string& request,
                                     const Configuration& configuration,
                                     boost::shared_ptr<SendStrategy> sender,
                                     SpyCompletion completion,
                                     boost::posix_time::time_duration timeout) override;

  // The next Spy made (the next quorum read of the checked state machine)
  // belongs to client read `read` (0: none): the read checker is told
  // when it begins, which answers reach it and how it ends. Loop thread.
  void nextRead(std::uint64_t read) { next_read_ = read; }
  // Empty while the node's Leader (once started) has a Scout, an
  // activation or delayed activation timer armed, or leads with its
  // heartbeat timer armed; otherwise how it stands. Loop thread, between
  // steps.
  std::string stalledLeader();
  // The node's state machine stopped after two values were decided for
  // one slot. Loop thread, between steps.
  bool decisionConflict() const;
  // The slot and the request at which the node's state machine stopped as
  // unperformable (the request failing as on every replica); none while it
  // did not. Loop thread, between steps.
  std::optional<std::pair<std::int64_t, ProposalId>> unperformable() const;
  // The node's state machine's last executed slot; -1 before it has one.
  std::int64_t lastExecuted() const;
  // The slot up to which the node's acceptors pruned (0 without a state
  // machine).
  std::int64_t gcOut() const;
  // The first slot of the newest configuration of which the node runs a
  // replica; 0 without one.
  std::int64_t newestReplicaStart() const;
  // The configurations of the node's live replicas.
  std::vector<Configuration> replicaConfigurations() const;
  // The first broken invariant of the node's roles, or an empty breach:
  // its callbacks, then each live replica's own and its Leader's. Loop
  // thread, between steps; changes nothing.
  InvariantBreach brokenInvariant();
  // How the node's real replicas stand, for a violation's detail.
  std::string describeReplicas();

 private:
  SimHooks hooks_;
  boost::shared_ptr<Acceptor::Storage> storage_;
  std::vector<boost::weak_ptr<SimReplica>> replicas_;
  std::vector<boost::weak_ptr<Sergeant>> sergeants_;
  boost::shared_ptr<RecordingIds> ids_;
  boost::weak_ptr<CrossReplicaSharedState> shared_;
  std::uint64_t next_read_ = 0;
};

}  // namespace sim
}  // namespace paxos
}  // namespace raru
