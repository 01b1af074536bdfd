#include "raru/paxos/sim/simroles.h"

#include <algorithm>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/eventloop.h"
#include "common/classlib/timerqueue.h"
#include "net/messaging/thriftdeserializer.h"
#include "raru/paxos/acceptor.h"
#include "raru/paxos/commander.h"
#include "raru/paxos/crossreplicasharedstate.h"
#include "raru/paxos/leader.h"
#include "raru/paxos/rolemessages.h"
#include "raru/paxos/scout.h"
#include "raru/paxos/sendstrategy.h"
#include "raru/paxos/sergeant.h"
#include "raru/paxos/sim/readchecker.h"
#include "raru/paxos/sim/simreplica.h"
#include "raru/paxos/slotwindow.h"
#include "raru/paxos/spy.h"
#include "raru/paxos/statemachine.h"

namespace raru {
namespace paxos {
namespace sim {

namespace {

constexpr std::uint64_t kMilli = 1000;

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
    inner_->when_durable([hooks, configurationId, ballot] {
      hooks.checker->promised(hooks.node, configurationId, ballot);
    });
  }
  void accept(const std::vector<PValue>& batch) override {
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
  void erase_all() override { inner_->erase_all(); }
  std::int64_t min_accepted_slot() override { return inner_->min_accepted_slot(); }
  void prune(std::int64_t slot) override { inner_->prune(slot); }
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
  std::vector<std::uint8_t> bytes;
  for (const auto& buffer : body)
    bytes.insert(bytes.end(), buffer->data(), buffer->data() + buffer->size());
  return bytes;
}

SlotProposal read_decision_body(const net::messaging::BufferVector& body) {
  const std::vector<std::uint8_t> bytes = bodyBytes(body);
  net::messaging::ThriftDeserializer reader;
  reader.reset(bytes.data(), bytes.size());
  return read_decision(reader);
}

class NullSergeant : public SergeantRole {
 public:
  void handle_message(const Address&, MessageType, net::messaging::ThriftDeserializer&) override {}
  void check_leader_progress(const Configuration&, const std::map<Address, std::int64_t>&,
                             const Address&, std::int64_t) override {}
  void request_sync(const Configuration&, const std::map<Address, std::int64_t>&,
                    const Address&) override {}
};

class NullSpy : public SpyRole {
 public:
  void handle_message(const Address&, MessageType, net::messaging::ThriftDeserializer&) override {}
  void stop() override {}
};

// A client read's real Spy, as the read checker sees it: every answer
// delivered to the spy is told to the checker before the spy counts it, so
// that a completion on that answer finds it counted.
class ObservedSpy : public SpyRole {
 public:
  ObservedSpy(boost::shared_ptr<Spy> spy, std::uint64_t read, SimHooks hooks)
      : spy_(std::move(spy)), read_(read), hooks_(std::move(hooks)) {}
  void handle_message(const Address& from, MessageType type,
                      net::messaging::ThriftDeserializer& reader) override {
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
      hooks_.checker->p2aSent(configuration_id_, value);
    }
    // The real Replica's Leader is not ours to wrap: what it decided shows
    // in the decisions it sends.
    if (type == msg_decision && body && hooks_.alive() && !hooks_.standIn) {
      const SlotProposal decision = read_decision_body(*body);
      hooks_.checker->decisionSent(hooks_.node, decision.slot, decision.proposal);
      if (hooks_.deciders != nullptr) hooks_.deciders->insert(hooks_.node);
    }
    return inner_->send(to, type, body);
  }

 private:
  const boost::shared_ptr<SendStrategy> inner_;
  const std::int64_t configuration_id_;
  const SimHooks hooks_;
};

// The real Leader; its Commanders' decisions are reported to the checker
// (decision-certificate) before the Leader takes them.
class SimLeader : public Leader {
 public:
  template <typename... Args>
  SimLeader(SimHooks hooks, Args&&... args) : Leader(std::forward<Args>(args)...), hooks_(hooks) {}

