#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "raru/paxos/roles/roles.h"
#include "raru/paxos/roles/statemachine.h"
#include "raru/paxos/roles/testing/memorystore.h"

// Roles that answer as a test says and record what reaches them. Loop
// thread only, like the roles they stand for.
namespace raru {
namespace paxos {
namespace testing {

// Every call that reaches a test role, in order: "<role> <call> <details>".
using Journal = std::vector<std::string>;

class TestCallbackManager : public CallbackManagerRole {
 public:
  void clear_callback(const ProposalId& id, const boost::system::error_code& error) override;
  void clear_callbacks(const boost::system::error_code& error) override;
  bool is_empty() override { return callbacks.empty(); }
  void release_performed() override;
  void performed_remotely(const Address& sender, const ProposalId& id, std::int64_t slot) override;

  // Runs and forgets the callback of `id` with (error, result).
  void complete(const ProposalId& id, const boost::system::error_code& error,
                const std::string& result);

  std::map<ProposalId, ProposalCallback> callbacks;
  Journal* journal = nullptr;
};

class TestSharedState : public SharedStateRole {
 public:
  TestSharedState(const Address& local, StateMachine& stateMachine,
                  boost::shared_ptr<IdGenerator> ids, RoleFactory::ReproposalHook repropose)
      : local(local),
        stateMachine(stateMachine),
        ids(std::move(ids)),
        repropose(std::move(repropose)) {}
  CallbackManagerRole& callbackManager() override { return callbacks; }
  const std::map<Address, std::int64_t>& lastExecutedByPeer() override { return lastExecuted; }
  void notePeerPerformed(const Address& peer, std::int64_t slot) override {
    performed[peer] = slot;
  }
  void setSergeant(boost::shared_ptr<SergeantRole> s) override { sergeant = std::move(s); }
  void setHistoryPreservationLength(std::int64_t length) override { historyLength = length; }
  // Completes the callbacks of `queued` with the error and empties it.
  void dropQueuedProposals(const boost::system::error_code& error) override;

  const Address local;
  StateMachine& stateMachine;
  boost::shared_ptr<IdGenerator> ids;
  RoleFactory::ReproposalHook repropose;
  TestCallbackManager callbacks;
  std::map<Address, std::int64_t> lastExecuted;
  std::map<Address, std::int64_t> performed;  // the last notePeerPerformed per peer
  boost::shared_ptr<SergeantRole> sergeant;
  std::int64_t historyLength = 0;
  // The ids a test has the proposal queue hold.
  std::vector<ProposalId> queued;
};

// What a TestReplica answers; shared by the replicas of one factory, per
// configuration id (0: every configuration without an entry of its own).
struct ReplicaScript {
  ErrorCode submit = err_success;   // submit, submit_reconfigure, submit_destroy
  ErrorCode propose = err_success;  // propose
  bool done = false;                // is_done
  bool containsLocal = false;       // contains_local_replica
  // An accepted command is performed inside the call: executed on the state
  // machine (a destroy erases it) and its callback completed.
  bool performNow = false;
};

class TestReplica : public ReplicaRole {
 public:
  TestReplica(TestSharedState& shared, const Configuration& configuration,
              const Configuration& successor, const std::map<std::int64_t, ReplicaScript>& scripts,
              Journal& journal);
  ~TestReplica() override;

  void start() override;
  void handle_message(const Address& sender, MessageType type,
                      net::messaging::ThriftDeserializer& reader) override;
  bool handle_heartbeat(const Address& sender, std::int64_t leaderLastExecuted,
                        const BallotNumber& ballot) override;
  const Configuration& configuration() const override { return configuration_; }
  void set_successor_configuration(const Configuration& successor) override;
  bool contains_local_replica() override { return script().containsLocal; }
  bool is_done() override { return script().done; }
  void catch_up() override;
  ErrorCode submit(const std::string& request, ProposalCallback callback) override;
  ErrorCode submit_reconfigure(const std::set<WeightedReplica>& replicas,
                               std::int64_t maxConfigurationId, ProposalCallback callback) override;
  ErrorCode submit_destroy(ProposalCallback callback) override;
  ErrorCode propose(const Proposal& proposal) override;

  Configuration successor;
  // Set while a call into this replica runs; a test checks that the
  // replica outlives every call into it.
  bool alive = true;

 private:
  ErrorCode accept(std::int32_t type, const std::string& operation, ProposalCallback callback);
  void record(const std::string& line);
  // This configuration's script, else configuration 0's.
  const ReplicaScript& script() const;

