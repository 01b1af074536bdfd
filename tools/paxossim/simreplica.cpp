/*
 * Puts reporting around a node's real Replica and state machine, so that the invariant checker
 * hears what the node learned, placed and performed while the wrapped objects do the work. A
 * received decision is noted slot by slot in the hooks' `learned` map; the observed state machine
 * later reads that map to say what filled the slots a perform covered, then drops them. For
 * submissions, ids are captured around the Replica's call and the proposal is rebuilt from the
 * number drawn. Performs are told to the checker only once the store calls them durable and the
 * node is still alive.
 */
#include "tools/paxossim/simreplica.h"

#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/roles/crossreplicasharedstate.h"
#include "raru/paxos/roles/leader.h"
#include "raru/paxos/roles/rolemessages.h"
#include "tools/paxossim/readchecker.h"
#include "tools/paxossim/simstorefaults.h"

namespace raru {
namespace paxos {
namespace sim {

// Only the first id after capture() is kept: the flag drops at once, so a later draw in the same
// submission cannot replace it. If 7 and then 8 are drawn, captured() gives 7. With no draw it
// stays -1, which the submit methods take as nothing to report.
std::int64_t RecordingIds::next() {
  const std::int64_t id = inner_->next();
  if (capturing_) {
    captured_ = id;
    capturing_ = false;
  }
  return id;
}

// `ids` and `sharedState` are held by reference and have to outlive the replica. `ids` must be the
// generator the Replica itself draws from, or a capture around a submission would see no number.
SimReplica::SimReplica(SimHooks hooks, RecordingIds& ids, CrossReplicaSharedState& sharedState,
                       const Configuration& configuration, boost::shared_ptr<SendStrategy> sender,
                       boost::shared_ptr<Acceptor> acceptor, PaxosStats& stats,
                       boost::shared_ptr<HeartbeatMonitor> heartbeats,
                       std::shared_ptr<kelda::TraceBuffer> trace, const Configuration& successor,
                       std::uint32_t alpha)
    : Replica(sharedState, configuration, std::move(sender), std::move(acceptor), stats,
              std::move(heartbeats), std::move(trace), successor, alpha),
      hooks_(hooks),
      ids_(ids),
      shared_(sharedState) {}

// The checker gets the slot this life begins from before the base class can send or perform
// anything. `started_` keeps stalledLeader() silent until this point.
void SimReplica::start() {
  hooks_.checker->restarted(hooks_.node, shared_.state_machine.getLastExecuted());
  started_ = true;
  Replica::start();
}

void SimReplica::handle_message(const Address& from, MessageType type,
                                net::messaging::ThriftDeserializer& reader) {
  if (type != msg_decision) {
    Replica::handle_message(from, type, reader);
    return;
  }
  // The body is read here to tell the checker, then handed on from a copy
  // of its bytes: the reader cannot be rewound.
  SlotProposal body;
  // A body that cannot be read ends here and does not reach the Replica.
  try {
    body = read_decision(reader);
  } catch (const std::exception&) {
    return;  // nobody in the simulation sends a mangled decision
  }
  // Only a decision from a member of this replica's configuration counts as learned. One from
  // another sender is still handed to the Replica below, but leaves nothing in the checker or in
  // `learned`.
  if (hooks_.alive() && containsReplica(configuration(), from)) {
    hooks_.checker->decided(hooks_.node, body.slot, body.proposal);
    const std::int64_t count = slotsCovered(body.proposal);
    const Proposal one = oneSlot(body.proposal);
    // A decision may cover a run of slots, and each gets its own single-slot entry: slot 5
    // covering 3 fills 5, 6 and 7. emplace keeps an entry that is already there, so a repeated
    // decision changes nothing.
    for (std::int64_t s = body.slot; s < body.slot + count; ++s) hooks_.learned->emplace(s, one);
  }
  const BodyBuffer bytes = serialize_slot_proposal(body.slot, body.proposal);
  net::messaging::ThriftDeserializer copy;
  copy.reset(bytes->data(), bytes->size());
  Replica::handle_message(from, type, copy);
}

// The Replica returns a code and not the proposal it made, so the proposal is put together again
// after the call from the local address, the captured number and the request.
ErrorCode SimReplica::submit(const std::string& request, ProposalCallback callback) {
  ids_.capture();
  const ErrorCode code = Replica::submit(request, std::move(callback));
  const std::int64_t number = ids_.captured();
  // An error, or success without an id drawn, is passed back with nothing reported.
  if (code != err_success || number < 0) return code;
  const Proposal command =
      makeProposal(shared_.local_address.host_address, number, ProposalType::MODIFY, request);
  hooks_.checker->proposed(command);
  hooks_.submitted->push_back(command.id);
  return code;
}

ErrorCode SimReplica::submit_reconfigure(const std::set<WeightedReplica>& replicas,
                                         std::int64_t maxConfigurationId,
                                         ProposalCallback callback) {
  ids_.capture();
  const ErrorCode code =
      Replica::submit_reconfigure(replicas, maxConfigurationId, std::move(callback));
  const std::int64_t number = ids_.captured();
  // The payload is the replica set serialized with `maxConfigurationId`. Unlike a command or a
  // destroy, the id is not added to `submitted`.
  if (code == err_success && number >= 0)
    hooks_.checker->proposed(makeProposal(shared_.local_address.host_address, number,
                                          ProposalType::CONDITIONAL_RECONFIGURE,
                                          serialize_reconfiguration(replicas, maxConfigurationId)));
  return code;
}

ErrorCode SimReplica::submit_destroy(ProposalCallback callback) {
  ids_.capture();
  const ErrorCode code = Replica::submit_destroy(std::move(callback));
  const std::int64_t number = ids_.captured();
  if (code != err_success || number < 0) return code;
  // The payload of a destroy is the id of the state machine.
  const Proposal destroy =
      makeProposal(shared_.local_address.host_address, number,
                   ProposalType::DIE_YOU_GRAVY_SUCKING_PIG_DOG, shared_.state_machine.getId());
  hooks_.checker->proposed(destroy);
  hooks_.submitted->push_back(destroy.id);
  return code;
}

std::string SimReplica::stalledLeader() {
  // A replica that has not started, has finished or is not caught up is not judged.
  if (!started_ || is_finished() || !is_caught_up()) return "";
  const Leader& leader = *this->leader();
  // One pending source of progress is enough for an empty answer. Being active alone is not:
  // without the heartbeat timer, and with none of the other three, an active Leader is described
  // as stalled.
  if (leader.scout() || leader.activation_timer_running() || leader.delayed_activations() > 0 ||
      (leader.is_active() && leader.heartbeat_timer_running()))
    return "";
  std::ostringstream out;
  out << "configuration " << configuration().first_slot
      << ": no Scout, no activation timer, no delayed activation; ballot "
      << leader.current_ballot() << (leader.is_active() ? ", active without heartbeat timer" : "")
      << ", last executed " << shared_.state_machine.getLastExecuted();
  return out.str();
}

std::string SimReplica::describe() {
  std::ostringstream out;
  out << "replica of configuration " << configuration().first_slot << " (last slot "
      << slot_window().last_slot() << ", executed " << shared_.state_machine.getLastExecuted()
      << (finished_announced() ? ", finish announced" : "")
      << (successor_ready().has_quorum() ? ", successor ready" : "")
      << (leader()->is_active() ? ", leading" : "") << ", window " << slot_window().in_use_count()
      << " in use)";
  return out.str();
}

namespace {

// Passes calls on to the wrapped state machine and reports their effect. One perform can move the
// executed slot by more than one, so the three performing methods note the first slot not yet
// executed before the call and report the whole range after it.
class ObservedStateMachine : public StateMachineWrapper {
 public:
  ObservedStateMachine(boost::shared_ptr<StateMachine> inner, SimHooks hooks)
      : StateMachineWrapper(std::move(inner)), hooks_(hooks) {}