  void decision(const PValue& pvalue) override {
    if (hooks_.alive()) {
      hooks_.checker->chosen(hooks_.node, pvalue);
      if (hooks_.deciders != nullptr) hooks_.deciders->insert(hooks_.node);
    }
    Leader::decision(pvalue);
  }

 private:
  const SimHooks hooks_;
};

}  // namespace

// A stand-in for the replica of one configuration on one node, in front of
// the real Leader: it owns the configuration's slot window, Acceptor and
// Leader; places client commands and forwarded proposals (msg_propose) in
// its window and hands them to the Leader; takes decisions into the window
// and performs them in slot order on the state machine (whose last executed
// slot is durable), telling the Leader through shutdown_slot; announces its
// last executed slot to the configuration (msg_slot_status) and learns the
// others'; and now and then fills each free run of its window with one NOOP,
// as a configuration that ends does. Runs on the node's loop.
class StandInReplica : public ReplicaRole, public boost::enable_shared_from_this<StandInReplica> {
 public:
  StandInReplica(SimHooks hooks, CrossReplicaSharedState& shared,
                 const Configuration& configuration, boost::shared_ptr<SendStrategy> sender,
                 boost::shared_ptr<Acceptor> acceptor, StatsCollector& stats,
                 boost::shared_ptr<HeartbeatMonitor> heartbeats,
                 std::shared_ptr<kelda::TraceBuffer> trace, std::uint32_t alpha)
      : hooks_(hooks),
        shared_(shared),
        local_(shared.local_address),
        state_machine_(shared.state_machine),
        configuration_(configuration),
        sender_(std::move(sender)),
        acceptor_(std::move(acceptor)),
        window_(configuration.first_slot, SlotWindow::kNoLastSlot, alpha, &state_machine_) {
    leader_ = boost::make_shared<SimLeader>(
        hooks_, configuration_, local_, state_machine_, window_, *shared.id_generator,
        boost::shared_ptr<SergeantRole>(),
        boost::make_shared<ObservingSender>(sender_, configuration_.first_slot, hooks_), shared_,
        std::move(trace), stats, std::move(heartbeats), *acceptor_);
  }

  // A crash drops the replica off the loop, with the loop's timers.
  ~StandInReplica() override {
    if (kelda::EventLoop::current() != nullptr) {
      if (status_timer_) kelda::stopTimerOnCurrentLoop(status_timer_);
      if (fill_timer_) kelda::stopTimerOnCurrentLoop(fill_timer_);
    }
    leader_->stop();
  }

  void start() override {
    hooks_.checker->restarted(hooks_.node, state_machine_.getLastExecuted());
    const boost::weak_ptr<StandInReplica> self = shared_from_this();
    status_timer_ = kelda::FunctionTimer::create([self] {
      if (const auto replica = self.lock()) replica->announce();
    });
    fill_timer_ = kelda::FunctionTimer::create([self] {
      if (const auto replica = self.lock()) replica->fill();
    });
    started_ = true;
    leader_->start();
    rearm(status_timer_, 1000, 4000);
    rearm(fill_timer_, 3000, 15000);
  }

  void handle_message(const Address& sender, MessageType type,
                      net::messaging::ThriftDeserializer& reader) override {
    // Whatever a role does with the message, this replica stays alive until
    // the call returns.
    const auto keep = shared_from_this();
    switch (type) {
      case msg_p1a:
        acceptor_->handle_p1a(sender, reader);
        break;
      case msg_p2a:
        acceptor_->handle_p2a(sender, reader);
        break;
      case msg_p1b:
      case msg_p2b:
        leader_->handle_message(sender, type, reader);
        break;
      case msg_propose: {
        const SlotProposal body = read_propose(reader);
        handlePropose(sender, body.slot, body.proposal);
        break;
      }
      case msg_decision: {
        const SlotProposal body = read_decision(reader);
        handleDecision(body.slot, body.proposal);
        break;
      }
      case msg_slot_status: {
        const SlotStatusBody body = read_slot_status(reader);
        if (shared_.peer_last_executed(sender) < body.last_exec)
          shared_.set_peer_last_executed(sender, body.last_exec);
        const auto known = body.known_last_executed.find(local_);
        if (known != body.known_last_executed.end())
          shared_.update_peer_knows_my_last_executed(sender, known->second);
        break;
      }
      default:
        break;
    }
  }

