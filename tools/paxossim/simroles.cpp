/*
 * Builds a simulated node's real Paxos roles and places observers where they meet storage, network
 * and client reads. Proposals, promises, accepted values, decisions and read answers pass through
 * those observers to the checkers and then, or already, to the real object. makeSharedState has to
 * run before makeReplica, because it creates the id recorder that each SimReplica is given. The
 * factory remembers the shared state, replicas and sergeants only weakly, so its queries look at
 * roles still in use and do not keep them alive.
 */
#include "tools/paxossim/simroles.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/roles/acceptor.h"
#include "raru/paxos/roles/crossreplicasharedstate.h"
#include "raru/paxos/roles/leader.h"
#include "raru/paxos/roles/rolemessages.h"
#include "raru/paxos/roles/sendstrategy.h"
#include "raru/paxos/roles/sergeant.h"
#include "raru/paxos/roles/spy.h"
#include "raru/paxos/roles/statemachine.h"
#include "tools/paxossim/readchecker.h"
#include "tools/paxossim/simreplica.h"
#include "tools/paxossim/simstorefaults.h"

namespace raru {
namespace paxos {
namespace sim {

namespace {

// The acceptor storage as the checker sees it: every promise and every
// stored value is reported once the store has taken it (a write that
// crashed reports nothing), with the promise in force when a value was
// stored.
class ObservedStorage : public Acceptor::Storage {
 public:
  ObservedStorage(boost::shared_ptr<Acceptor::Storage> inner, std::int64_t configurationId,
                  SimHooks hooks)
      : inner_(std::move(inner)), configuration_id_(configurationId), hooks_(hooks) {}

  BallotNumber get_ballot_number(std::int64_t configurationId) override {
    return inner_->get_ballot_number(configurationId);
  }
  void set_ballot_number(std::int64_t configurationId, const BallotNumber& ballot) override {
    inner_->set_ballot_number(configurationId, ballot);
    // Reported once durable: a group commit that fails takes it back.
    const SimHooks hooks = hooks_;
    // Copies are captured instead of `this`, so the action does not need the observer to exist
    // when the commit completes.
    inner_->when_durable([hooks, configurationId, ballot] {
      hooks.checker->promised(hooks.node, configurationId, ballot);
    });
  }
  void accept(const std::vector<PValue>& batch) override {
    // Read before the values are stored and carried into the action. If a higher ballot is
    // promised between this accept and its commit, the checker still gets the promise the values
    // were accepted under.
    const BallotNumber promise = inner_->get_ballot_number(configuration_id_);
    inner_->accept(batch);
    const SimHooks hooks = hooks_;
    inner_->when_durable([hooks, promise, batch] {
      for (const auto& value : batch) hooks.checker->accepted(hooks.node, promise, value);
    });
  }
  void accepted_after(std::int64_t slot, std::set<PValue>& values) override {
    inner_->accepted_after(slot, values);
  }
  std::int64_t last_promised_configuration() override {
    return inner_->last_promised_configuration();
  }
  void erase_all() override { inner_->erase_all(); }
  std::int64_t min_accepted_slot() override { return inner_->min_accepted_slot(); }
  void prune(std::int64_t slot) override {
    // Where a fixed schedule may fail the vault store's partner commit.
    const SimStoreFaults::Within within(SimStoreFaults::Place::prune);
    inner_->prune(slot);
  }
  void begin_reply() override { inner_->begin_reply(); }
  void end_reply(bool failed) override { inner_->end_reply(failed); }
  void when_durable(std::function<void()> action) override {
    inner_->when_durable(std::move(action));
  }

