/*
 * Hosts the simulator's extra vaults beside the checked state machine and checks what they do on
 * every node. route() gives a node a factory that wraps each extra vault, so that after every
 * perform its state is read back and filed by slot in vaults_, where performed() compares the
 * nodes with each other and readDone() looks up clients' reads. routeRoles() picks the factory for
 * each role and, on the way, notes per address the id generator and shared state of an extra
 * vault; placed() and unperformable() work from those notes. The factories from both calls point
 * back to the SimVaults, which must outlive them.
 */
#include "tools/paxossim/simvaults.h"

#include <exception>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "common/thriftio/buffer.h"
#include "raru/paxos/roles/crossreplicasharedstate.h"
#include "raru/paxos/roles/defaultrolefactory.h"
#include "raru/vault/vaulttypes.h"
#include "tools/paxossim/simfixed.h"
#include "tools/paxossim/simraruapp.h"
#include "tools/paxossim/simreplica.h"
#include "tools/paxossim/simroles.h"
#include "tools/paxossim/simstorefaults.h"

namespace raru {
namespace paxos {
namespace sim {

namespace {

// The roles of the checked state machine from the simulator's factory, an
// extra vault's from the production one. The host asks for a replica,
// Sergeant or acceptor with the shared state it made before; which factory
// made that shared state tells where the role comes from.
class RoutingRoles : public RoleFactory {
 public:
  RoutingRoles(boost::shared_ptr<RoleFactory> checked,
               std::function<void(const Address&, boost::shared_ptr<RecordingIds>)> drawsIds,
               std::function<void(const Address&, boost::weak_ptr<SharedStateRole>)> made)
      : checked_(std::move(checked)), draws_ids_(std::move(drawsIds)), made_(std::move(made)) {}

  // Decides for the whole life of the vault which factory its roles come from. A checked shared
  // state is remembered in checked_shared_, where of() finds it again; an extra vault's is only
  // reported through made_, and its absence from the map is what sends its later roles to
  // production_.
  boost::shared_ptr<SharedStateRole> makeSharedState(
      const Address& local, StateMachine& stateMachine, boost::shared_ptr<IdGenerator> ids,
      ReproposalHook repropose, std::int64_t historyPreservationLength, PeerLinks& peers) override {
    const bool checked = local.state_machine_id == kCheckedStateMachine;
    // The generator has to be wrapped before it is moved into the role below: the role then draws
    // its ids through the recording one, and placed() can see them.
    if (!checked) {
      auto recording = boost::make_shared<RecordingIds>(std::move(ids));
      draws_ids_(local, recording);
      ids = std::move(recording);
    }
    // Both branches are lvalues, so this yields a RoleFactory reference to one of the two and the
    // virtual call reaches the right one without a copy.
    auto made = (checked ? *checked_ : production_)
                    .makeSharedState(local, stateMachine, std::move(ids), std::move(repropose),
                                     historyPreservationLength, peers);
    // Only weak pointers are kept on either path, so this bookkeeping never holds a shared state
    // alive after its host has dropped it.
    if (checked)
      checked_shared_[made.get()] = made;
    else
      made_(local, made);
    return made;
  }
  boost::shared_ptr<AcceptorRole> makeAcceptor(std::int64_t configurationId, const Address& local,
                                               boost::shared_ptr<Acceptor::Storage> storage,
                                               boost::shared_ptr<SendStrategy> sender,
                                               SharedStateRole& sharedState,
                                               std::shared_ptr<kelda::TraceBuffer> trace) override {
    return of(sharedState)
        .makeAcceptor(configurationId, local, std::move(storage), std::move(sender), sharedState,
                      std::move(trace));
  }
  boost::shared_ptr<ReplicaRole> makeReplica(
      SharedStateRole& sharedState, const Configuration& configuration,
      boost::shared_ptr<SendStrategy> sender, boost::shared_ptr<AcceptorRole> acceptor,
      PaxosStats& stats, boost::shared_ptr<HeartbeatMonitor> heartbeats,
      std::shared_ptr<kelda::TraceBuffer> trace, const Configuration& successor,
      std::uint32_t alpha) override {
    return of(sharedState)
        .makeReplica(sharedState, configuration, std::move(sender), std::move(acceptor), stats,
                     std::move(heartbeats), std::move(trace), successor, alpha);
  }
  boost::shared_ptr<SergeantRole> makeSergeant(
      RsmServices& rsm, StateMachine& stateMachine, SharedStateRole& sharedState,
      boost::shared_ptr<SendStrategy> sender,
      boost::posix_time::time_duration retryInterval) override {
    // Not chosen through of(): the Sergeant of an extra vault comes from checked_ as well, which
    // must therefore accept a shared state that production_ made.
    return checked_->makeSergeant(rsm, stateMachine, sharedState, std::move(sender), retryInterval);
  }
  boost::shared_ptr<SpyRole> makeSpy(const Address& local, const std::string& request,
                                     const Configuration& configuration,
                                     boost::shared_ptr<SendStrategy> sender,
                                     SpyCompletion completion,
                                     boost::posix_time::time_duration timeout) override {
    // A spy comes without a shared state, so the state machine id in its address decides instead
    // of of().
    return (local.state_machine_id == kCheckedStateMachine ? *checked_ : production_)
        .makeSpy(local, request, configuration, std::move(sender), std::move(completion), timeout);
  }