  bool handle_heartbeat(const Address&, std::int64_t leaderLastExecuted,
                        const BallotNumber& ballot) override {
    leader_->handle_heartbeat(leaderLastExecuted, ballot);
    return true;
  }
  const Configuration& configuration() const override { return configuration_; }
  void set_successor_configuration(const Configuration&) override {}
  bool contains_local_replica() override { return true; }
  bool is_done() override { return false; }
  void catch_up() override {}
  ErrorCode submit(const std::string&, ProposalCallback) override { return err_success; }
  ErrorCode submit_reconfigure(const std::set<WeightedReplica>&, std::int64_t,
                               ProposalCallback) override {
    return err_success;
  }
  ErrorCode submit_destroy(ProposalCallback) override { return err_success; }
  ErrorCode propose(const Proposal& proposal) override { return tryPropose(proposal, true); }

  // A client's command, unless this node knows it decided or holds it
  // already (a client re-submits until it hears of a decision).
  void submitCommand(const Proposal& command) {
    if (decided_ids_.count(command.id) > 0) return;
    // Client commands are placed inside the active range only.
    const SlotRange active = window_.active_range();
    for (std::int64_t slot = active.first; slot < active.end; ++slot) {
      const auto entry = window_.find(slot);
      if (entry != window_.end() && entry->second.state == SlotState::placed &&
          entry->second.proposal.id == command.id)
        return;
    }
    tryPropose(command, true);
  }

  // Empty when the Leader can wake up by itself; otherwise how it stands.
  // The Leader's first broken invariant, or an empty breach.
  InvariantBreach brokenInvariant() const { return leader_->broken_invariant(); }

  std::string stalledLeader() const {
    if (!started_) return "";
    const Leader& leader = *leader_;
    if (leader.scout() || leader.activation_timer_running() || leader.delayed_activations() > 0 ||
        (leader.is_active() && leader.heartbeat_timer_running()))
      return "";
    std::ostringstream out;
    out << "no Scout, no activation timer, no delayed activation; ballot "
        << leader.current_ballot() << (leader.is_active() ? ", active without heartbeat timer" : "")
        << ", last executed " << state_machine_.getLastExecuted();
    return out.str();
  }

 private:
  std::int64_t lastExecuted() { return state_machine_.getLastExecuted(); }

  void rearm(const std::shared_ptr<kelda::FunctionTimer>& timer, std::uint64_t lowMillis,
             std::uint64_t highMillis) {
    kelda::stopTimerOnCurrentLoop(timer);
    timer->setDuration(boost::posix_time::microseconds(static_cast<std::int64_t>(
        hooks_.random->between(lowMillis * kMilli, highMillis * kMilli))));
    kelda::startTimerOnCurrentLoop(timer);
  }

  // Places a proposal in the next free slot and hands it to the Leader, or
  // queues it while the window is full or this replica is behind. Returns 0
  // when placed or queued, 1 when neither.
  ErrorCode tryPropose(const Proposal& proposal, bool mayEnqueue) {
    const std::int64_t le = lastExecuted();
    const bool caughtUp = le >= configuration_.first_slot - 1;
    if (caughtUp && window_.has_available()) {
      const std::int64_t slot = window_.next_available();
      window_.add(slot, proposal, SlotState::placed);
      leader_->propose(slot, proposal);
      return err_success;
    }
    if (mayEnqueue && shared_.proposal_queue.push(proposal)) return err_success;
    return static_cast<ErrorCode>(1);
  }

  void drainQueue() {
    while (shared_.proposal_queue.size() > 0) {
      const Proposal front = shared_.proposal_queue.front();
      if (decided_ids_.count(front.id) == 0 && tryPropose(front, false) != err_success) return;
      shared_.proposal_queue.pop();
    }
  }