 private:
  const boost::shared_ptr<Acceptor::Storage> inner_;
  const std::int64_t configuration_id_;
  const SimHooks hooks_;
};

// The bytes of a message body, in one piece.
std::vector<std::uint8_t> bodyBytes(const net::messaging::BufferVector& body) {
  // A deserializer is reset on one pointer and length, while a body may be spread over several
  // buffers. The copy keeps their order and leaves the body itself unread for whoever sends it.
  std::vector<std::uint8_t> bytes;
  for (const auto& buffer : body)
    bytes.insert(bytes.end(), buffer->data(), buffer->data() + buffer->size());
  return bytes;
}

SlotProposal read_decision_body(const net::messaging::BufferVector& body) {
  // The reader works on this vector's data, so it has to live until the decision has been read.
  const std::vector<std::uint8_t> bytes = bodyBytes(body);
  net::messaging::ThriftDeserializer reader;
  reader.reset(bytes.data(), bytes.size());
  return read_decision(reader);
}

// A client read's real Spy, as the read checker sees it: every answer
// delivered to the spy is told to the checker before the spy counts it, so
// that a completion on that answer finds it counted.
class ObservedSpy : public SpyRole {
 public:
  ObservedSpy(boost::shared_ptr<Spy> spy, std::uint64_t read, SimHooks hooks)
      : spy_(std::move(spy)), read_(read), hooks_(std::move(hooks)) {}
  void handle_message(const Address& from, MessageType type,
                      net::messaging::ThriftDeserializer& reader) override {
    // A negative number means the address belongs to no node of the simulation. Such an answer, or
    // one arriving when the node is not alive, goes to the spy without being reported.
    const int node = hooks_.nodeOf(from);
    if (type == msg_read_response && node >= 0 && hooks_.alive())
      hooks_.reads->readAnswered(read_, node);
    spy_->handle_message(from, type, reader);
  }
  void stop() override { spy_->stop(); }

 private:
  const boost::shared_ptr<Spy> spy_;
  const std::uint64_t read_;
  const SimHooks hooks_;
};

// What the configuration's sender carries, as the checker sees it: every
// msg_p2a that leaves the node (each of a broadcast's sends reports the same
// value; the checker takes a repeat as one).
class ObservingSender : public SendStrategy {
 public:
  ObservingSender(boost::shared_ptr<SendStrategy> inner, std::int64_t configurationId,
                  SimHooks hooks)
      : inner_(std::move(inner)), configuration_id_(configurationId), hooks_(hooks) {}

  using SendStrategy::send;
  boost::system::error_code send(
      const Address& to, MessageType type,
      const boost::intrusive_ptr<net::messaging::BufferVector>& body) override {
    // A node that is no longer alive reports nothing, but the message still goes to the inner
    // sender, which decides what becomes of it.
    if (type == msg_p2a && body && hooks_.alive()) {
      std::vector<std::uint8_t> bytes;
      for (const auto& buffer : *body)
        bytes.insert(bytes.end(), buffer->data(), buffer->data() + buffer->size());
      net::messaging::ThriftDeserializer reader;
      reader.reset(bytes.data(), bytes.size());
      const PValue value = read_p2a(reader);
      // The Leader makes NOOPs of its own (holes below values found, the
      // parts of a split run): proposals like any other.
      if (value.proposal.type == ProposalType::NOOP) hooks_.checker->proposed(value.proposal);
      // Told before the send, so the checker knows the value before an acceptor can report having
      // stored it. The report does not depend on whether the send then succeeds.
      hooks_.checker->p2aSent(configuration_id_, value);
    }
    // The Replica's Leader is not ours to wrap: what it decided shows in the
    // decisions it sends.
    if (type == msg_decision && body && hooks_.alive()) {
      // Read from a copy of the bytes, so the body below is sent on as it came.
      const SlotProposal decision = read_decision_body(*body);
      hooks_.checker->decisionSent(hooks_.node, decision.slot, decision.proposal);
      // Notes that this node has sent a decision; the set is optional.
      if (hooks_.deciders != nullptr) hooks_.deciders->insert(hooks_.node);
    }
    return inner_->send(to, type, body);
  }