  TestSharedState& shared_;
  const Configuration configuration_;
  const std::map<std::int64_t, ReplicaScript>& scripts_;
  Journal& journal_;
};

class TestSergeant : public SergeantRole {
 public:
  explicit TestSergeant(Journal& journal) : journal_(journal) {}
  void handle_message(const Address& sender, MessageType type,
                      net::messaging::ThriftDeserializer& reader) override;
  void check_leader_progress(const Configuration& newest,
                             const std::map<Address, std::int64_t>& lastExecutedByPeer,
                             const Address& sender, std::int64_t leaderLastExecuted) override;
  void check_peer_progress(const Configuration& configuration,
                           const std::map<Address, std::int64_t>& lastExecutedByPeer,
                           const Address& sender) override;
  void request_sync(const Configuration& configuration,
                    const std::map<Address, std::int64_t>& lastExecutedByPeer,
                    const Address& preferred) override;
  // Every replica asked counts as awaited: a request never ends here.
  bool awaits_answer_from(const Address& peer) const override;

 private:
  Journal& journal_;
  std::set<Address> asked_;
};

class TestSpy : public SpyRole {
 public:
  TestSpy(RoleFactory::SpyCompletion completion, Journal& journal)
      : completion(std::move(completion)), journal_(journal) {}
  void handle_message(const Address& sender, MessageType type,
                      net::messaging::ThriftDeserializer& reader) override;
  void stop() override;

  RoleFactory::SpyCompletion completion;

 private:
  Journal& journal_;
};

class TestAcceptor : public AcceptorRole {};

// Makes the test roles. With a store, each acceptor records a promise for
// its configuration there (a write), as a real acceptor persists one before
// it votes.
class TestRoleFactory : public RoleFactory {
 public:
  explicit TestRoleFactory(MemoryStore* store = nullptr) : store_(store) {}

  boost::shared_ptr<SharedStateRole> makeSharedState(const Address& local,
                                                     StateMachine& stateMachine,
                                                     boost::shared_ptr<IdGenerator> ids,
                                                     ReproposalHook repropose, std::int64_t,
                                                     PeerLinks&) override;
  boost::shared_ptr<AcceptorRole> makeAcceptor(std::int64_t configurationId, const Address& local,
                                               boost::shared_ptr<Acceptor::Storage>,
                                               boost::shared_ptr<SendStrategy>, SharedStateRole&,
                                               std::shared_ptr<kelda::TraceBuffer>) override;
  boost::shared_ptr<ReplicaRole> makeReplica(
      SharedStateRole& sharedState, const Configuration& configuration,
      boost::shared_ptr<SendStrategy>, boost::shared_ptr<AcceptorRole>, PaxosStats&,
      boost::shared_ptr<HeartbeatMonitor>, std::shared_ptr<kelda::TraceBuffer>,
      const Configuration& successor, std::uint32_t) override;
  boost::shared_ptr<SergeantRole> makeSergeant(RsmServices& rsm, StateMachine&, SharedStateRole&,
                                               boost::shared_ptr<SendStrategy>,
                                               boost::posix_time::time_duration) override;
  boost::shared_ptr<SpyRole> makeSpy(const Address& local, const std::string& request,
                                     const Configuration& configuration,
                                     boost::shared_ptr<SendStrategy> sender,
                                     SpyCompletion completion,
                                     boost::posix_time::time_duration timeout) override;

  // The script of configuration `id`; a configuration without one follows
  // script(0).
  ReplicaScript& script(std::int64_t id);
  // The newest replica made for (state machine, configuration), if alive.
  boost::shared_ptr<TestReplica> replica(const std::string& stateMachine, std::int64_t id);
  TestSharedState* sharedState(const std::string& stateMachine);

  Journal journal;
  // makeReplica throws std::runtime_error "no replica today" while set.
  bool replicaThrows = false;
  // makeReplica makes SequencingReplicas instead of TestReplicas.
  bool sequencing = false;
  // Each acceptor records its promise through the acceptor storage it is
  // given (as a real one does), instead of in the MemoryStore.
  bool promiseThroughStorage = false;
  // makeSpy answers a read at once from this node's state machine (what a
  // one-node configuration's quorum would answer) instead of making a spy.
  bool localReads = false;
  std::vector<boost::weak_ptr<TestSpy>> spies;
  std::map<std::string, RsmServices*> services;

 private:
  MemoryStore* store_;
  std::map<std::int64_t, ReplicaScript> scripts_;
  std::map<std::pair<std::string, std::int64_t>, boost::weak_ptr<TestReplica>> replicas_;
  std::map<std::string, boost::weak_ptr<TestSharedState>> shared_;
};

}  // namespace testing
}  // namespace paxos
}  // namespace raru
