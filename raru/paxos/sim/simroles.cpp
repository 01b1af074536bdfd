#include "raru/paxos/sim/simroles.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/eventloop.h"
#include "common/classlib/timerqueue.h"
#include "net/messaging/thriftdeserializer.h"
#include "raru/paxos/acceptor.h"
#include "raru/paxos/commander.h"
#include "raru/paxos/crossreplicasharedstate.h"
#include "raru/paxos/scout.h"
#include "raru/paxos/scupcalls.h"
#include "raru/paxos/sendstrategy.h"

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
      : inner_(std::move(inner)), configurationId_(configurationId), hooks_(hooks) {}

  BallotNumber get_ballot_number(std::int64_t configurationId) override {
    return inner_->get_ballot_number(configurationId);
  }
  void set_ballot_number(std::int64_t configurationId, const BallotNumber& ballot) override {
    inner_->set_ballot_number(configurationId, ballot);
    hooks_.checker->promised(hooks_.node, configurationId, ballot);
  }
  void accept(const std::vector<PValue>& batch) override {
    const BallotNumber promise = inner_->get_ballot_number(configurationId_);
    inner_->accept(batch);
    for (const auto& value : batch) hooks_.checker->accepted(hooks_.node, promise, value);
  }
  void accepted_after(std::int64_t slot, std::set<PValue>& values) override {
    inner_->accepted_after(slot, values);
  }
  void erase_all() override { inner_->erase_all(); }
  std::int64_t min_accepted_slot() override { return inner_->min_accepted_slot(); }
  void prune(std::int64_t slot) override { inner_->prune(slot); }

 private:
  const boost::shared_ptr<Acceptor::Storage> inner_;
  const std::int64_t configurationId_;
  const SimHooks hooks_;
};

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

}  // namespace