  void handlePropose(const Address& from, std::int64_t slot, const Proposal& proposal) {
    if (slot <= lastExecuted()) return;
    const auto entry = window_.find(slot);
    if (entry != window_.end() && entry->second.state == SlotState::placed) return;
    if (slot > window_.last_slot() || !window_.has_available()) return;
    if (entry != window_.end()) {
      // Decided here already: the proposer learns it.
      sender_->send(from, msg_decision, serialize_slot_proposal(slot, entry->second.proposal));
      return;
    }
    window_.add(slot, proposal, SlotState::placed);
    leader_->propose(slot, proposal);
  }

  void handleDecision(std::int64_t slot, const Proposal& proposal) {
    if (hooks_.alive()) hooks_.checker->decided(hooks_.node, slot, proposal);
    decided_ids_.insert(proposal.id);
    const std::int64_t count = slotsCovered(proposal);
    const Proposal one = oneSlot(proposal);
    std::vector<Proposal> displaced;
    for (std::int64_t s = slot; s < slot + count; ++s) {
      if (s <= lastExecuted()) {
        leader_->shutdown_slot(s);
        continue;
      }
      const auto entry = window_.find(s);
      if (entry == window_.end()) {
        window_.add(s, one, SlotState::decided);
        continue;
      }
      if (entry->second.proposal.id != one.id && isIssuedBy(entry->second.proposal, local_))
        displaced.push_back(entry->second.proposal);
      // The decided value also over a proposal of its id: a forwarded NOOP
      // run keeps its count here, and answering a msg_propose with it would
      // decide slots this decision did not cover.
      entry->second.proposal = one;
      entry->second.state = SlotState::decided;
    }
    performDecisions();
    for (std::int64_t s = slot; s < slot + count; ++s) leader_->shutdown_slot(s);
    for (const Proposal& lost : displaced)
      if (lost.type != ProposalType::NOOP) tryPropose(lost, true);
    drainQueue();
  }

  // Decided slots in order from the last executed one; a run of NOOPs is
  // executed as one, or over by the command that follows it.
  void performDecisions() {
    std::vector<std::pair<std::int64_t, Proposal>> noops;
    for (;;) {
      const std::int64_t expected = lastExecuted() + 1 + static_cast<std::int64_t>(noops.size());
      if (expected < window_.first_slot() || expected > window_.last_slot()) break;
      const auto entry = window_.find(expected);
      if (entry == window_.end() || entry->second.state == SlotState::placed) break;
      const Proposal proposal = entry->second.proposal;
      window_.erase(entry);
      // A client hands its command to another node when no decision came
      // back in time, so one command may be decided in two slots: the
      // later one is performed as a NOOP, or the state machine would run
      // the command twice (the vault refuses that, and performing would
      // stop there for good).
      if (proposal.type == ProposalType::NOOP || performedBefore(proposal, expected)) {
        noops.emplace_back(expected, proposal);
        continue;
      }
      state_machine_.execute(proposal.id, expected, proposal.operation);
      reportApplied(noops);
      noops.clear();
      if (hooks_.alive()) hooks_.checker->applied(hooks_.node, expected, proposal);
    }
    if (!noops.empty()) {
      state_machine_.executeNoOps(noops.back().first);
      reportApplied(noops);
    }
  }

  // Whether the state machine's operation log holds `command` at a slot
  // below `slot` (durable, so also across restarts).
  bool performedBefore(const Proposal& command, std::int64_t slot) {
    std::vector<OperationLogEntry> entries;
    state_machine_.getOperationResult(command.id.client_id, configuration_.first_slot, slot - 1,
                                      entries);
    for (const OperationLogEntry& entry : entries)
      if (entry.id == command.id) return true;
    return false;
  }

  void reportApplied(const std::vector<std::pair<std::int64_t, Proposal>>& slots) {
    if (!hooks_.alive()) return;
    for (const auto& applied : slots)
      hooks_.checker->applied(hooks_.node, applied.first, applied.second);
  }

