#pragma once

#include <cstdint>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "raru/paxos/roles.h"
#include "raru/paxos/sim/checker.h"
#include "raru/paxos/sim/simrandom.h"
#include "raru/paxos/testing/memorystore.h"

// The roles a simulated node runs: the real Acceptor and Leader (with its
// Scouts, Commanders and Shepherds) behind a stand-in replica. Test code; every call runs
// on the node's loop, stepped by the scheduler's thread.
namespace raru {
namespace paxos {
namespace sim {

class SimReplica;

// What the roles of one node report to and draw from.
struct SimHooks {
  int node = 0;
  InvariantChecker* checker = nullptr;
  SimRandom* random = nullptr;
  // The node's durable state: once a write crashed, the process is dead and
  // nothing it does counts any more.
  testing::MemoryStore* store = nullptr;
  // When set: the nodes whose Leader learned a decision of its own
  // Commander, collected for the scheduler.
  std::set<int>* deciders = nullptr;

  bool alive() const { return !store->crashed(); }
};

// Makes the roles of one node's life (a restart gets a new factory).
class SimRoleFactory : public RoleFactory {
 public:
  explicit SimRoleFactory(SimHooks hooks) : hooks_(hooks) {}

  boost::shared_ptr<SharedStateRole> makeSharedState(const Address& local,
                                                     StateMachine& stateMachine,
                                                     boost::shared_ptr<IdGenerator> ids,
                                                     ReproposalHook repropose,
                                                     std::int64_t historyPreservationLength,
                                                     MessageDispatcher& dispatcher) override;
  boost::shared_ptr<AcceptorRole> makeAcceptor(std::int64_t configurationId, const Address& local,
                                               boost::shared_ptr<Acceptor::Storage> storage,
                                               boost::shared_ptr<SendStrategy> sender,
                                               SharedStateRole& sharedState,
                                               std::shared_ptr<kelda::TraceBuffer> trace) override;
  boost::shared_ptr<ReplicaRole> makeReplica(
      SharedStateRole& sharedState, const Configuration& configuration,
      boost::shared_ptr<SendStrategy> sender, boost::shared_ptr<AcceptorRole> acceptor,
      StatsCollector& stats, boost::shared_ptr<HeartbeatMonitor> heartbeats,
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

  // Hands a client command to the node's proposer; nothing when the node
  // has no live replica. Loop thread.
  void submit(const Proposal& command);
  // Empty while the node's Leader (once started) has a Scout, an
  // activation or delayed activation timer armed, or leads with its
  // heartbeat timer armed; otherwise how it stands. Loop thread, between
  // steps.
  std::string stalledLeader() const;

 private:
  SimHooks hooks_;
  boost::shared_ptr<Acceptor::Storage> storage_;
  boost::weak_ptr<SimReplica> replica_;
};

}  // namespace sim
}  // namespace paxos
}  // namespace raru