 private:
  // Finds the factory that made `sharedState` by its address alone. The expired() test matters
  // because a later extra vault's shared state may be allocated where a dead checked one was: the
  // old entry is still in the map then, but expired, and the answer is production_.
  RoleFactory& of(SharedStateRole& sharedState) {
    const auto found = checked_shared_.find(&sharedState);
    if (found != checked_shared_.end() && !found->second.expired()) return *checked_;
    return production_;
  }

  const boost::shared_ptr<RoleFactory> checked_;
  const std::function<void(const Address&, boost::shared_ptr<RecordingIds>)> draws_ids_;
  const std::function<void(const Address&, boost::weak_ptr<SharedStateRole>)> made_;
  DefaultRoleFactory production_;
  // Keyed by object address; entries of dead shared states stay until a new checked one at the
  // same address overwrites them.
  std::map<const SharedStateRole*, boost::weak_ptr<SharedStateRole>> checked_shared_;
};

}  // namespace

// An extra vault of one node: what it performs and where it fails.
class SimVaults::Recording : public StateMachineWrapper {
 public:
  Recording(boost::shared_ptr<StateMachine> wrapped, SimVaults& vaults, std::string id, int node)
      : StateMachineWrapper(std::move(wrapped)), vaults_(vaults), id_(std::move(id)), node_(node) {
    // A vault reopened at slot 4 is thus compared at once with the state already filed for slot 4,
    // so a state that came back different from disk shows before the next command.
    record();  // the state it starts from
  }

  // Performs the request on the wrapped vault, then reports the command to the checker and files
  // the new state. When the wrapped execute throws, only the failure is filed: no command is
  // counted, no state is read, and the exception goes on to the replica, which has to see it to
  // stop.
  std::string execute(const ProposalId& id, std::int64_t slot,
                      const std::string& request) override {
    std::string result;
    try {
      result = StateMachineWrapper::execute(id, slot, request);
    } catch (const std::exception& e) {
      vaults_.failed(id_, node_, slot, e.what());
      throw;
    }
    // Counted at once, not at the turn's commit: a command decided before
    // the slot that stops the vault is performed by every replica.
    vaults_.checker_.commandPerformed(node_, id_, id, slot);
    record();
    return result;
  }
  // No-ops leave the state as it was but move the executed slot, so the same answer is filed again
  // under the new slot. After an execute at slot 2 and no-ops up to 4 there are entries for 2 and
  // 4 and none for 3.
  void executeNoOps(std::int64_t slot) override {
    StateMachineWrapper::executeNoOps(slot);
    record();
  }

 private:
  void record() {
    // The simulator's look, not the node's work: its store does not fail.
    const SimStoreFaults::Quiet quiet;
    // The slot is taken from the read itself, not from the caller, so the state is filed under the
    // slot the vault says it reflects.
    std::int64_t executed = 0;
    const std::string state = executeRead(simReadRequest(), executed);
    vaults_.performed(id_, node_, executed, state);
  }

  SimVaults& vaults_;
  const std::string id_;
  const int node_;
};

// Wraps every state machine of one node except the checked one, which passes through untouched and
// so leaves no trace in vaults_.
class SimVaults::Factory : public StateMachineFactory {
 public:
  Factory(boost::shared_ptr<StateMachineFactory> checked,
          boost::shared_ptr<StateMachineFactory> plain, SimVaults& vaults, int node)
      : checked_(std::move(checked)), plain_(std::move(plain)), vaults_(vaults), node_(node) {}

  boost::shared_ptr<StateMachine> create(const std::string& id,
                                         const Configuration& initialConfiguration) override {
    if (id == kCheckedStateMachine) return checked_->create(id, initialConfiguration);
    return boost::make_shared<Recording>(plain_->create(id, initialConfiguration), vaults_, id,
                                         node_);
  }
  boost::shared_ptr<StateMachine> open(const std::string& id) override {
    if (id == kCheckedStateMachine) return checked_->open(id);
    return boost::make_shared<Recording>(plain_->open(id), vaults_, id, node_);
  }
  void useCommitGroup(const std::shared_ptr<sqlite::CommitGroup>& group) override {
    checked_->useCommitGroup(group);
    // Both may be the same factory, which must then get the group just once.
    if (plain_ != checked_) plain_->useCommitGroup(group);
  }