  // Tells the other replicas how far this one executed and what it knows
  // of theirs.
  void announce() {
    std::list<Address> peers;
    for (const WeightedReplica& replica : configuration_.replicas)
      if (replica.address != local_) peers.push_back(replica.address);
    broadcast(sender_, peers, msg_slot_status,
              serialize_slot_status(lastExecuted(), shared_.last_executed_by_peer()));
    rearm(status_timer_, 1000, 4000);
  }

  // Now and then each free run of the active window gets one NOOP that
  // covers it.
  void fill() {
    rearm(fill_timer_, 3000, 15000);
    if (!hooks_.random->chance(0.5) || lastExecuted() < configuration_.first_slot - 1) return;
    std::vector<SlotRange> free;
    window_.free_ranges(window_.active_range(), free);
    for (const SlotRange& run : free) {
      Proposal noop =
          makeProposal(hostGuid(local_), static_cast<std::int64_t>(shared_.id_generator->next()),
                       ProposalType::NOOP, "1");
      for (std::int64_t s = run.first; s < run.end; ++s) window_.add(s, noop, SlotState::placed);
      noop.operation = std::to_string(run.end - run.first);
      if (hooks_.alive()) hooks_.checker->proposed(noop);
      leader_->propose(run.first, noop);
    }
  }