  std::string execute(const ProposalId& id, std::int64_t slot,
                      const std::string& request) override {
    // Thrown before the wrapped call, so the executed slot and `learned` stay as they were.
    if (hooks_.checker->appliedElsewhere(hooks_.node, id, slot))
      throw std::runtime_error("operation log: the proposal id has a row already");
    // A command performs the run of NOOPs before it as well.
    const std::int64_t from = getLastExecuted() + 1;
    // `from` had to be read before this call, which moves the executed slot. With 4 executed and a
    // command at slot 7, `from` is 5: slots 5 and 6 are reported as learned and 7 as this command.
    std::string result = StateMachineWrapper::execute(id, slot, request);
    // Built from the arguments, not looked up in `learned`, so the checker hears what was really
    // executed even if it differs from the decision noted for the slot.
    Proposal done = makeProposal(id.client_id, id.client_command_id, ProposalType::MODIFY, request);
    report(from, slot, &done);
    return result;
  }

  bool executeConditionalConfigurationChange(const ProposalId& id, std::int64_t slot,
                                             std::int64_t maxConfigurationId,
                                             const Configuration& configuration,
                                             std::string& result) override {
    const std::int64_t from = getLastExecuted() + 1;
    const bool accepted = StateMachineWrapper::executeConditionalConfigurationChange(
        id, slot, maxConfigurationId, configuration, result);
    // A refused change is not announced as a configuration, but it still uses up its slot and is
    // reported below. No proposal is passed along, so the slot is described by its `learned`
    // entry.
    if (accepted && hooks_.alive() && hooks_.configured) hooks_.configured(configuration);
    report(from, slot, nullptr);
    return accepted;
  }

