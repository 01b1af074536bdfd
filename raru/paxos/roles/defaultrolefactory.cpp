/*
 * Builds the concrete consensus roles and hands each back as a shared pointer to its role
 * interface, so callers deal only in the base types. The shared state comes first, because the
 * acceptor, replica and sergeant each take a reference to it; the replica also needs the acceptor.
 * Objects that return as base types are cast down to their concrete class before a constructor
 * sees them. The factory keeps nothing between calls.
 */
#include "raru/paxos/roles/defaultrolefactory.h"

#include <typeinfo>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "raru/paxos/roles/crossreplicasharedstate.h"
#include "raru/paxos/roles/replica.h"
#include "raru/paxos/roles/sergeant.h"
#include "raru/paxos/roles/spy.h"

namespace raru {
namespace paxos {

namespace {

// The reference form of dynamic_cast has no null result: a foreign type throws std::bad_cast here,
// so callers use the result unchecked.
CrossReplicaSharedState& ours(SharedStateRole& sharedState) {
  return dynamic_cast<CrossReplicaSharedState&>(sharedState);
}

}  // namespace

boost::shared_ptr<SharedStateRole> DefaultRoleFactory::makeSharedState(
    const Address& local, StateMachine& stateMachine, boost::shared_ptr<IdGenerator> ids,
    ReproposalHook repropose, std::int64_t historyPreservationLength, PeerLinks& peers) {
  return boost::make_shared<CrossReplicaSharedState>(
      local, stateMachine, std::move(ids), std::move(repropose), historyPreservationLength, peers);
}

boost::shared_ptr<AcceptorRole> DefaultRoleFactory::makeAcceptor(
    std::int64_t configurationId, const Address& local,
    boost::shared_ptr<Acceptor::Storage> storage, boost::shared_ptr<SendStrategy> sender,
    SharedStateRole& sharedState, std::shared_ptr<kelda::TraceBuffer> trace) {
  // The constructor takes the address before the configuration id and the sender before the
  // storage, the reverse of this method's parameters.
  return boost::make_shared<Acceptor>(local, configurationId, std::move(sender), std::move(storage),
                                      ours(sharedState), std::move(trace));
}

boost::shared_ptr<ReplicaRole> DefaultRoleFactory::makeReplica(
    SharedStateRole& sharedState, const Configuration& configuration,
    boost::shared_ptr<SendStrategy> sender, boost::shared_ptr<AcceptorRole> acceptor,
    PaxosStats& stats, boost::shared_ptr<HeartbeatMonitor> heartbeats,
    std::shared_ptr<kelda::TraceBuffer> trace, const Configuration& successor,
    std::uint32_t alpha) {
  // The pointer cast shares ownership with the acceptor passed in. It gives an empty pointer for a
  // foreign type and for an empty argument alike, so the check below turns both into the exception
  // that ours() throws.
  auto real = boost::dynamic_pointer_cast<Acceptor>(acceptor);
  if (!real) throw std::bad_cast();
  return boost::make_shared<Replica>(ours(sharedState), configuration, std::move(sender),
                                     std::move(real), stats, std::move(heartbeats),
                                     std::move(trace), successor, alpha);
}

boost::shared_ptr<SergeantRole> DefaultRoleFactory::makeSergeant(
    RsmServices& rsm, StateMachine& stateMachine, SharedStateRole& sharedState,
    boost::shared_ptr<SendStrategy> sender, boost::posix_time::time_duration retryInterval) {
  // A foreign shared state throws while the arguments are evaluated, before a Sergeant is
  // constructed.
  return boost::make_shared<Sergeant>(rsm, stateMachine, ours(sharedState), std::move(sender),
                                      retryInterval);
}

boost::shared_ptr<SpyRole> DefaultRoleFactory::makeSpy(const Address& local,
                                                       const std::string& request,
                                                       const Configuration& configuration,
                                                       boost::shared_ptr<SendStrategy> sender,
                                                       SpyCompletion completion,
                                                       boost::posix_time::time_duration timeout) {
  // Needs no shared state, hence no cast; the object comes from Spy's own create function instead
  // of make_shared.
  return Spy::create(local, request, configuration, std::move(sender), std::move(completion),
                     timeout);
}

}  // namespace paxos
}  // namespace raru
