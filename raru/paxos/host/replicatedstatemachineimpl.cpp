#include "raru/paxos/host/replicatedstatemachineimpl.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <utility>

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/ndc.h"
#include "common/classlib/perfstats.h"
#include "common/classlib/settings.h"
#include "common/classlib/singleton.h"
#include "common/classlib/waitable.h"
#include "common/thriftio/buffer.h"
#include "raru/paxos/host/dispatchsendstrategy.h"
#include "raru/paxos/host/statscollector.h"
#include "raru/paxos/host/syncdoneevent.h"
#include "raru/paxos/roles/fatalstoragefailure.h"
#include "raru/paxos/roles/heartbeatmonitor.h"
#include "raru/paxos/roles/sendstrategy.h"
#include "raru/paxos/roles/slotwindow.h"

namespace raru {
namespace paxos {

namespace {

using net::messaging::ThriftDeserializer;

void formatInto(boost::format&) {}

template <typename First, typename... Rest>
void formatInto(boost::format& format, const First& first, const Rest&... rest) {
  format % first;
  formatInto(format, rest...);
}

template <typename... Args>
std::string text(const char* pattern, const Args&... args) {
  boost::format format(pattern);
  formatInto(format, args...);
  return format.str();
}

// The deleter of every state machine: on the loop's thread, or when the loop
// is not running, at once; from another thread while the loop runs, on the
// loop, after the work already queued (which may still use it).
void deleteOnLoop(kelda::EventLoop* loop, ReplicatedStateMachineImpl* rsm) {
  if (kelda::EventLoop::current() != loop && loop->isRunning()) {
    std::shared_ptr<ReplicatedStateMachineImpl> owner(rsm);
    try {
      loop->post([owner] {});
    } catch (const std::exception&) {
      // Deleted here, with `owner`.
    }
    return;
  }
  delete rsm;
}

bool sameHost(const Address& a, const Address& b) {
  return a.host_address == b.host_address;
}

bool hostIsMember(const Configuration& configuration, const Address& sender) {
  for (const auto& replica : configuration.replicas)
    if (sameHost(replica.address, sender)) return true;
  return false;
}

}  // namespace

#define RSM_LOG(level, ...) \
  KELDA_LOG(logger_, LogLevel::level, "[%1%] %2%", kelda::ndc::current(), text(__VA_ARGS__))

// --- Construction and end ---------------------------------------------------

ReplicatedStateMachineImpl::ReplicatedStateMachineImpl(
    const boost::shared_ptr<StateMachine>& stateMachine, const Context& context)
    : logger_(getLogger("paxos.rsm")),
      local_address_(makeAddress(context.node, stateMachine->getId())),
      id_(local_address_.state_machine_id),
      state_machine_(stateMachine, this),
      acceptor_storage_(context.acceptorStorage),
      replicator_storage_(context.replicatorStorage),
      id_generator_(context.ids),
      roles_(context.roles),
      highest_defunct_configuration_(context.highestDefunctConfiguration),
      loop_(context.loop),
      dispatcher_(context.dispatcher),
      stats_collector_(context.stats),
      heartbeat_monitor_(context.heartbeats),
      trace_buffer_(std::make_shared<kelda::TraceBuffer>(id_, 64)),
      cleanup_retry_interval_(boost::posix_time::seconds(30)),
      sync_retry_interval_(boost::posix_time::seconds(3)),
      owner_(context.owner) {
  reproposal_counter_ = Counter::find("paxos-msg-reproposal-send-count");
  if (!reproposal_counter_)
    reproposal_counter_ = makeCounter(0, "paxos-msg-reproposal-send-count", 0);
}

void ReplicatedStateMachineImpl::init() {
  // The hook is owned by the shared state, which this object owns.
  shared_state_ = roles_->makeSharedState(
      local_address_, state_machine_, id_generator_, [this](const Proposal& p) { repropose(p); },
      32, *dispatcher_);
  sergeant_ = roles_->makeSergeant(*this, state_machine_, *shared_state_, newDispatchSender(),
                                   sync_retry_interval_);
  shared_state_->setSergeant(sergeant_);
  shared_state_->setHistoryPreservationLength(settings::kHistoryPreservationLength.get());
}

boost::shared_ptr<ReplicatedStateMachineImpl> ReplicatedStateMachineImpl::make(
    const boost::shared_ptr<StateMachine>& stateMachine, const Context& context) {
  kelda::EventLoop* loop = context.loop;
  boost::shared_ptr<ReplicatedStateMachineImpl> rsm(
      new ReplicatedStateMachineImpl(stateMachine, context),
      [loop](ReplicatedStateMachineImpl* p) { deleteOnLoop(loop, p); });
  rsm->init();
  return rsm;
}

ReplicatedStateMachineImpl::~ReplicatedStateMachineImpl() {
  for (auto& entry : spies_) {
    try {
      entry.second->stop();
    } catch (const std::exception&) {
      // Off the loop a spy cannot reach its timer; the stopped loop dropped it.
    }
  }
  // A loop that is not ours (or none) cannot stop a timer; each timer's
  // function holds only a weak reference, so a later run does nothing.
  for (std::shared_ptr<kelda::FunctionTimer>* timer : {&cleanup_timer_, &catch_up_timer_}) {
    if (!*timer) continue;
    if (kelda::EventLoop::current() == loop_) {
      try {
        loop_->stopTimer(*timer);
      } catch (const std::exception&) {
      }
    }
    timer->reset();
  }
  recv_counters_.clear();
  recv_counter_by_type_ = {};
  reproposal_counter_.reset();
}

void ReplicatedStateMachineImpl::start() {
  dispatcher_->registerHandler(
      id_, boost::make_shared<MsgHandler>(shared_from_this(), stats_collector_));
  std::deque<Configuration> configurations;
  state_machine_.getConfigurations(configurations);
  KELDA_LOG(logger_, LogLevel::debug, "[%1%] %2%", kelda::ndc::current(),
            text("Starting RSM covering %1% configurations", configurations.size()));
  make_counters();
  // The defunct mark is written before the configurations are pruned: a
  // crash between the two leaves the prune to finish here.
  pruneEnded(configurations);
  spawn_replicas(configurations);
  // No replica serves a configuration that ended, and its peers know this
  // node no more: only the record kept of it names whom to ask. The
  // replicas' start may have performed a reconfiguration.
  if (!running_ || highest_defunct_configuration_ <= 0) return;
  configurations.clear();
  state_machine_.getConfigurations(configurations);
  if (mustCatchUp(configurations)) catchUpPastDefunct(catchUpSource(nextCatchUpSource()));
}

std::string ReplicatedStateMachineImpl::getId() {
  return id_;
}

// --- Client calls -------------------------------------------------------------

void ReplicatedStateMachineImpl::runOnLoop(std::function<ErrorCode()> operation,
                                           boost::system::error_code& ec) {
  kelda::Waitable call(ClientOperation{&ec, std::move(operation)});
  call.postTo(*loop_);
  call.wait();
}

void ReplicatedStateMachineImpl::execute(const std::string& request, ResultCallback callback,
                                         boost::system::error_code& ec) {
  auto self = shared_from_this();
  runOnLoop([self, request, callback] { return self->propose_modification(request, callback); },
            ec);
}

void ReplicatedStateMachineImpl::read(const std::string& request,
                                      boost::posix_time::time_duration timeout,
                                      ResultCallback callback, boost::system::error_code& ec) {
  auto self = shared_from_this();
  runOnLoop([self, request, callback,
             timeout] { return self->start_quorum_read(request, callback, timeout); },
            ec);
}

void ReplicatedStateMachineImpl::reconfigure(const std::set<WeightedReplica>& replicas,
                                             std::int64_t maxConfigurationId,
                                             ResultCallback callback,
                                             boost::system::error_code& ec) {
  auto self = shared_from_this();
  runOnLoop(
      [self, replicas, maxConfigurationId, callback] {
        return self->propose_reconfiguration(replicas, maxConfigurationId, callback);
      },
      ec);
}

void ReplicatedStateMachineImpl::getConfiguration(ConfigurationCallback callback,
                                                  boost::system::error_code& ec) {
  auto self = shared_from_this();
  runOnLoop([self, callback] { return self->report_configuration(callback); }, ec);
}

void ReplicatedStateMachineImpl::destroy(ResultCallback callback, boost::system::error_code& ec) {
  auto self = shared_from_this();
  runOnLoop([self, callback] { return self->propose_destruction(callback); }, ec);
}

ReplicatedStateMachineImpl::ReplicaMap::iterator ReplicatedStateMachineImpl::startReplicaFor(
    std::int64_t slot) {
  auto it = replicas_.upper_bound(slot);
  if (it == replicas_.begin()) return it;
  return std::prev(it);
}

ErrorCode ReplicatedStateMachineImpl::propose_modification(const std::string& request,
                                                           const ResultCallback& callback) {
  if (!running_) return err_state_machine_destroyed;
  kelda::ndc::Scope ndc(id_);
  const auto self = shared_from_this();
  const std::int64_t next = state_machine_.getLastExecuted() + 1;
  for (auto it = startReplicaFor(next); it != replicas_.end();) {
    const std::int64_t key = it->first;
    const auto replica = it->second;  // alive through the call
    const ErrorCode code = replica->submit(request, callback);
    if (code != err_use_new_configuration) return code;
    it = replicas_.upper_bound(key);  // the call may have changed the map
  }
  RSM_LOG(debug, "No replica found for modification");
  return err_no_local_replica;
}

void ReplicatedStateMachineImpl::repropose(const Proposal& proposal) {
  kelda::PerfStats::CollectionPoint::increment(
      stats_collector_->counter(StatsCollector::act_reproposals));
  reproposal_counter_->increment();
  const auto self = shared_from_this();
  const std::int64_t next = state_machine_.getLastExecuted() + 1;
  for (auto it = startReplicaFor(next); it != replicas_.end();) {
    const std::int64_t key = it->first;
    const auto replica = it->second;
    const ErrorCode code = replica->propose(proposal);
    if (code == err_use_new_configuration) {
      it = replicas_.upper_bound(key);
      continue;
    }
    // A proposal that found no room would keep its callback registered until
    // the state machine ends: its caller learns of the refusal instead.
    if (code != err_success)
      shared_state_->callbackManager().clear_callback(proposal.id, makeErrorCode(code));
    return;
  }
  RSM_LOG(debug, "No replica found for reproposal");
  shared_state_->callbackManager().clear_callback(proposal.id, makeErrorCode(err_no_local_replica));
}

ErrorCode ReplicatedStateMachineImpl::propose_reconfiguration(
    const std::set<WeightedReplica>& replicas, std::int64_t maxConfigurationId,
    const ResultCallback& callback) {
  if (!running_) return err_state_machine_destroyed;
  kelda::ndc::Scope ndc(id_);
  const auto self = shared_from_this();
  auto it = replicas_.upper_bound(highest_defunct_configuration_);
  if (it == replicas_.end()) return err_no_local_replica;
  while (it != replicas_.end()) {
    const std::int64_t key = it->first;
    const auto replica = it->second;
    const ErrorCode code = replica->submit_reconfigure(replicas, maxConfigurationId, callback);
    if (code != err_use_new_configuration) return code;
    it = replicas_.upper_bound(key);
  }
  return err_use_new_configuration;
}

ErrorCode ReplicatedStateMachineImpl::report_configuration(const ConfigurationCallback& callback) {
  if (!running_) return err_state_machine_destroyed;
  kelda::ndc::Scope ndc(id_);
  if (replicas_.empty()) {
    callback(makeErrorCode(err_no_configuration), -1, {});
    return err_no_configuration;
  }
  const Configuration configuration = replicas_.rbegin()->second->configuration();
  std::map<Guid, std::int32_t> view;
  for (const auto& replica : configuration.replicas)
    view.emplace(hostGuid(replica.address), replica.weight);  // a node listed twice: first weight
  callback(makeErrorCode(err_success), configuration.first_slot, view);
  return err_success;
}

ErrorCode ReplicatedStateMachineImpl::start_quorum_read(const std::string& request,
                                                        const ResultCallback& callback,
                                                        boost::posix_time::time_duration timeout) {
  if (!running_) return err_state_machine_destroyed;
  kelda::ndc::Scope ndc(id_);
  if (replicas_.empty()) return err_no_local_replica;
  const std::int64_t spyId = id_generator_->next();
  boost::weak_ptr<ReplicatedStateMachineImpl> weak = shared_from_this();
  auto completion = [weak, callback, spyId](const boost::system::error_code& error,
                                            const std::string& value) {
    const auto rsm = weak.lock();
    if (rsm) {
      KELDA_LOG(rsm->logger_, LogLevel::trace, "Invoking callback and cleaning up spy %1%", spyId);
    }
    callback(error, value);
    if (!rsm) return;
    const auto found = rsm->spies_.find(spyId);
    if (found == rsm->spies_.end()) return;
    // The spy is still inside the call that completes it: release it after.
    const auto spy = found->second;
    rsm->spies_.erase(found);
    rsm->loop_->post([spy] {});
  };
  const auto sender =
      boost::make_shared<PrependDelegatingSender<std::int64_t>>(newDispatchSender(), spyId);
  const Configuration newest = replicas_.rbegin()->second->configuration();
  auto spy = roles_->makeSpy(local_address_, request, newest, sender, completion, timeout);
  // A spy that completed inside its creation has nothing to keep.
  if (spy) spies_[spyId] = spy;
  RSM_LOG(debug, "Added new spy to spies_ map: count=%1%", spies_.size());
  return err_success;
}

ErrorCode ReplicatedStateMachineImpl::propose_destruction(const ResultCallback& callback) {
  if (!running_) return err_state_machine_destroyed;
  kelda::ndc::Scope ndc(id_);
  const auto self = shared_from_this();
  for (auto it = replicas_.upper_bound(highest_defunct_configuration_); it != replicas_.end();) {
    const std::int64_t key = it->first;
    const auto replica = it->second;
    const ErrorCode code = replica->submit_destroy(callback);
    if (code != err_use_new_configuration) return code;
    it = replicas_.upper_bound(key);
  }
  RSM_LOG(debug, "No replica found for destruction");
  return err_no_local_replica;
}

// --- Configurations -----------------------------------------------------------

boost::shared_ptr<SendStrategy> ReplicatedStateMachineImpl::newDispatchSender() {
  return boost::make_shared<DispatchSendStrategy>(*dispatcher_, *stats_collector_, trace_buffer_);
}

Configuration ReplicatedStateMachineImpl::successorOf(std::int64_t configurationId) const {
  const auto next = replicas_.upper_bound(configurationId);
  return next == replicas_.end() ? nullConfiguration : next->second->configuration();
}

bool ReplicatedStateMachineImpl::isPruned(std::int64_t configurationId) {
  if (configurationId <= highest_defunct_configuration_) return true;
  std::deque<Configuration> configurations;
  state_machine_.getConfigurations(configurations);
  return !configurations.empty() && configurationId < configurations.front().first_slot;
}

boost::shared_ptr<ReplicaRole> ReplicatedStateMachineImpl::buildReplica(
    const Configuration& configuration, const Configuration& successor,
    const boost::shared_ptr<SendStrategy>& dispatch) {
  const auto sender =
      boost::make_shared<PrependDelegatingSender<std::int64_t>>(dispatch, configuration.first_slot);
  const auto acceptor =
      roles_->makeAcceptor(configuration.first_slot, local_address_, acceptor_storage_, sender,
                           *shared_state_, trace_buffer_);
  const auto replica =
      roles_->makeReplica(*shared_state_, configuration, sender, acceptor, *stats_collector_,
                          heartbeat_monitor_, trace_buffer_, successor, 32);
  replicas_[configuration.first_slot] = replica;
  return replica;
}

void ReplicatedStateMachineImpl::spawn_replicas(const std::deque<Configuration>& configurations) {
  const auto dispatch = newDispatchSender();
  for (std::size_t i = 0; i < configurations.size(); ++i) {
    const Configuration& c = configurations[i];
    if (replicas_.count(c.first_slot) > 0) continue;
    if (containsReplica(c, local_address_) && c.first_slot > highest_defunct_configuration_) {
      const Configuration& successor =
          i + 1 < configurations.size() ? configurations[i + 1] : nullConfiguration;
      const auto replica = buildReplica(c, successor, dispatch);
      replica->start();
      if (!running_) return;  // the start ended the state machine
    }
    auto before = replicas_.lower_bound(c.first_slot);
    if (before != replicas_.begin()) {
      const auto predecessor = std::prev(before)->second;
      predecessor->set_successor_configuration(c);
    }
  }
}

void ReplicatedStateMachineImpl::spawn_replica(const Configuration& c) {
  if (replicas_.count(c.first_slot) > 0) {
    RSM_LOG(debug, "Not spawing replica for configuration %1%; replica already exists",
            c.first_slot);
    return;
  }
  auto before = replicas_.lower_bound(c.first_slot);
  if (before != replicas_.begin()) {
    const auto predecessor = std::prev(before);
    RSM_LOG(debug, "Telling replica for configuration %1% to finish ASAP", predecessor->first);
    const auto replica = predecessor->second;
    replica->set_successor_configuration(c);
  }
  if (!containsReplica(c, local_address_)) return;
  {
    std::ostringstream printed;
    printed << c;
    RSM_LOG(debug, "Spawning new replica to serve configuration %1%", printed.str());
  }
  const auto replica = buildReplica(c, successorOf(c.first_slot), newDispatchSender());
  replica->start();
}

void ReplicatedStateMachineImpl::handle_join(const Address& sender, ThriftDeserializer& reader) {
  std::int64_t configurationId = 0;
  Configuration configuration;
  try {
    configurationId = reader.readI64();
  } catch (const std::exception& e) {
    warnReadError("first_slot", e);
    return;
  }
  try {
    reader.read(configuration);
  } catch (const std::exception& e) {
    warnReadError("configuration", e);
    return;
  }
  handle_join_fields(sender, configurationId, configuration);
}

void ReplicatedStateMachineImpl::handle_join_fields(const Address& sender,
                                                    std::int64_t configurationId,
                                                    const Configuration& c) {
  // No replica serves a configuration that starts past the last slot a
  // window holds: such a join names nothing that can exist, and building a
  // replica for it would fail as if this node had.
  if (c.first_slot > SlotWindow::kNoLastSlot) {
    std::ostringstream printed;
    printed << sender;
    warnPeerFault(text("Ignoring msg_join from %1% for configuration %2%, past the last slot",
                       printed.str(), c.first_slot));
    return;
  }
  if (!containsReplica(c, local_address_)) {
    std::ostringstream printed;
    printed << c;
    std::ostringstream local;
    local << local_address_;
    RSM_LOG(debug, "Refusing to join %1% as it does not contain %2%", printed.str(), local.str());
    return;
  }
  // Anyone can send a join: only a member, speaking for the configuration it
  // names, makes this node serve it.
  if (!containsReplica(c, sender) || configurationId != c.first_slot) {
    std::ostringstream printed;
    printed << sender;
    warnPeerFault(
        text("Ignoring msg_join from %1% for configuration %2% that it is not a member "
             "of or does not name",
             printed.str(), configurationId));
    return;
  }
  // A configuration older than every one the state machine holds ended
  // here, even where the defunct mark was lost: serving it again would
  // reopen slots that its successor decides.
  if (isPruned(configurationId)) {
    dispatcher_->send(sender, msg_defunct, makeI64Buffer(c.first_slot));
    return;
  }
  if (replicas_.count(c.first_slot) > 0) return;
  // A join vouches for nothing but its sender's word. Once this node holds
  // a configuration of the state machine, every later one becomes its own
  // only as its replica performs the reconfiguration that names it (or a
  // snapshot of a member brings that decision): a replica built for a
  // configuration that was never decided would hand out the state to its
  // members, perform their decisions, and end the real configuration's
  // replica at its first slot. Nor does it vote early: accepted values are
  // stored by slot across configurations, so a vote of a configuration that
  // was never decided could replace one of the real configuration for the
  // same slot. A member that lags learns the configuration from its own
  // replica, or by state transfer, and builds the replica then.
  std::deque<Configuration> stored;
  state_machine_.getConfigurations(stored);
  if (!replicas_.empty() || !stored.empty()) {
    refuseJoinOfHeldStateMachine(sender, c);
    return;
  }
  // A state machine that holds no configuration yet (made for this join: a
  // new member, or one whose every configuration went) has nothing to
  // check the join against, and no predecessor to hand over.
  std::size_t position = 0;
  findReplica(c, local_address_, position);
  {
    std::ostringstream printed;
    printed << c;
    RSM_LOG(debug, "Joining %1%, position %2%", printed.str(), position);
  }
  const auto replica = buildReplica(c, nullConfiguration, newDispatchSender());
  replica->start();
}

void ReplicatedStateMachineImpl::refuseJoinOfHeldStateMachine(const Address& sender,
                                                              const Configuration& c) {
  std::ostringstream printed;
  printed << sender;
  const std::string line = text(
      "Not joining configuration %1% at the word of %2%: this node serves a configuration "
      "of the state machine only once its own replica decided it",
      c.first_slot, printed.str());
  // A join of this node's own is late (the replica that sent it went);
  // anyone's but a member's is bad input.
  if (sameHost(sender, local_address_)) {
    RSM_LOG(debug, "%1%", line);
    return;
  }
  if (!isKnownSender(sender)) {
    warnPeerFault(line);
    return;
  }
  RSM_LOG(debug, "%1%", line);
  // A member whose replica performed the reconfiguration announces it
  // before this node has. When the configuration starts past this node's
  // executed slot, the member holds state this node lacks. Mostly the
  // decisions bring this node there; should the configuration it lags in
  // end first, its members answer with msg_defunct alone, and one that
  // cleaned up keeps no more than a tombstone: the catch-up that follows
  // asks this member first (catchUpSource). Nothing is asked for now: the
  // reconfiguration's own decisions come within moments.
  if (c.first_slot - 1 <= state_machine_.getLastExecuted()) return;
  member_ahead_ = sender;
  member_ahead_through_ = c.first_slot - 1;
  member_ahead_at_micros_ = loop_->clock().nowMicros();
}

Address ReplicatedStateMachineImpl::catchUpSource(const Address& otherwise) {
  // Fresh only while the member repeats it (its replica answers every
  // message of its configuration that finds no replica here with a join):
  // one that went quiet is not asked for ever.
  const bool fresh = !member_ahead_.host_address.empty() &&
                     state_machine_.getLastExecuted() < member_ahead_through_ &&
                     loop_->clock().nowMicros() - member_ahead_at_micros_ <=
                         static_cast<std::uint64_t>(2 * sync_retry_interval_.total_microseconds());
  return fresh ? member_ahead_ : otherwise;
}

void ReplicatedStateMachineImpl::handle_defunct(const Address& sender, ThriftDeserializer& reader) {
  std::int64_t id = 0;
  try {
    id = reader.readI64();
  } catch (const std::exception& e) {
    warnReadError("configuration_id", e);
    return;
  }
  // A former member asking for the state is told it was left out by the
  // configuration's last slot after the id; the Replica's own msg_defunct
  // carries an empty string there (4 bytes), the host's plain one nothing.
  std::optional<std::int64_t> endSlot;
  if (reader.remaining() >= sizeof(std::int64_t)) {
    try {
      endSlot = reader.readI64();
    } catch (const std::exception& e) {
      warnReadError("end_slot", e);
      return;
    }
  }
  {
    std::ostringstream printed;
    printed << sender;
    RSM_LOG(debug, "Configuration %1% is defunct per %2%", id, printed.str());
  }
  std::deque<Configuration> configurations;
  state_machine_.getConfigurations(configurations);
  // Marking a configuration defunct stops this node serving it for good, and
  // a left-out answer erases the state machine here: neither rests on a
  // message this node has no reason to expect. A configuration ends when a
  // quorum of its successor is ready; who says so answers a message of that
  // configuration, which only its members send and receive (its own replica
  // tells this node as the node itself).
  if (endSlot) {
    if (!takesLeftOutAnswer(sender, id, *endSlot, configurations)) return;
  } else if (id > highest_defunct_configuration_) {
    const std::optional<Configuration> held = heldConfiguration(id, configurations);
    const char* refused = nullptr;
    if (!held) {
      refused = "which this node does not hold";
    } else if (!sameHost(sender, local_address_) && !hostIsMember(*held, sender)) {
      refused = "of which the sender is no member";
    }
    if (refused != nullptr) {
      std::ostringstream printed;
      printed << sender;
      warnPeerFault(text("Ignoring msg_defunct from %1% for configuration %2%, %3%", printed.str(),
                         id, refused));
      return;
    }
  }
  if (id > highest_defunct_configuration_) {
    // Mark first: a configuration pruned but not marked defunct would be
    // served again after a restart (start() finishes an interrupted prune).
    highest_defunct_configuration_ = id;
    replicator_storage_->setHighestDefunctConfiguration(id_, id);
  }
  pruneEnded(configurations);
  dropDefunctReplicas();
  if (endSlot) {
    told_left_out_at_ = *endSlot;
    std::ostringstream printed;
    printed << sender;
    KELDA_LOG(logger_, LogLevel::info, "[%1%] %2%", kelda::ndc::current(),
              text("Left out of state machine %1% after configuration %2%, which ended at slot "
                   "%3%, per %4%: cleaning up",
                   id_, id, *endSlot, printed.str()));
  }
  // A peer's answer may end a configuration before this node performed
  // through its end: the decisions it lacks were taken there, and every
  // peer now answers that configuration's messages with msg_defunct alone.
  // Only a snapshot of a node that holds the later state brings it on to
  // the newer configuration it is a member of; a member left out is told
  // so instead.
  if (running_ && mustCatchUp(configurations)) {
    if (!sameHost(sender, local_address_)) catch_up_preferred_ = sender;
    catchUpPastDefunct(catchUpSource(
        catch_up_preferred_.host_address.empty() ? nextCatchUpSource() : catch_up_preferred_));
  }
  cleanUpIfLeftOut(id, configurations);
}

std::optional<Configuration> ReplicatedStateMachineImpl::heldConfiguration(
    std::int64_t id, const std::deque<Configuration>& configurations) const {
  const auto replica = replicas_.find(id);
  if (replica != replicas_.end()) return replica->second->configuration();
  for (const Configuration& configuration : configurations)
    if (configuration.first_slot == id) return configuration;
  return std::nullopt;
}

bool ReplicatedStateMachineImpl::takesLeftOutAnswer(
    const Address& sender, std::int64_t id, std::int64_t endSlot,
    const std::deque<Configuration>& configurations) {
  if (told_left_out_at_ || sameHost(sender, local_address_)) return false;
  // The answer may be true and stale all the same: the record of a former
  // member outlives configurations that listed this node again. What this
  // node knows itself wins.
  const bool laterMember =
      replicas_.upper_bound(id) != replicas_.end() ||
      std::any_of(configurations.begin(), configurations.end(), [&](const Configuration& c) {
        return c.first_slot > id && containsReplica(c, local_address_);
      });
  std::string refused;
  if (!sergeant_->awaits_answer_from(sender)) {
    refused = "this node asked it for no state";
  } else if (endSlot < id || id < highest_defunct_configuration_) {
    refused = "configuration " + std::to_string(highest_defunct_configuration_) +
              " is the highest defunct here";
  } else if (state_machine_.getLastExecuted() >= endSlot) {
    refused = "this node executed through that slot";
  } else if (laterMember) {
    refused = "a later configuration that this node holds lists it";
  } else if (votedAfter(id)) {
    refused = "this node voted in a later configuration";
  } else {
    return true;
  }
  std::ostringstream printed;
  printed << sender;
  warnPeerFault(
      text("Ignoring that %1% left this node out after configuration %2% (ended at slot "
           "%3%): %4%",
           printed.str(), id, endSlot, refused));
  return false;
}

bool ReplicatedStateMachineImpl::votedAfter(std::int64_t id) {
  return acceptor_storage_->last_promised_configuration() > id;
}

void ReplicatedStateMachineImpl::cleanUpIfLeftOut(std::int64_t id,
                                                  const std::deque<Configuration>& configurations) {
  // A node left out of the newer configuration can lose its last replica
  // to a peer's answer, without the msg_ready that schedules the clean-up
  // otherwise: nothing would ever erase the state machine then. Only a
  // newer configuration the state machine holds tells a node left out from
  // a member that lags (which must keep its state). A replica kept for a
  // command of ours in a defunct configuration never gets that msg_ready
  // either: it lags, and its peers answer it only with msg_defunct.
  if (!running_ || cleanup_timer_ ||
      replicas_.upper_bound(highest_defunct_configuration_) != replicas_.end())
    return;
  const std::int64_t upto = replicas_.empty() ? id : replicas_.rbegin()->first;
  if (leftOutAfter(upto, configurations)) schedule_cleanup(upto);
}

void ReplicatedStateMachineImpl::pruneEnded(std::deque<Configuration>& configurations) {
  if (configurations.empty() || configurations.front().first_slot > highest_defunct_configuration_)
    return;
  std::int64_t upto = highest_defunct_configuration_;
  std::int64_t newest = 0;
  for (const Configuration& configuration : configurations) {
    if (configuration.first_slot > highest_defunct_configuration_) break;
    retire(configuration);
    newest = configuration.first_slot;
  }
  // A node behind the end keeps the newest ended configuration stored: the
  // mark keeps it from being served again, and it names the members that
  // hold the later state, also after a restart (the peers forget this node
  // once they prune it). It goes once the node is past the end.
  if (lagsBehindDefunct(configurations)) upto = newest - 1;
  if (configurations.front().first_slot > upto) return;
  // Recorded before the prune: a crash between the two records them again
  // at the next prune, the reverse would lose them.
  recordLeftOut(configurations, upto);
  state_machine_.pruneConfigurations(upto);
  while (!configurations.empty() && configurations.front().first_slot <= upto)
    configurations.pop_front();
}

void ReplicatedStateMachineImpl::recordLeftOut(const std::deque<Configuration>& configurations,
                                               std::int64_t upto) {
  // Every configuration pruned has a successor stored: only the newest
  // ended one can lack it, and that one stays while this node lags. A
  // member that no later configuration lists may come back long after,
  // lagging, and ask this node for the state: it is told it was left out,
  // also after this node restarted or cleaned up itself.
  std::vector<ReplicatorStorage::LeftOutMember> members;
  for (std::size_t i = 0; i + 1 < configurations.size() && configurations[i].first_slot <= upto;
       ++i) {
    const Configuration& ended = configurations[i];
    const std::int64_t endSlot = configurations[i + 1].first_slot - 1;
    for (const auto& replica : ended.replicas) {
      if (sameHost(replica.address, local_address_)) continue;
      const bool later = std::any_of(
          configurations.begin() + static_cast<std::ptrdiff_t>(i) + 1, configurations.end(),
          [&replica](const Configuration& next) { return hostIsMember(next, replica.address); });
      if (!later) members.push_back({replica.address.host_address, ended.first_slot, endSlot});
    }
  }
  replicator_storage_->recordLeftOut(id_, members);
}

void ReplicatedStateMachineImpl::retire(const Configuration& configuration) {
  retired_[configuration.first_slot] = configuration;
  while (retired_.size() > kRetiredKept) retired_.erase(retired_.begin());
}

void ReplicatedStateMachineImpl::dropDefunctReplicas() {
  for (auto it = replicas_.begin();
       it != replicas_.end() && it->first <= highest_defunct_configuration_;) {
    const auto replica = it->second;
    if (!replica->contains_local_replica()) {
      retire(replica->configuration());
      it = replicas_.erase(it);
      // Released after this work item: the replica may be on the stack
      // (the sender of a message to this node, or the one catching up).
      loop_->post([replica] {});
    } else {
      ++it;
    }
  }
}

bool ReplicatedStateMachineImpl::lagsBehindDefunct(
    const std::deque<Configuration>& configurations) {
  if (highest_defunct_configuration_ <= 0) return false;
  for (const Configuration& configuration : configurations) {
    if (configuration.first_slot <= highest_defunct_configuration_) continue;
    return state_machine_.getLastExecuted() < configuration.first_slot - 1;
  }
  return true;
}

bool ReplicatedStateMachineImpl::mustCatchUp(const std::deque<Configuration>& configurations) {
  return !told_left_out_at_ && lagsBehindDefunct(configurations);
}

void ReplicatedStateMachineImpl::catchUpPastDefunct(const Address& preferred) {
  // Among the members of the configuration that ended: those that finished
  // it hold the state through its end. The Sergeant asks the one reported
  // furthest ahead, else `preferred`; should that one be no further than
  // this node, the next run of the timer names another member.
  const Configuration ended = retired_.empty() ? nullConfiguration : retired_.rbegin()->second;
  {
    std::ostringstream printed;
    printed << preferred;
    RSM_LOG(debug,
            "Executed slot %1% lies before the end of defunct configuration %2%: asking for the "
            "state, %3% first",
            state_machine_.getLastExecuted(), highest_defunct_configuration_, printed.str());
  }
  // Knowing no member to ask, it waits for a peer's msg_defunct to name one.
  if (preferred.host_address.empty()) return;
  const auto sergeant = sergeant_;
  sergeant->request_sync(ended, shared_state_->lastExecutedByPeer(), preferred);
  if (catch_up_timer_) return;
  boost::weak_ptr<ReplicatedStateMachineImpl> weak = shared_from_this();
  catch_up_timer_ = kelda::FunctionTimer::create([weak] {
    const auto rsm = weak.lock();
    if (!rsm) return;
    try {
      rsm->onCatchUpTimer();
    } catch (const std::exception& e) {
      KELDA_LOG(rsm->logger_, LogLevel::error, "[%1%] catch-up past a defunct configuration: %2%",
                rsm->id_, e.what());
    }
  });
  catch_up_timer_->setDuration(sync_retry_interval_);
  loop_->startTimer(catch_up_timer_);
}

void ReplicatedStateMachineImpl::onCatchUpTimer() {
  catch_up_timer_.reset();
  if (!running_) return;
  std::deque<Configuration> configurations;
  state_machine_.getConfigurations(configurations);
  if (!mustCatchUp(configurations)) return;
  const auto self = shared_from_this();
  kelda::ndc::Scope ndc(id_);
  catchUpPastDefunct(catchUpSource(nextCatchUpSource()));
}

Address ReplicatedStateMachineImpl::nextCatchUpSource() {
  std::vector<Address> others;
  if (!retired_.empty()) {
    for (const auto& replica : retired_.rbegin()->second.replicas)
      if (!sameHost(replica.address, local_address_)) others.push_back(replica.address);
  }
  if (others.empty()) return catch_up_preferred_;
  return others[catch_up_turn_++ % others.size()];
}

bool ReplicatedStateMachineImpl::leftOutAfter(
    std::int64_t id, const std::deque<Configuration>& configurations) const {
  bool newer = false;
  for (const Configuration& configuration : configurations) {
    if (configuration.first_slot <= id) continue;
    if (containsReplica(configuration, local_address_)) return false;
    newer = true;
  }
  // Told by a peer that holds the newer configurations: none of them lists
  // this node either, and none it holds here does (a join since would have
  // built a replica of a newer one).
  return newer || (told_left_out_at_.has_value() &&
                   replicas_.upper_bound(highest_defunct_configuration_) == replicas_.end());
}

// --- The end ------------------------------------------------------------------

void ReplicatedStateMachineImpl::handle_state_machine_destroyed(const Address& sender,
                                                                ThriftDeserializer&) {
  std::ostringstream printed;
  printed << sender;
  KELDA_LOG(logger_, LogLevel::info, "[%1%] %2%", kelda::ndc::current(),
            text("Terminating state machine %1% on receipt of %2% from %3%", id_,
                 toString(msg_state_machine_destroyed), printed.str()));
  erase(EraseKind::toldDestroyed);
}

void ReplicatedStateMachineImpl::erase(EraseKind kind) {
  if (erasing_ || !running_) return;  // a second end has nothing left to erase
  erasing_ = true;
  const auto self = shared_from_this();
  dispatcher_->unregisterHandler(id_);
  // The tombstone keeps the members this node left out, to tell them when
  // they come back; a record of a node that a configuration held here
  // lists again is stale (it was a member after it), and goes first.
  if (kind == EraseKind::cleanedUp) replicator_storage_->forgetLeftOut(id_, heldMembers());
  // A destroyed id must never serve again, whatever step a crash
  // interrupts: its row is marked first, before any state goes.
  if (kind != EraseKind::cleanedUp) replicator_storage_->markDeleted(id_);
  // The replicas may be on the stack (a replica performing the destroy):
  // they go after the current work item.
  ReplicaMap replicas;
  replicas.swap(replicas_);
  loop_->post([replicas] {});
  if (kind != EraseKind::cleanedUp) acceptor_storage_->erase_all();
  // A node that cleans up after it was left out holds only own commands
  // whose outcome it cannot learn: a successor's leader may have placed
  // them. "Destroyed" would tell those callers that their write failed while
  // it may stand, so they hear a time-out, which says that the outcome is
  // unknown.
  if (kind == EraseKind::cleanedUp)
    shared_state_->callbackManager().clear_callbacks(makeErrorCode(err_timed_out));
  // The application data first: a crash after it leaves a live row with its
  // acceptor state (the node still votes as it promised), never the reverse.
  // Its erasure first makes what was performed before it durable and runs
  // the reports of those performs, which may have waited for the commit of
  // this very loop turn.
  state_machine_.eraseApplicationData();
  if (kind == EraseKind::cleanedUp) replicator_storage_->eraseAcceptorStateAndRow(id_);
  KELDA_LOG(getLogger("paxos.replicator"), LogLevel::debug,
            "Clearing %1% from replicator storage and the rsm map", id_);
  running_ = false;
  if (owner_) owner_->forget(id_);
  erasing_ = false;
  if (kind != EraseKind::cleanedUp) answerAtDestroy(kind);
}

void ReplicatedStateMachineImpl::answerAtDestroy(EraseKind kind) {
  // A command performed here stands, whatever ends the state machine after
  // it: it was decided, and every replica that performs its slot performs it
  // with the same outcome. Its caller hears that outcome, also short of the
  // quorum of performs it awaits (none can come any more), never that it
  // failed. A command not performed here by a node that performed the
  // destroy was not decided before it (this node performed every slot
  // before it): it is never performed, and its caller hears that the state
  // machine is destroyed. A node told by a peer may lag behind commands
  // decided before the destroy and performed elsewhere: "destroyed" could
  // tell those callers that their write failed while it stands, so they
  // hear a time-out, which says that the outcome is unknown. Last in the
  // erasure: a callback may call anything.
  CallbackManagerRole& callbacks = shared_state_->callbackManager();
  callbacks.release_performed();
  callbacks.clear_callbacks(
      makeErrorCode(kind == EraseKind::destroyed ? err_state_machine_destroyed : err_timed_out));
}

void ReplicatedStateMachineImpl::schedule_cleanup(std::int64_t configurationId) {
  const auto self = shared_from_this();
  loop_->post([self, configurationId] {
    try {
      self->do_cleanup_if_done(configurationId);
    } catch (...) {
      // The store or the erasure failed under it: nothing a peer sent.
      self->failedOnItsOwn("do_cleanup_if_done()");
    }
  });
}

void ReplicatedStateMachineImpl::rearmCleanup(std::int64_t configurationId) {
  boost::weak_ptr<ReplicatedStateMachineImpl> weak = shared_from_this();
  cleanup_timer_ = kelda::FunctionTimer::create(
      [weak, configurationId] {
        const auto rsm = weak.lock();
        if (!rsm) return;
        try {
          rsm->do_cleanup_if_done(configurationId);
        } catch (...) {
          rsm->failedOnItsOwn("do_cleanup_if_done()");
        }
      },
      cleanup_retry_interval_);
  loop_->startTimer(cleanup_timer_);
}

void ReplicatedStateMachineImpl::do_cleanup_if_done(std::int64_t id) {
  bool expired = false;
  if (cleanup_timer_) {
    expired = !cleanup_timer_->isRunning();
    loop_->stopTimer(cleanup_timer_);
    cleanup_timer_.reset();
  }
  if (!running_) return;  // erased meanwhile
  const auto self = shared_from_this();
  if (replicas_.upper_bound(id) != replicas_.end()) {
    KELDA_LOG(logger_, LogLevel::info, "[%1%] %2%", kelda::ndc::current(),
              text("Skipping cleanup, state machine %1% has replicas in configurations after %2%",
                   id_, id));
    return;
  }
  std::deque<Configuration> configurations;
  state_machine_.getConfigurations(configurations);
  // Votes of a configuration newer than every one this node holds show that
  // one listed it again (it joined, and restarted before it performed the
  // reconfiguration): erased, they could let two values be chosen for one
  // slot. Whatever scheduled the clean-up was stale.
  std::int64_t newestHeld = std::max(id, highest_defunct_configuration_);
  if (!replicas_.empty()) newestHeld = std::max(newestHeld, replicas_.rbegin()->first);
  if (!configurations.empty()) newestHeld = std::max(newestHeld, configurations.back().first_slot);
  if (votedAfter(newestHeld)) {
    KELDA_LOG(logger_, LogLevel::info, "[%1%] %2%", kelda::ndc::current(),
              text("Skipping cleanup, state machine %1% holds votes of a configuration after %2%",
                   id_, newestHeld));
    return;
  }
  const auto found = replicas_.find(id);
  const bool haveReplica = found != replicas_.end();
  // Left out of what follows, with every replica it has done or defunct
  // (it lags in a configuration that ended without it), this node never
  // places what waits in its proposal queue again, and hears no more
  // perform reports for what it performed: those callers are answered now,
  // or their callbacks would hold the clean-up for ever. A command
  // performed here is durable: its configuration is defunct, so a quorum of
  // the successor holds the state through it.
  const bool leftOut =
      std::all_of(replicas_.begin(), replicas_.end(),
                  [this](const ReplicaMap::value_type& entry) {
                    return entry.second->is_done() || entry.first <= highest_defunct_configuration_;
                  }) &&
      leftOutAfter(id, configurations);
  if (leftOut) {
    shared_state_->dropQueuedProposals(makeErrorCode(err_no_local_replica));
    shared_state_->callbackManager().release_performed();
  }
  // What is still held then are own commands in the window of a defunct
  // configuration, which this node can no longer perform nor learn the
  // outcome of: at the timer's run the erasure answers them with a time-out.
  const bool answeredByErasure = leftOut && expired;
  std::string current = "none";
  if (!replicas_.empty()) {
    std::ostringstream printed;
    printed << replicas_.rbegin()->second->configuration();
    current = printed.str();
  }
  if (!shared_state_->callbackManager().is_empty() && !answeredByErasure) {
    RSM_LOG(info,
            "do_cleanup_if_done(): State machine %1% has outstanding execute callbacks.  Try again "
            "later, current config is %2%",
            id_, current);
    rearmCleanup(id);
  } else if (!spies_.empty()) {
    RSM_LOG(info,
            "do_cleanup_if_done(): State machine %1% has outstanding read callbacks.  Try again "
            "later, current config is %2%",
            id_, current);
    rearmCleanup(id);
  } else if (haveReplica && !leftOut && !found->second->is_done()) {
    RSM_LOG(info,
            "do_cleanup_if_done(): State machine replica %1% is not (yet) defunct.  Try again "
            "later, current config is %2%",
            id_, current);
    rearmCleanup(id);
  } else if (expired) {
    RSM_LOG(info,
            "do_cleanup_if_done(): Cleaning up state machine %1% no replicas in configurations "
            "after %2%, current replica found: %3%",
            id_, id, haveReplica ? 1 : 0);
    erase(EraseKind::cleanedUp);
  } else {
    RSM_LOG(info,
            "do_cleanup_if_done(): State machine %1% is scheduled for cleanup, current replica "
            "found: %3%",
            id_, id, haveReplica ? 1 : 0);
    rearmCleanup(id);
  }
}

void ReplicatedStateMachineImpl::on_sync_complete() {
  const auto self = shared_from_this();
  // The source may not have pruned configurations that ended here: they
  // end here again (the mark is stored) before any replica is built.
  std::deque<Configuration> configurations;
  state_machine_.getConfigurations(configurations);
  pruneEnded(configurations);
  spawn_replicas(configurations);
  for (auto it = replicas_.begin(); it != replicas_.end() && running_;) {
    const std::int64_t key = it->first;
    const auto replica = it->second;
    replica->catch_up();
    it = replicas_.upper_bound(key);
  }
  if (running_ && highest_defunct_configuration_ > 0) {
    // Caught up, a replica of a defunct configuration holds no command of
    // ours any more; a node that came past the end learns here whether it
    // was left out, one that did not (its source lagged too) asks again.
    // The replicas' catch-up may have performed a reconfiguration.
    configurations.clear();
    state_machine_.getConfigurations(configurations);
    pruneEnded(configurations);
    dropDefunctReplicas();
    if (mustCatchUp(configurations)) {
      catchUpPastDefunct(catchUpSource(nextCatchUpSource()));
    } else {
      cleanUpIfLeftOut(highest_defunct_configuration_, configurations);
    }
  }
  SingletonWrapper<SyncDoneEventPublisher> publisher;
  publisher->publish(SyncDoneEvent{id_});
}

bool ReplicatedStateMachineImpl::tellLeftOut(const Address& sender) {
  if (sameHost(sender, local_address_)) return false;
  const auto record = replicator_storage_->leftOut(id_, sender.host_address);
  if (!record) return false;
  std::ostringstream printed;
  printed << sender;
  RSM_LOG(debug, "Telling %1% it was left out after configuration %2%, which ended at slot %3%",
          printed.str(), record->configurationId, record->endSlot);
  dispatcher_->send(sender, msg_defunct,
                    makeLeftOutBuffer(record->configurationId, record->endSlot));
  return true;
}

std::vector<std::string> ReplicatedStateMachineImpl::heldMembers() {
  std::set<std::string> nodes;
  const auto add = [&](const Configuration& configuration) {
    for (const auto& replica : configuration.replicas)
      if (!sameHost(replica.address, local_address_)) nodes.insert(replica.address.host_address);
  };
  for (const auto& entry : replicas_) add(entry.second->configuration());
  std::deque<Configuration> stored;
  state_machine_.getConfigurations(stored);
  for (const auto& configuration : stored) add(configuration);
  return std::vector<std::string>(nodes.begin(), nodes.end());
}

bool ReplicatedStateMachineImpl::isKnownSender(const Address& sender) {
  if (sameHost(sender, local_address_)) return true;
  for (const auto& entry : replicas_)
    if (hostIsMember(entry.second->configuration(), sender)) return true;
  std::deque<Configuration> stored;
  state_machine_.getConfigurations(stored);
  for (const auto& configuration : stored)
    if (hostIsMember(configuration, sender)) return true;
  return false;
}

InvariantBreach ReplicatedStateMachineImpl::brokenInvariant() const {
  std::ostringstream detail;
  for (const auto& entry : replicas_) {
    if (!entry.second || entry.second->configuration().first_slot != entry.first) {
      detail << id_ << ": the replica kept under configuration " << entry.first
             << " is empty or of another configuration";
      return {"rsm-replica-map", detail.str()};
    }
  }
  if (!running_ && !replicas_.empty()) {
    detail << id_ << ": erased with " << replicas_.size() << " replicas left";
    return {"rsm-erased-with-replicas", detail.str()};
  }
  for (const auto& entry : spies_) {
    if (!entry.second) {
      detail << id_ << ": an empty spy under id " << entry.first;
      return {"rsm-spy-map", detail.str()};
    }
  }
  return {};
}

void ReplicatedStateMachineImpl::checkInvariants() const {
  if (const InvariantBreach breach = brokenInvariant()) KELDA_ABORT(breach.text());
}

// --- SMWrapper ----------------------------------------------------------------

ReplicatedStateMachineImpl::SMWrapper::SMWrapper(boost::shared_ptr<StateMachine> wrapped,
                                                 ReplicatedStateMachineImpl* rsm)
    : StateMachineWrapper(std::move(wrapped)), rsm_(rsm) {}

bool ReplicatedStateMachineImpl::SMWrapper::executeConditionalConfigurationChange(
    const ProposalId& id, std::int64_t slot, std::int64_t maxConfigurationId,
    const Configuration& configuration, std::string& result) {
  if (!StateMachineWrapper::executeConditionalConfigurationChange(id, slot, maxConfigurationId,
                                                                  configuration, result))
    return false;
  rsm_->spawn_replica(configuration);
  return true;
}

void ReplicatedStateMachineImpl::SMWrapper::eraseAll() {
  rsm_->erase(EraseKind::destroyed);
}

// --- Routing ------------------------------------------------------------------

ReplicatedStateMachineImpl::MsgHandler::MsgHandler(
    const boost::shared_ptr<ReplicatedStateMachineImpl>& rsm, StatsCollector* stats)
    : rsm_(rsm), stats_(stats) {}

void ReplicatedStateMachineImpl::MsgHandler::handle(const Address& sender, MessageType type,
                                                    ThriftDeserializer& reader) {
  // Held for the whole message: handling it may erase the state machine.
  const auto rsm = rsm_.lock();
  if (!rsm) return;
  // Only 0..20 have statistics points; the counter lookup reports the rest.
  if (static_cast<std::uint32_t>(type) <= static_cast<std::uint32_t>(msg_num_msg_types)) {
    kelda::PerfStats::CollectionPoint::increment(stats_->counter(type, true));
    kelda::PerfStats::CollectionPoint::increment(stats_->counter(msg_num_msg_types, true));
  }
  rsm->increment_recv_counter(type);
  try {
    rsm->handle_message(sender, type, reader);
  } catch (const PeerInputRefused& e) {
    // What the peer sent decided it (a state stream that does not decode):
    // the message is dropped.
    rsm->warnPeerFault(text("Dropped %1% after an error: %2%", toString(type), e.what()));
  } catch (...) {
    // Nothing the message holds decided it: this node's store, memory or
    // code failed while handling it (a vote's write, the install of a state
    // transfer, the erasure that a peer's word of a destroy starts). Taken
    // for the peer's fault, the node would go on over a store its memory
    // may disagree with, or with half of an erasure.
    rsm->failedOnItsOwn(type, sender);
  }
}

std::string ReplicatedStateMachineImpl::ownSubject() const noexcept {
  try {
    return "state machine " + id_;
  } catch (...) {
    return std::string();
  }
}

void ReplicatedStateMachineImpl::failedOnItsOwn(MessageType type, const Address& sender) noexcept {
  try {
    std::ostringstream printed;
    printed << sender;
    KELDA_LOG(logger_, LogLevel::error, "[%1%] Handling %2% from %3% failed: %4%", id_,
              toString(type), printed.str(), currentFailureText());
  } catch (...) {
    // Out of memory for the line: the report below still goes out.
  }
  reportOwnFailure(ownSubject(), 0);
}

void ReplicatedStateMachineImpl::failedOnItsOwn(const char* work) noexcept {
  try {
    KELDA_LOG(logger_, LogLevel::error, "[%1%] %2% failed: %3%", id_, work, currentFailureText());
  } catch (...) {
    // As above.
  }
  reportOwnFailure(ownSubject(), 0);
}

void ReplicatedStateMachineImpl::handle_message(const Address& sender, MessageType type,
                                                ThriftDeserializer& reader) {
  const auto self = shared_from_this();
  heartbeat_monitor_->recordMessageFrom(sender.host_address);
  kelda::ndc::Scope ndc(id_);
  switch (static_cast<std::uint32_t>(type)) {
    case msg_heartbeat:
      handle_heartbeat(sender, reader);
      break;
    case msg_slot_status:
      handle_slot_status(sender, reader);
      break;
    case msg_p1a:
    case msg_p1b:
    case msg_p2a:
    case msg_p2b:
    case msg_propose:
    case msg_decision:
      route_to_replica(sender, type, reader, true);
      break;
    case msg_join:
      handle_join(sender, reader);
      break;
    case msg_join_request:
      route_to_replica(sender, type, reader, false);
      break;
    case msg_finished:
      skip_configuration_id(reader);
      route_to_replica(sender, type, reader, true);
      break;
    case msg_defunct:
      if (refuseUnknownSender(sender, type)) break;
      handle_defunct(sender, reader);
      break;
    case msg_ready:
      handle_ready(sender, type, reader);
      break;
    case msg_read:
      if (refuseUnknownSender(sender, type)) break;
      handle_read(sender, reader);
      break;
    case msg_read_response:
      handle_read_response(sender, type, reader);
      break;
    case msg_sync_request:
    case msg_sync_response:
    case msg_sync_response_frag: {
      const auto sergeant = sergeant_;
      sergeant->handle_message(sender, type, reader);
      break;
    }
    case msg_state_machine_destroyed:
      if (refuseUnknownSender(sender, type)) break;
      handle_state_machine_destroyed(sender, reader);
      break;
    case msg_performed:
      if (refuseUnknownSender(sender, type)) break;
      handle_performed(sender, reader);
      break;
    default:
      logUnexpectedMessageType(type, logger_);
      break;
  }
}

bool ReplicatedStateMachineImpl::refuseUnknownSender(const Address& sender, MessageType type) {
  if (isKnownSender(sender)) return false;
  std::ostringstream printed;
  printed << sender;
  warnPeerFault(text("Ignoring %1% from %2%, which is in no configuration of this state machine",
                     toString(type), printed.str()));
  return true;
}

std::int64_t ReplicatedStateMachineImpl::route_to_replica(const Address& sender, MessageType type,
                                                          ThriftDeserializer& reader,
                                                          bool sendJoinRequest) {
  std::int64_t id = 0;
  try {
    id = reader.readI64();
  } catch (const std::exception&) {
    return 0;
  }
  if (reply_if_defunct(id, sender, type)) return id;
  const auto found = replicas_.find(id);
  if (found != replicas_.end()) {
    const auto replica = found->second;  // alive through the call
    replica->handle_message(sender, type, reader);
    return id;
  }
  if (sendJoinRequest) send_join_request(id, sender, type);
  return id;
}

bool ReplicatedStateMachineImpl::reply_if_defunct(std::int64_t id, const Address& sender,
                                                  MessageType type) {
  if (id > highest_defunct_configuration_) return false;
  std::ostringstream printed;
  printed << sender;
  RSM_LOG(debug,
          "Received %1% message from %2% addressed to defunct replica (%3%), replying with "
          "msg_defunct",
          toString(type), printed.str(), id);
  dispatcher_->send(sender, msg_defunct, makeI64Buffer(id));
  return true;
}

void ReplicatedStateMachineImpl::send_join_request(std::int64_t id, const Address& sender,
                                                   MessageType type) {
  std::ostringstream printed;
  printed << sender;
  RSM_LOG(debug,
          "No replica with first slot of %1%, sending join request in response to %2% from %3%", id,
          toString(type), printed.str());
  dispatcher_->send(sender, msg_join_request, makeI64Buffer(id));
}

bool ReplicatedStateMachineImpl::skip_configuration_id(ThriftDeserializer& reader) {
  try {
    reader.readI64();
    return true;
  } catch (const std::exception& e) {
    warnReadError("_ignored", e);
    return false;
  }
}

void ReplicatedStateMachineImpl::handle_heartbeat(const Address& sender,
                                                  ThriftDeserializer& reader) {
  std::int64_t configurationId = 0;
  std::int64_t leaderLastExecuted = 0;
  BallotNumber ballot;
  try {
    configurationId = reader.readI64();
  } catch (const std::exception& e) {
    warnReadError("config_id", e);
    return;
  }
  try {
    leaderLastExecuted = reader.readI64();
  } catch (const std::exception& e) {
    warnReadError("leader_last_executed", e);
    return;
  }
  try {
    reader.read(ballot);
  } catch (const std::exception& e) {
    warnReadError("ballot", e);
    return;
  }
  if (reply_if_defunct(configurationId, sender, msg_heartbeat)) return;
  const auto found = replicas_.find(configurationId);
  if (found == replicas_.end()) {
    send_join_request(configurationId, sender, msg_heartbeat);
    return;
  }
  const auto replica = found->second;
  if (!replica->handle_heartbeat(sender, leaderLastExecuted, ballot)) return;
  if (!running_ || replicas_.empty() || !drives_progress_checks(configurationId)) return;
  const auto sergeant = sergeant_;
  sergeant->check_leader_progress(replica->configuration(), shared_state_->lastExecutedByPeer(),
                                  sender, leaderLastExecuted);
}

bool ReplicatedStateMachineImpl::drives_progress_checks(std::int64_t configurationId) {
  // An older configuration drives them too while this node has not
  // executed up to the newest configuration's first slot: the state it
  // lacks may be held only by members of the older one (left out of the
  // newest), which the checks then ask.
  return configurationId == replicas_.rbegin()->first ||
         state_machine_.getLastExecuted() < replicas_.rbegin()->first - 1;
}

void ReplicatedStateMachineImpl::handle_slot_status(const Address& sender,
                                                    ThriftDeserializer& reader) {
  const std::int64_t configurationId = route_to_replica(sender, msg_slot_status, reader, true);
  if (!running_ || replicas_.empty() || told_left_out_at_) return;
  const auto found = replicas_.find(configurationId);
  if (found == replicas_.end() || !drives_progress_checks(configurationId)) return;
  const auto sergeant = sergeant_;
  sergeant->check_peer_progress(found->second->configuration(), shared_state_->lastExecutedByPeer(),
                                sender);
}

void ReplicatedStateMachineImpl::handle_ready(const Address& sender, MessageType type,
                                              ThriftDeserializer& reader) {
  skip_configuration_id(reader);
  const std::int64_t id = route_to_replica(sender, type, reader, true);
  if (id > 0 && running_) schedule_cleanup(id);
}

void ReplicatedStateMachineImpl::handle_performed(const Address& sender,
                                                  ThriftDeserializer& reader) {
  ProposalId pid;
  std::int64_t slot = 0;
  try {
    reader.readI64();
  } catch (const std::exception& e) {
    warnReadError("ignored", e);
    return;
  }
  try {
    reader.read(pid);
  } catch (const std::exception& e) {
    warnReadError("pid", e);
    return;
  }
  try {
    slot = reader.readI64();
  } catch (const std::exception& e) {
    warnReadError("slot", e);
    return;
  }
  // First: a callback completed below may destroy this state machine.
  shared_state_->notePeerPerformed(sender, slot);
  shared_state_->callbackManager().performed_remotely(sender, pid, slot);
}

void ReplicatedStateMachineImpl::handle_read_response(const Address& sender, MessageType type,
                                                      ThriftDeserializer& reader) {
  std::int64_t spyId = 0;
  try {
    spyId = reader.readI64();
  } catch (const std::exception& e) {
    warnReadError("spy_id", e);
    return;
  }
  const auto found = spies_.find(spyId);
  if (found == spies_.end()) return;
  const auto spy = found->second;  // alive through the call
  kelda::ndc::Scope ndc(std::to_string(spyId));
  spy->handle_message(sender, type, reader);
}

void ReplicatedStateMachineImpl::handle_read(const Address& sender, ThriftDeserializer& reader) {
  std::int64_t spyId = 0;
  std::string request;
  try {
    spyId = reader.readI64();
  } catch (const std::exception& e) {
    warnReadError("spy_id", e);
    return;
  }
  try {
    request = reader.readString();
  } catch (const std::exception& e) {
    warnReadError("read_data", e);
    return;
  }
  send_read_response(sender, spyId, request);
}

void ReplicatedStateMachineImpl::send_read_response(const Address& sender, std::int64_t spyId,
                                                    const std::string& request) {
  std::int64_t lastExecuted = 0;
  std::string value;
  try {
    value = state_machine_.executeRead(request, lastExecuted);
  } catch (const UnperformableCommand& e) {
    // A request that the state machine refuses by its own bytes: no
    // answer, and the reader's quorum or time-out decides without us. Any
    // other failure (the store's) is this node's own and passes.
    warnPeerFault(text("Not answering msg_read: %1%", e.what()));
    return;
  }
  boost::intrusive_ptr<net::messaging::ThriftBuffer> body(new net::messaging::ThriftBuffer);
  body->protocol().writeI64(spyId);
  body->protocol().writeI64(lastExecuted);
  body->serializer().writeString(value);
  dispatcher_->send(sender, msg_read_response, body);
}

void ReplicatedStateMachineImpl::warnReadError(const char* field, const std::exception& error) {
  warnPeerFault(text("Error reading %1%: %2%", field, error.what()));
}

void ReplicatedStateMachineImpl::warnPeerFault(const std::string& line) {
  if (!fault_limiter_.allowLine(logger_, LogLevel::warn, loop_->clock().nowMicros(),
                                "bad input from peers")) {
    return;
  }
  KELDA_LOG(logger_, LogLevel::warn, "[%1%] %2%", kelda::ndc::current(), line);
}

// --- Receive counters -------------------------------------------------------

std::string ReplicatedStateMachineImpl::recv_counter_name(std::int32_t type) {
  const char* name = messageTypeName(type);
  if (name == nullptr) return std::string();
  std::string counter = name;
  for (auto& c : counter)
    if (c == '_') c = '-';
  return "paxos-" + counter.substr(0) + "-recv-counter";
}

void ReplicatedStateMachineImpl::make_counters() {
  for (std::int32_t type = 0; type <= msg_num_msg_types; ++type) {
    const std::string name = recv_counter_name(type);
    if (recv_counters_.count(name) > 0) continue;
    auto counter = Counter::find(name);
    if (!counter) {
      counter = makeCounter(0, name, 0);
      KELDA_LOG(logger_, LogLevel::debug, "Made counter for %1%", name);
    }
    recv_counters_[name] = counter;
  }
  // Each message finds its counter by type; names are built once, here.
  for (std::int32_t type = 0; type <= msg_num_msg_types; ++type) {
    const auto found = recv_counters_.find(recv_counter_name(type));
    if (found != recv_counters_.end())
      recv_counter_by_type_[static_cast<std::size_t>(type)] = *found;
  }
}

void ReplicatedStateMachineImpl::increment_recv_counter(std::int32_t type) {
  const auto index = static_cast<std::uint32_t>(type);
  if (index > static_cast<std::uint32_t>(msg_num_msg_types) ||
      !recv_counter_by_type_[index].second) {
    KELDA_LOG(logger_, LogLevel::error, "Counter for MessageType %1% not found",
              static_cast<MessageType>(type));
    return;
  }
  const auto& found = recv_counter_by_type_[index];
  found.second->increment();
  KELDA_LOG(logger_, LogLevel::trace, "incremented counter for %1%", found.first);
  const auto& total = recv_counter_by_type_[msg_num_msg_types];
  if (!total.second) return;
  total.second->increment();
  KELDA_LOG(logger_, LogLevel::trace, "incremented counter for total %1%", total.first);
}

std::map<std::string, boost::intrusive_ptr<Counter>>& ReplicatedStateMachineImpl::counters() {
  return recv_counters_;
}

boost::intrusive_ptr<net::messaging::ThriftBuffer> makeLeftOutBuffer(std::int64_t configurationId,
                                                                     std::int64_t endSlot) {
  boost::intrusive_ptr<net::messaging::ThriftBuffer> body(new net::messaging::ThriftBuffer);
  body->protocol().writeI64(configurationId);
  body->protocol().writeI64(endSlot);
  return body;
}

void logUnexpectedMessageType(std::int32_t type, const boost::shared_ptr<KeldaLogger>& logger) {
  KELDA_LOG(logger, LogLevel::warn, "StateMachine received unexpected message type: %1%",
            static_cast<MessageType>(type));
}

Address ReplicatedStateMachineImpl::current_leader() const {
  if (replicas_.empty()) return Address();
  return replicas_.rbegin()->second->current_leader();
}

void ReplicatedStateMachineImpl::campaign() {
  if (!replicas_.empty()) replicas_.rbegin()->second->campaign();
}

}  // namespace paxos
}  // namespace raru