 private:
  const boost::shared_ptr<StateMachineFactory> checked_;
  const boost::shared_ptr<StateMachineFactory> plain_;
  SimVaults& vaults_;
  const int node_;
};

SimVaults::SimVaults(std::vector<std::string> ids, InvariantChecker& checker)
    : ids_(std::move(ids)), checker_(checker) {}

boost::shared_ptr<StateMachineFactory> SimVaults::route(
    boost::shared_ptr<StateMachineFactory> checked, boost::shared_ptr<StateMachineFactory> plain,
    int node) {
  return boost::make_shared<Factory>(std::move(checked), std::move(plain), *this, node);
}

// The callbacks store under the vault's address and overwrite what was there, so after a restart
// the maps describe the newest life of the vault and not the one before.
boost::shared_ptr<RoleFactory> SimVaults::routeRoles(boost::shared_ptr<RoleFactory> checked) {
  return boost::make_shared<RoutingRoles>(
      std::move(checked),
      [this](const Address& local, boost::shared_ptr<RecordingIds> ids) {
        ids_drawn_[local] = std::move(ids);
      },
      [this](const Address& local, boost::weak_ptr<SharedStateRole> shared) {
        shared_[local] = std::move(shared);
      });
}

std::optional<std::pair<std::int64_t, ProposalId>> SimVaults::unperformable(
    const Address& local) const {
  const auto found = shared_.find(local);
  if (found == shared_.end()) return std::nullopt;
  // The lock keeps the shared state alive during the call. One that is gone, or is of another type
  // than CrossReplicaSharedState, reaches unperformableOf() as null.
  const auto shared = found->second.lock();
  return unperformableOf(dynamic_cast<const CrossReplicaSharedState*>(shared.get()));
}

std::int64_t SimVaults::placed(const Address& local, const std::function<void()>& submit) {
  const auto found = ids_drawn_.find(local);
  // Held as a strong pointer across submit(), so the captured number can still be read if the
  // submission ends the vault's life. Without a live generator submit() runs all the same and the
  // answer is -1.
  const boost::shared_ptr<RecordingIds> ids =
      found != ids_drawn_.end() ? found->second.lock() : nullptr;
  // Capturing must begin before the submission and is read right after it, so only an id drawn
  // inside submit() counts.
  if (ids) ids->capture();
  submit();
  return ids ? ids->captured() : -1;
}

// The first state filed for a slot stays the reference. If node 0 filed "b" for slot 2 and node 1
// then reports "c", the violation names node 1 and "b" remains. The same node performing a slot
// again is compared too.
void SimVaults::performed(const std::string& id, int node, std::int64_t slot,
                          const std::string& state) {
  const auto inserted = vaults_[id].states.emplace(slot, state);
  if (!inserted.second && inserted.first->second != state)
    checker_.violated("state-divergence", "vault " + id + " after slot " + std::to_string(slot) +
                                              " at node " + std::to_string(node) + " holds " +
                                              hexOf(state) + ", elsewhere " +
                                              hexOf(inserted.first->second));
}

void SimVaults::failed(const std::string& id, int node, std::int64_t slot,
                       const std::string& cause) {
  vaults_[id].failures.push_back({node, slot, cause});
}

// Accepts `result` if it equals any state filed from `floor` on. The comparison is by content, so
// a value that was overwritten and later restored matches at its later slot. Reads that turn out
// stale are counted as well.
void SimVaults::readDone(const std::string& id, std::int64_t floor, const std::string& result) {
  ++reads_checked_;
  const auto& states = vaults_[id].states;
  // The state after `floor` is the one recorded at the last perform up to
  // it; every later one is as good.
  auto from = states.upper_bound(floor);
  // With entries for slots 0, 1, 2 and 4 and a floor of 3, upper_bound gives 4 and the step back
  // gives 2, the state still in force at 3. If every entry lies above the floor there is nothing
  // to step back to, and the search starts at the first.
  if (from != states.begin()) --from;
  for (auto it = from; it != states.end(); ++it)
    if (it->second == result) return;
  checker_.violated("read-stale", "a read of vault " + id + " from a node at slot " +
                                      std::to_string(floor) + " returned " + hexOf(result) +
                                      ", no state of the vault from that slot on");
}

// Recording files the answers to this request and readDone() compares whole answers, so a client's
// read must ask for the same keys to be comparable.
std::string simReadRequest() {
  msg::StateMachineRequestHeader header;
  header.__set_type(msg::StateMachineRequestType::READ_VALUES);
  msg::ReadValuesRequest read;
  read.__set_keyNames({"k0", "k1", "k2", "k3"});
  return net::messaging::serializeAll(header, read);
}

}  // namespace sim
}  // namespace paxos
}  // namespace raru