  void executeNoOps(std::int64_t slot) override {
    const std::int64_t from = getLastExecuted() + 1;
    StateMachineWrapper::executeNoOps(slot);
    report(from, slot, nullptr);
  }

  // The clean-up of a node left out (a state machine made here again
  // applies from slot 1), or a destroy.
  void eraseAll() override {
    // A destroy the node learned decided above its executed slot: it stops
    // the state machine at that slot.
    std::int64_t destroyedAt = 0;
    // The search starts strictly above the executed slot and stops at the first destroy. With 9
    // executed and a destroy learned at 12, `destroyedAt` is 12; 0 means none was found, and only
    // the erasure is reported.
    for (auto it = hooks_.learned->upper_bound(getLastExecuted()); it != hooks_.learned->end();
         ++it) {
      if (it->second.type == ProposalType::DIE_YOU_GRAVY_SUCKING_PIG_DOG) {
        destroyedAt = it->first;
        break;
      }
    }
    // The id, like the search above, is taken before the erase, so neither depends on what the
    // state machine still answers afterwards.
    const std::string machine = getId();
    StateMachineWrapper::eraseAll();
    if (!hooks_.alive()) return;
    if (destroyedAt > 0) hooks_.checker->stoppedAt(hooks_.node, machine, destroyedAt, "destroyed");
    hooks_.checker->erased(hooks_.node);
    if (hooks_.reads != nullptr) hooks_.reads->nodeErased(hooks_.node);
  }

  // A read is answered with the executed slot alone: a client read's
  // answer says which writes it reflects, whatever state machine runs
  // below.
  std::string executeRead(const std::string&, std::int64_t& lastExecuted) const override {
    // The request is ignored. Text and out parameter carry the same number: at slot 12 the answer
    // is "12".
    lastExecuted = wrapped()->getLastExecuted();
    return std::to_string(lastExecuted);
  }

  // A snapshot installed from another node: the checker carries the node's
  // applied sequence on to its slot, and snapshot-extends compares it with
  // what the node had applied.
  boost::shared_ptr<StateImporter> getStateImporter() override {
    // The importer keeps a reference to this object, so it must not be used after the state
    // machine is gone.
    return boost::make_shared<Importer>(*this, StateMachineWrapper::getStateImporter());
  }

 private:
  class Importer : public StateImporter {
   public:
    Importer(ObservedStateMachine& owner, boost::shared_ptr<StateImporter> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    void write(const std::uint8_t* data, std::uint32_t length) override {
      inner_->write(data, length);
    }
    bool finish() override {
      // Slot and log are taken before the inner finish() can replace them; the read checker needs
      // both the old and the new ones.
      const std::int64_t ownLast = owner_.getLastExecuted();
      const auto own = owner_.entries();
      {
        // Where a fixed schedule may fail a read of the vault store.
        const SimStoreFaults::Within within(SimStoreFaults::Place::install);
        // A failed install reports nothing. The fault scope closes with this block, so the reads
        // for the reports below run outside it.
        if (!inner_->finish()) return false;
      }
      const std::int64_t last = owner_.getLastExecuted();
      const SimHooks& hooks = owner_.hooks_;
      if (!hooks.alive()) return true;
      if (hooks.reads != nullptr)
        hooks.reads->snapshotInstalled(hooks.node, ownLast, own, last, owner_.entries());
      hooks.checker->installed(hooks.node, last);
      // The snapshot covers these slots, so no later perform will ask for them. The entry at
      // `last` goes too: with `last` 20, entries 18 and 20 are dropped and 21 stays.
      hooks.learned->erase(hooks.learned->begin(), hooks.learned->upper_bound(last));
      return true;
    }

   private:
    ObservedStateMachine& owner_;
    const boost::shared_ptr<StateImporter> inner_;
  };