 private:
  const boost::shared_ptr<SendStrategy> inner_;
  const std::int64_t configuration_id_;
  const SimHooks hooks_;
};

}  // namespace

boost::shared_ptr<SharedStateRole> SimRoleFactory::makeSharedState(
    const Address& local, StateMachine& stateMachine, boost::shared_ptr<IdGenerator> ids,
    ReproposalHook repropose, std::int64_t historyPreservationLength, PeerLinks& peers) {
  // The recorder takes the place of the given generator in the shared state as well, so ids drawn
  // there pass through it and a SimReplica can capture them. A second call replaces it for the
  // replicas made afterwards.
  ids_ = boost::make_shared<RecordingIds>(std::move(ids));
  auto shared = boost::make_shared<CrossReplicaSharedState>(
      local, stateMachine, ids_, std::move(repropose), historyPreservationLength, peers);
  // Zero or less leaves the batch size the shared state was constructed with.
  if (hooks_.batchSize > 0) shared->batch_size = hooks_.batchSize;
  shared_ = shared;
  return shared;
}

boost::shared_ptr<AcceptorRole> SimRoleFactory::makeAcceptor(
    std::int64_t configurationId, const Address& local,
    boost::shared_ptr<Acceptor::Storage> storage, boost::shared_ptr<SendStrategy> sender,
    SharedStateRole& sharedState, std::shared_ptr<kelda::TraceBuffer> trace) {
  // The observer is given the configuration id because accept() receives only values, and it needs
  // the id to look up the promise. `storage_` then refers to the acceptor made last.
  storage_ = boost::make_shared<ObservedStorage>(std::move(storage), configurationId, hooks_);
  // The cast is to a reference, so a shared state of another type throws std::bad_cast here
  // instead of failing later. The acceptor sends through the plain sender; only the replica's is
  // observed.
  return boost::make_shared<Acceptor>(local, configurationId, std::move(sender), storage_,
                                      dynamic_cast<CrossReplicaSharedState&>(sharedState),
                                      std::move(trace));
}

boost::shared_ptr<ReplicaRole> SimRoleFactory::makeReplica(
    SharedStateRole& sharedState, const Configuration& configuration,
    boost::shared_ptr<SendStrategy> sender, boost::shared_ptr<AcceptorRole> acceptor,
    PaxosStats& stats, boost::shared_ptr<HeartbeatMonitor> heartbeats,
    std::shared_ptr<kelda::TraceBuffer> trace, const Configuration& successor,
    std::uint32_t alpha) {
  // The configuration's first slot serves as its id for the observing sender. An acceptor of
  // another type would become a null pointer in the pointer cast, whereas the shared state's
  // reference cast throws, so both should come from this factory.
  auto replica = boost::make_shared<SimReplica>(
      hooks_, *ids_, dynamic_cast<CrossReplicaSharedState&>(sharedState), configuration,
      boost::make_shared<ObservingSender>(std::move(sender), configuration.first_slot, hooks_),
      boost::dynamic_pointer_cast<Acceptor>(acceptor), stats, std::move(heartbeats),
      std::move(trace), successor, alpha);
  replicas_.push_back(replica);
  return replica;
}

// The node catches up by state transfer as in production.
boost::shared_ptr<SergeantRole> SimRoleFactory::makeSergeant(
    RsmServices& rsm, StateMachine& stateMachine, SharedStateRole& sharedState,
    boost::shared_ptr<SendStrategy> sender, boost::posix_time::time_duration retryInterval) {
  auto sergeant = boost::make_shared<Sergeant>(rsm, stateMachine,
                                               dynamic_cast<CrossReplicaSharedState&>(sharedState),
                                               std::move(sender), retryInterval);
  // Kept for brokenInvariant(), which also removes the entries of sergeants that are gone.
  sergeants_.push_back(sergeant);
  return sergeant;
}

boost::shared_ptr<SpyRole> SimRoleFactory::makeSpy(const Address& local, const std::string& request,
                                                   const Configuration& configuration,
                                                   boost::shared_ptr<SendStrategy> sender,
                                                   SpyCompletion completion,
                                                   boost::posix_time::time_duration timeout) {
  // The number is used up by the call: with 7 set, this spy is observed as read 7, and the next
  // call finds 0 and gets a plain Spy unless a new number was set.
  const std::uint64_t read = next_read_;
  next_read_ = 0;
  // Without a read number, a read checker or a way to map addresses to nodes there is nothing to
  // report to or about, so the real Spy is returned unwrapped.
  if (read == 0 || hooks_.reads == nullptr || !hooks_.nodeOf)
    return Spy::create(local, request, configuration, std::move(sender), std::move(completion),
                       timeout);
  std::map<int, std::int32_t> weights;
  for (const WeightedReplica& replica : configuration.replicas) {
    const int node = hooks_.nodeOf(replica.address);
    // Replicas at addresses outside the simulation get no weight. For members on nodes 0, 1 and 2
    // with weight 1 each, the map is 0:1, 1:1, 2:1.
    if (node >= 0) weights[node] = replica.weight;
  }
  // Told before the spy sends anything: no answer can come before.
  hooks_.reads->readBegan(read, hooks_.node, configuration.first_slot, weights);
  // The completion goes to the inner Spy unchanged; the wrapper only counts the answer before
  // passing it in.
  return boost::make_shared<ObservedSpy>(
      Spy::create(local, request, configuration, std::move(sender), std::move(completion), timeout),
      read, hooks_);
}

std::string SimRoleFactory::stalledLeader() {
  std::string stalled;
  // No increment in the loop head: erase already returns the next entry, and a second step would
  // skip one.
  for (auto it = replicas_.begin(); it != replicas_.end();) {
    const auto replica = it->lock();
    if (!replica) {
      it = replicas_.erase(it);
      continue;
    }
    // The first stalled Leader found is the answer, but the loop runs on so that the remaining
    // expired entries are still removed.
    if (stalled.empty()) stalled = replica->stalledLeader();
    ++it;
  }
  return stalled;
}

// Asks the shared state's callbacks first, then the sergeants, then each replica followed by its
// Leader. The first breach found is returned and the rest are not asked, so later breaches stay
// unseen in that call.
InvariantBreach SimRoleFactory::brokenInvariant() {
  if (const auto shared = shared_.lock()) {
    if (InvariantBreach breach = shared->callback_manager.brokenInvariant()) return breach;
  }
  for (auto it = sergeants_.begin(); it != sergeants_.end();) {
    const auto sergeant = it->lock();
    if (!sergeant) {
      it = sergeants_.erase(it);
      continue;
    }
    if (InvariantBreach breach = sergeant->broken_invariant()) return breach;
    ++it;
  }
  for (const auto& weak : replicas_) {
    const auto replica = weak.lock();
    // Expired replicas are only skipped here; stalledLeader() is what removes them.
    if (!replica) continue;
    if (InvariantBreach breach = replica->broken_invariant()) return breach;
    if (InvariantBreach breach = replica->leader()->broken_invariant()) {
      // A node can have replicas of several configurations at once, each with its own Leader, so
      // the detail has to say which one broke.
      breach.detail = "configuration " + std::to_string(replica->configuration().first_slot) +
                      ": " + breach.detail;
      return breach;
    }
  }
  // An empty breach tests as false, which is how the callers of such checks above tell that
  // nothing is broken.
  return {};
}

std::string SimRoleFactory::describeReplicas() {
  std::string out;
  for (const auto& weak : replicas_)
    if (const auto replica = weak.lock()) out += (out.empty() ? "" : "; ") + replica->describe();
  return out;
}

std::int64_t SimRoleFactory::gcOut() const {
  const auto shared = shared_.lock();
  // 0 also stands for a node whose shared state is gone.
  return shared ? shared->gc_out() : 0;
}

std::int64_t SimRoleFactory::newestReplicaStart() const {
  // Stays 0 when no replica is alive; with replicas of configurations starting at 1 and 37 the
  // result is 37.
  std::int64_t newest = 0;
  for (const auto& weak : replicas_)
    if (const auto replica = weak.lock())
      newest = std::max(newest, replica->configuration().first_slot);
  return newest;
}

std::vector<Configuration> SimRoleFactory::replicaConfigurations() const {
  std::vector<Configuration> out;
  // Copies in the order the replicas were made, so the result stays valid after they are gone.
  for (const auto& weak : replicas_)
    if (const auto replica = weak.lock()) out.push_back(replica->configuration());
  return out;
}

std::int64_t SimRoleFactory::lastExecuted() const {
  const auto shared = shared_.lock();
  // -1, not 0, marks a node without shared state, which keeps it apart from a state machine that
  // has executed nothing yet.
  return shared ? shared->state_machine.getLastExecuted() : -1;
}

std::optional<std::pair<std::int64_t, ProposalId>> unperformableOf(
    const CrossReplicaSharedState* state) {
  // A null state and a state with no unperformable request give the same empty result.
  if (state == nullptr || !state->unperformable) return std::nullopt;
  return std::make_pair(state->unperformable->slot, state->unperformable->request.id);
}

std::optional<std::pair<std::int64_t, ProposalId>> SimRoleFactory::unperformable() const {
  // The temporary from lock() lives until the call has returned, so the raw pointer stays valid
  // inside it; the returned slot and id are copies.
  return unperformableOf(shared_.lock().get());
}

bool SimRoleFactory::decisionConflict() const {
  const auto shared = shared_.lock();
  // Without shared state the answer is false, so a conflict can be seen only while that state is
  // alive.
  return shared && shared->decision_conflict;
}

}  // namespace sim
}  // namespace paxos
}  // namespace raru
