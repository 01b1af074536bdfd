#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "raru/paxos/roles/replica.h"
#include "raru/paxos/roles/replicatorstorage.h"
#include "raru/paxos/roles/statemachine.h"
#include "tools/paxossim/simhooks.h"

// The real Replica (with its Leader and Acceptor) on a simulated node, and
// the node's state machine, as the checker sees them. Test code; every call
// runs on the node's loop, stepped by the scheduler's thread.
namespace raru {
namespace paxos {
namespace sim {

// The node's id generator, remembering what it drew while a submission is
// being placed.
class RecordingIds : public IdGenerator {
 public:
  explicit RecordingIds(boost::shared_ptr<IdGenerator> inner) : inner_(std::move(inner)) {}
  std::int64_t next() override;
  // Starts remembering; the first id drawn from now on is the one taken.
  void capture() { captured_ = -1, capturing_ = true; }
  // The id drawn since capture(), or -1.
  std::int64_t captured() const { return captured_; }

 private:
  const boost::shared_ptr<IdGenerator> inner_;
  std::int64_t captured_ = -1;
  bool capturing_ = false;
};

// The real Replica of one configuration: decisions it receives and client
// commands it places are reported to the checker before the Replica acts on
// them.
class SimReplica : public Replica {
 public:
  SimReplica(SimHooks hooks, RecordingIds& ids, CrossReplicaSharedState& sharedState,
             const Configuration& configuration, boost::shared_ptr<SendStrategy> sender,
             boost::shared_ptr<Acceptor> acceptor, PaxosStats& stats,
             boost::shared_ptr<HeartbeatMonitor> heartbeats,
             std::shared_ptr<kelda::TraceBuffer> trace, const Configuration& successor,
             std::uint32_t alpha);

  void start() override;
  void handle_message(const Address& from, MessageType type,
                      net::messaging::ThriftDeserializer& reader) override;
  // Places the command as the Replica does; a placed or queued one is
  // reported (checker and the hooks' submissions) with the id it got.
  ErrorCode submit(const std::string& request, ProposalCallback callback) override;
  // As the Replica; a placed or queued reconfiguration is a proposal the
  // checker knows.
  ErrorCode submit_reconfigure(const std::set<WeightedReplica>& replicas,
                               std::int64_t maxConfigurationId, ProposalCallback callback) override;
  // As the Replica; a placed or queued destroy is reported as a command is.
  ErrorCode submit_destroy(ProposalCallback callback) override;

  // Empty while the Leader of a replica that still has slots to fill can
  // wake up by itself (a Scout, an activation or delayed activation timer,
  // or active with its heartbeat timer armed); otherwise how it stands.
  std::string stalledLeader();
  // How the replica stands, for a violation's detail.
  std::string describe();

 private:
  const SimHooks hooks_;
  RecordingIds& ids_;
  CrossReplicaSharedState& shared_;
  bool started_ = false;
};

// Wraps the node's state machines so that every perform is reported to the
// checker once the store took it: a command, a configuration change and
// each slot of a NOOP run, with the decision the node learned for the slot.
// A command whose id this node applied in another slot fails as the
// operation log's key would. A read is answered with the node's executed
// slot (its decimal text) and nothing else.
boost::shared_ptr<StateMachineFactory> observeStateMachines(
    boost::shared_ptr<StateMachineFactory> inner, SimHooks hooks);

}  // namespace sim
}  // namespace paxos
}  // namespace raru