// The test replica role and the test proposer of one configuration on one
// node. Replica: routes msg_p1a and msg_p2a to the real Acceptor, msg_p1b to
// the Scout, msg_p2b to the Commander of its slot, and learns msg_decision,
// applying decided slots to the state machine in order. Proposer: while it
// holds client commands, campaigns with a Scout above its acceptor's
// promise after a random back-off; once
// adopted, drives every open slot with a Commander (the highest-ballot
// value the acceptors reported, else a NOOP for a gap, else a client
// command), and re-ballots the Commanders still running with set_ballot,
// as the Leader does. Preempted, it backs off at random and campaigns again.
// Runs on the node's loop.
class SimReplica : public ReplicaRole,
                   public SCUpcalls,
                   public boost::enable_shared_from_this<SimReplica> {
 public:
  SimReplica(SimHooks hooks, const Address& local, CrossReplicaSharedState& shared,
             StateMachine& stateMachine, const Configuration& configuration,
             boost::shared_ptr<SendStrategy> sender, boost::shared_ptr<Acceptor> acceptor,
             boost::shared_ptr<Acceptor::Storage> storage)
      : hooks_(hooks),
        local_(local),
        shared_(shared),
        stateMachine_(stateMachine),
        configuration_(configuration),
        sender_(std::move(sender)),
        acceptor_(std::move(acceptor)),
        storage_(std::move(storage)),
        ballot_(nullBallot),
        highestSeen_(nullBallot) {}

  // A crash drops the replica off the loop, with the loop's timers.
  ~SimReplica() override {
    if (campaignTimer_ && kelda::EventLoop::current() != nullptr)
      kelda::stopTimerOnCurrentLoop(campaignTimer_);
    if (scout_) scout_->stop();
    for (auto& entry : commanders_) entry.second->stop();
  }

  void start() override {
    lastApplied_ = stateMachine_.getLastExecuted();
    hooks_.checker->restarted(hooks_.node, lastApplied_);
    const boost::weak_ptr<SimReplica> self = shared_from_this();
    campaignTimer_ = kelda::FunctionTimer::create([self] {
      if (const auto replica = self.lock()) replica->campaign();
    });
    backOff();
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
        if (scout_) {
          const auto scout = scout_;
          scout->handle_message(sender, type, reader);
        }
        break;
      case msg_p2b: {
        const std::int64_t slot = reader.readI64();
        const auto found = commanders_.find(slot);
        if (found != commanders_.end()) {
          const auto commander = found->second;
          commander->handle_message(sender, type, reader);
        }
        break;
      }
      case msg_decision: {
        const std::int64_t slot = reader.readI64();
        Proposal proposal;
        reader.read(proposal);
        learn(slot, proposal);
        break;
      }
      default:
        break;
    }
  }

  bool handle_heartbeat(const Address&, std::int64_t, const BallotNumber&) override { return true; }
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
  ErrorCode propose(const Proposal&) override { return err_success; }

  // A client's command: queued, and proposed at once when this node leads.
  void submitCommand(const Proposal& command) {
    if (decidedIds_.count(command.id) > 0) return;
    for (const auto& queued : queue_)
      if (queued.id == command.id) return;
    queue_.push_back(command);
    proposeQueued();
  }

  // SCUpcalls.
  void adopted(const BallotNumber& ballot, const std::set<PValue>& accepted,
               std::int64_t) override {
    if (scout_) {
      scout_->stop();
      scout_.reset();
    }
    active_ = true;
    ballot_ = ballot;
    // The value of the highest ballot per open slot.
    std::map<std::int64_t, PValue> best;
    std::int64_t highest = lastApplied_;
    for (const auto& value : accepted) {
      if (value.slot_number <= lastApplied_ || decided_.count(value.slot_number) > 0) continue;
      highest = std::max(highest, value.slot_number);
      const auto inserted = best.emplace(value.slot_number, value);
      if (!inserted.second && inserted.first->second.ballot_number < value.ballot_number)
        inserted.first->second = value;
    }
    // Running Commanders go on under the new ballot, as the Leader
    // re-ballots its registry; one whose slot was found holding another
    // value is replaced before it sends again.
    std::vector<std::int64_t> replace;
    for (auto& entry : commanders_) {
      const auto found = best.find(entry.first);
      if (found != best.end() && found->second.proposal != entry.second->pvalue().proposal) {
        replace.push_back(entry.first);
        continue;
      }
      entry.second->set_ballot(ballot);
      reportP2a(entry.second->pvalue());
    }
    for (const auto& entry : best)
      if (commanders_.count(entry.first) == 0 ||
          std::find(replace.begin(), replace.end(), entry.first) != replace.end())
        drive(entry.first, entry.second.proposal);
    for (std::int64_t slot = lastApplied_ + 1; slot < highest; ++slot)
      if (best.count(slot) == 0 && commanders_.count(slot) == 0 && decided_.count(slot) == 0)
        drive(slot, noop());
    proposeQueued();
  }

  void preempted(const BallotNumber& ballot) override {
    if (highestSeen_ < ballot) highestSeen_ = ballot;
    if (ballot_ < ballot && active_) {
      active_ = false;
      backOff();
    }
  }

  void decision(const PValue& value) override {
    if (hooks_.alive()) hooks_.checker->chosen(hooks_.node, value);
  }

 private:
  Proposal noop() {
    const Proposal p = makeProposal(toBinaryString(hostGuid(local_)),
                                    static_cast<std::int64_t>(hooks_.random->next() >> 2),
                                    ProposalType::NOOP, "1");
    hooks_.checker->proposed(p);
    return p;
  }

  void reportP2a(const PValue& value) {
    if (hooks_.alive()) hooks_.checker->p2aSent(configuration_.first_slot, value);
  }

  void backOff() {
    kelda::stopTimerOnCurrentLoop(campaignTimer_);
    campaignTimer_->setDuration(boost::posix_time::microseconds(
        static_cast<std::int64_t>(hooks_.random->between(100 * kMilli, 4000 * kMilli))));
    kelda::startTimerOnCurrentLoop(campaignTimer_);
  }

  // Only a node that holds client commands campaigns: a quiet system keeps
  // its leader, and a node whose commands wait takes over.
  void campaign() {
    if (active_) return;
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                [this](const Proposal& p) { return decidedIds_.count(p.id) > 0; }),
                 queue_.end());
    if (queue_.empty()) {
      backOff();
      return;
    }
    if (scout_) {
      scout_->stop();
      scout_.reset();
    }
    BallotNumber above = storage_->get_ballot_number(configuration_.first_slot);
    if (above < highestSeen_) above = highestSeen_;
    if (above < ballot_) above = ballot_;
    ballot_ = makeBallotNumber(above.number + 1, local_);
    scout_ = Scout::create(*this, configuration_, ballot_, sender_, lastApplied_, &shared_);
    backOff();  // campaigns again unless adopted meanwhile
  }

  void drive(std::int64_t slot, const Proposal& proposal) {
    PValue value;
    value.ballot_number = ballot_;
    value.slot_number = slot;
    value.proposal = proposal;
    const auto running = commanders_.find(slot);
    if (running != commanders_.end()) running->second->stop();
    reportP2a(value);
    commanders_[slot] = Commander::create(*this, configuration_, value, sender_);
  }

  void proposeQueued() {
    if (!active_) return;
    while (!queue_.empty()) {
      std::int64_t slot = lastApplied_ + 1;
      while (decided_.count(slot) > 0 || commanders_.count(slot) > 0) ++slot;
      const Proposal command = queue_.front();
      queue_.pop_front();
      if (decidedIds_.count(command.id) == 0) drive(slot, command);
    }
  }

  void learn(std::int64_t slot, const Proposal& proposal) {
    if (slot <= lastApplied_ || decided_.count(slot) > 0) return;
    if (hooks_.alive()) hooks_.checker->decided(hooks_.node, slot, proposal);
    decided_[slot] = proposal;
    decidedIds_.insert(proposal.id);
    const auto running = commanders_.find(slot);
    if (running != commanders_.end()) {
      // A command of ours that lost its slot goes back in the queue.
      const Proposal mine = running->second->pvalue().proposal;
      running->second->stop();
      commanders_.erase(running);
      if (mine.type == ProposalType::MODIFY && decidedIds_.count(mine.id) == 0)
        queue_.push_back(mine);
    }
    perform();
    proposeQueued();
  }

  void perform() {
    for (auto next = decided_.find(lastApplied_ + 1); next != decided_.end();
         next = decided_.find(lastApplied_ + 1)) {
      const std::int64_t slot = next->first;
      const Proposal proposal = next->second;
      if (proposal.type == ProposalType::NOOP)
        stateMachine_.executeNoOps(slot);
      else
        stateMachine_.execute(proposal.id, slot, proposal.operation);
      lastApplied_ = slot;
      decided_.erase(next);
      if (hooks_.alive()) hooks_.checker->applied(hooks_.node, slot, proposal);
    }
  }

  const SimHooks hooks_;
  const Address local_;
  CrossReplicaSharedState& shared_;
  StateMachine& stateMachine_;
  const Configuration configuration_;
  const boost::shared_ptr<SendStrategy> sender_;
  const boost::shared_ptr<Acceptor> acceptor_;
  const boost::shared_ptr<Acceptor::Storage> storage_;

  std::shared_ptr<kelda::FunctionTimer> campaignTimer_;
  boost::shared_ptr<Scout> scout_;
  std::map<std::int64_t, boost::shared_ptr<Commander>> commanders_;
  bool active_ = false;
  BallotNumber ballot_;
  BallotNumber highestSeen_;
  std::int64_t lastApplied_ = 0;
  // Decided and not applied yet (gaps before them).
  std::map<std::int64_t, Proposal> decided_;
  std::set<ProposalId> decidedIds_;
  std::deque<Proposal> queue_;
};