  const SimHooks hooks_;
  CrossReplicaSharedState& shared_;
  const Address local_;
  StateMachine& state_machine_;
  const Configuration configuration_;
  const boost::shared_ptr<SendStrategy> sender_;
  const boost::shared_ptr<Acceptor> acceptor_;
  SlotWindow window_;
  boost::shared_ptr<Leader> leader_;
  bool started_ = false;
  std::shared_ptr<kelda::FunctionTimer> status_timer_;
  std::shared_ptr<kelda::FunctionTimer> fill_timer_;
  // Proposal ids this node saw decided (memory only).
  std::set<ProposalId> decided_ids_;
};

boost::shared_ptr<SharedStateRole> SimRoleFactory::makeSharedState(
    const Address& local, StateMachine& stateMachine, boost::shared_ptr<IdGenerator> ids,
    ReproposalHook repropose, std::int64_t historyPreservationLength,
    MessageDispatcher& dispatcher) {
  ids_ = boost::make_shared<RecordingIds>(std::move(ids));
  auto shared = boost::make_shared<CrossReplicaSharedState>(
      local, stateMachine, ids_, std::move(repropose), historyPreservationLength, dispatcher);
  if (hooks_.batchSize > 0) shared->batch_size = hooks_.batchSize;
  shared_ = shared;
  return shared;
}

boost::shared_ptr<AcceptorRole> SimRoleFactory::makeAcceptor(
    std::int64_t configurationId, const Address& local,
    boost::shared_ptr<Acceptor::Storage> storage, boost::shared_ptr<SendStrategy> sender,
    SharedStateRole& sharedState, std::shared_ptr<kelda::TraceBuffer> trace) {
  storage_ = boost::make_shared<ObservedStorage>(std::move(storage), configurationId, hooks_);
  return boost::make_shared<Acceptor>(local, configurationId, std::move(sender), storage_,
                                      dynamic_cast<CrossReplicaSharedState&>(sharedState),
                                      std::move(trace));
}

boost::shared_ptr<ReplicaRole> SimRoleFactory::makeReplica(
    SharedStateRole& sharedState, const Configuration& configuration,
    boost::shared_ptr<SendStrategy> sender, boost::shared_ptr<AcceptorRole> acceptor,
    StatsCollector& stats, boost::shared_ptr<HeartbeatMonitor> heartbeats,
    std::shared_ptr<kelda::TraceBuffer> trace, const Configuration& successor,
    std::uint32_t alpha) {
  if (!hooks_.standIn) {
    auto replica = boost::make_shared<SimReplica>(
        hooks_, *ids_, dynamic_cast<CrossReplicaSharedState&>(sharedState), configuration,
        boost::make_shared<ObservingSender>(std::move(sender), configuration.first_slot, hooks_),
        boost::dynamic_pointer_cast<Acceptor>(acceptor), stats, std::move(heartbeats),
        std::move(trace), successor, alpha);
    replicas_.push_back(replica);
    return replica;
  }
  auto replica = boost::make_shared<StandInReplica>(
      hooks_, dynamic_cast<CrossReplicaSharedState&>(sharedState), configuration, std::move(sender),
      boost::dynamic_pointer_cast<Acceptor>(acceptor), stats, std::move(heartbeats),
      std::move(trace), alpha);
  replica_ = replica;
  return replica;
}

// The real Replica's node catches up by state transfer as in production;
// the stand-in keeps none.
boost::shared_ptr<SergeantRole> SimRoleFactory::makeSergeant(
    RsmServices& rsm, StateMachine& stateMachine, SharedStateRole& sharedState,
    boost::shared_ptr<SendStrategy> sender, boost::posix_time::time_duration retryInterval) {
  if (hooks_.standIn) return boost::make_shared<NullSergeant>();
  return boost::make_shared<Sergeant>(rsm, stateMachine,
                                      dynamic_cast<CrossReplicaSharedState&>(sharedState),
                                      std::move(sender), retryInterval);
}

boost::shared_ptr<SpyRole> SimRoleFactory::makeSpy(const Address& local, const std::string& request,
                                                   const Configuration& configuration,
                                                   boost::shared_ptr<SendStrategy> sender,
                                                   SpyCompletion completion,
                                                   boost::posix_time::time_duration timeout) {
  if (hooks_.standIn) return boost::make_shared<NullSpy>();
  const std::uint64_t read = next_read_;
  next_read_ = 0;
  if (read == 0 || hooks_.reads == nullptr || !hooks_.nodeOf)
    return Spy::create(local, request, configuration, std::move(sender), std::move(completion),
                       timeout);
  std::map<int, std::int32_t> weights;
  for (const WeightedReplica& replica : configuration.replicas) {
    const int node = hooks_.nodeOf(replica.address);
    if (node >= 0) weights[node] = replica.weight;
  }
  // Told before the spy sends anything: no answer can come before.
  hooks_.reads->readBegan(read, hooks_.node, configuration.first_slot, weights);
  return boost::make_shared<ObservedSpy>(
      Spy::create(local, request, configuration, std::move(sender), std::move(completion), timeout),
      read, hooks_);
}

void SimRoleFactory::submit(const Proposal& command) {
  if (const auto replica = replica_.lock()) replica->submitCommand(command);
}

std::string SimRoleFactory::stalledLeader() {
  if (hooks_.standIn) {
    const auto replica = replica_.lock();
    return replica ? replica->stalledLeader() : std::string();
  }
  std::string stalled;
  for (auto it = replicas_.begin(); it != replicas_.end();) {
    const auto replica = it->lock();
    if (!replica) {
      it = replicas_.erase(it);
      continue;
    }
    if (stalled.empty()) stalled = replica->stalledLeader();
    ++it;
  }
  return stalled;
}

InvariantBreach SimRoleFactory::brokenInvariant() {
  if (const auto shared = shared_.lock()) {
    if (InvariantBreach breach = shared->callback_manager.brokenInvariant()) return breach;
  }
  if (hooks_.standIn) {
    const auto replica = replica_.lock();
    return replica ? replica->brokenInvariant() : InvariantBreach();
  }
  for (const auto& weak : replicas_) {
    const auto replica = weak.lock();
    if (!replica) continue;
    if (InvariantBreach breach = replica->broken_invariant()) return breach;
    if (InvariantBreach breach = replica->leader()->broken_invariant()) {
      breach.detail = "configuration " + std::to_string(replica->configuration().first_slot) +
                      ": " + breach.detail;
      return breach;
    }
  }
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
  return shared ? shared->gc_out() : 0;
}

std::int64_t SimRoleFactory::lastExecuted() const {
  const auto shared = shared_.lock();
  return shared ? shared->state_machine.getLastExecuted() : -1;
}

bool SimRoleFactory::decisionConflict() const {
  const auto shared = shared_.lock();
  return shared && shared->decision_conflict;
}

}  // namespace sim
}  // namespace paxos
}  // namespace raru
