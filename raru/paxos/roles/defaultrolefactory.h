#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "raru/paxos/roles/roles.h"

namespace raru {
namespace paxos {

// Makes the roles a node runs in production: the CrossReplicaSharedState,
// the Acceptor over the state machine's acceptor storage, the Replica (which
// builds its Leader with its Acceptor), the Sergeant and the Spy. Stateless,
// so one instance may serve every state machine of a Replicator.
//
// Every call runs on the replication's event loop, as RoleFactory says. The
// shared state and acceptor handed back in must be ones this factory made:
// the roles need each other's full types, and a foreign one is a broken
// invariant (std::bad_cast leaves the call). Otherwise each call throws what
// the role's constructor throws.
class DefaultRoleFactory : public RoleFactory {
 public:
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
  boost::shared_ptr<SergeantRole> makeSergeant(
      RsmServices& rsm, StateMachine& stateMachine, SharedStateRole& sharedState,
      boost::shared_ptr<SendStrategy> sender,
      boost::posix_time::time_duration retryInterval) override;
  boost::shared_ptr<SpyRole> makeSpy(const Address& local, const std::string& request,
                                     const Configuration& configuration,
                                     boost::shared_ptr<SendStrategy> sender,
                                     SpyCompletion completion,
                                     boost::posix_time::time_duration timeout) override;
};

}  // namespace paxos
}  // namespace raru