boost::shared_ptr<SharedStateRole> SimRoleFactory::makeSharedState(
    const Address& local, StateMachine& stateMachine, boost::shared_ptr<IdGenerator> ids,
    ReproposalHook repropose, std::int64_t historyPreservationLength,
    MessageDispatcher& dispatcher) {
  stateMachine_ = &stateMachine;
  local_ = local;
  return boost::make_shared<CrossReplicaSharedState>(local, stateMachine, std::move(ids),
                                                     std::move(repropose),
                                                     historyPreservationLength, dispatcher);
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
    StatsCollector&, boost::shared_ptr<HeartbeatMonitor>, std::shared_ptr<kelda::TraceBuffer>,
    const Configuration&, std::uint32_t) {
  auto replica = boost::make_shared<SimReplica>(
      hooks_, local_, dynamic_cast<CrossReplicaSharedState&>(sharedState), *stateMachine_,
      configuration, std::move(sender), boost::dynamic_pointer_cast<Acceptor>(acceptor), storage_);
  replica_ = replica;
  return replica;
}

boost::shared_ptr<SergeantRole> SimRoleFactory::makeSergeant(RsmServices&, StateMachine&,
                                                             SharedStateRole&,
                                                             boost::shared_ptr<SendStrategy>,
                                                             boost::posix_time::time_duration) {
  return boost::make_shared<NullSergeant>();
}

boost::shared_ptr<SpyRole> SimRoleFactory::makeSpy(const Address&, const std::string&,
                                                   const Configuration&,
                                                   boost::shared_ptr<SendStrategy>, SpyCompletion,
                                                   boost::posix_time::time_duration) {
  return boost::make_shared<NullSpy>();
}

void SimRoleFactory::submit(const Proposal& command) {
  if (const auto replica = replica_.lock()) replica->submitCommand(command);
}

}  // namespace sim
}  // namespace paxos
}  // namespace raru