  // The operation log of a memory state machine, slot to command number;
  // empty for another kind.
  std::map<std::int64_t, std::string> entries() {
    std::map<std::int64_t, std::string> out;
    const auto found = hooks_.store->apps.find(getId());
    if (found == hooks_.store->apps.end()) return out;
    for (const auto& entry : found->second.log)
      out[entry.slot] = std::to_string(entry.id.client_command_id);
    return out;
  }

 public:
 private:
  // Slots `from`..`to` were performed: each as the node learned it, the
  // last one as `done` says when given.
  void report(std::int64_t from, std::int64_t to, const Proposal* done) {
    if (!hooks_.alive()) return;
    auto& learned = *hooks_.learned;
    std::vector<std::pair<std::int64_t, Proposal>> applied;
    // Three sources, in this order: `done` for the last slot, the learned decision, else a filler
    // NOOP. For slots 5 to 7 with `done` given and only 5 learned, 5 is the learned proposal, 6
    // the filler and 7 `done`.
    for (std::int64_t s = from; s <= to; ++s) {
      const auto found = learned.find(s);
      if (done != nullptr && s == to)
        applied.emplace_back(s, *done);
      else if (found != learned.end())
        applied.emplace_back(s, found->second);
      else
        applied.emplace_back(s, makeProposal(Guid(), 0, ProposalType::NOOP, "1"));
    }
    // Can be dropped before the perform is durable, because `applied` holds its own copies.
    learned.erase(learned.begin(), learned.upper_bound(to));
    // Told once durable: a store that holds the performs of a loop turn in
    // one commit loses them with a crash before it, and the node performs
    // them again after its restart.
    const SimHooks hooks = hooks_;
    // Everything the action needs is captured by value, so it does not rely on this object still
    // existing. When the commit fails, the empty second handler tells the checker nothing.
    StateMachineWrapper::whenDurable(
        [hooks, applied = std::move(applied), machine = getId()] {
          // Asked again here, since the node may have died between the perform and its commit.
          if (!hooks.alive()) return;
          for (const auto& [slot, proposal] : applied) {
            hooks.checker->applied(hooks.node, slot, proposal);
            // Filler NOOPs all carry the same id, an empty Guid and 0, so they cannot be tracked
            // as commands that are performed once.
            if (proposal.type != ProposalType::NOOP)
              hooks.checker->commandPerformed(hooks.node, machine, proposal.id, slot);
          }
        },
        [](const std::string&) {});
  }

  const SimHooks hooks_;
};

// Wraps on both paths, so a state machine opened again after a restart is observed just like a new
// one.
class ObservedFactory : public StateMachineFactory {
 public:
  ObservedFactory(boost::shared_ptr<StateMachineFactory> inner, SimHooks hooks)
      : inner_(std::move(inner)), hooks_(hooks) {}
  boost::shared_ptr<StateMachine> create(const std::string& id,
                                         const Configuration& initialConfiguration) override {
    return boost::make_shared<ObservedStateMachine>(inner_->create(id, initialConfiguration),
                                                    hooks_);
  }
  boost::shared_ptr<StateMachine> open(const std::string& id) override {
    return boost::make_shared<ObservedStateMachine>(inner_->open(id), hooks_);
  }
  // The group has to reach the inner factory, which makes the state machines that would commit
  // through it.
  void useCommitGroup(const std::shared_ptr<sqlite::CommitGroup>& group) override {
    inner_->useCommitGroup(group);
  }

 private:
  const boost::shared_ptr<StateMachineFactory> inner_;
  const SimHooks hooks_;
};

}  // namespace

// The hooks are copied into the factory and into each state machine; what their pointers refer to
// must outlive them all.
boost::shared_ptr<StateMachineFactory> observeStateMachines(
    boost::shared_ptr<StateMachineFactory> inner, SimHooks hooks) {
  return boost::make_shared<ObservedFactory>(std::move(inner), hooks);
}

}  // namespace sim
}  // namespace paxos
}  // namespace raru
