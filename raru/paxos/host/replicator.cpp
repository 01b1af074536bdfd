#include "raru/paxos/host/replicator.h"

#include <exception>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <sqlite3.h>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/ndc.h"
#include "common/classlib/settings.h"
#include "common/classlib/singleton.h"
#include "common/classlib/waitable.h"
#include "common/thriftio/buffer.h"
#include "net/messaging/queue.h"
#include "raru/paxos/host/statscollector.h"
#include "raru/paxos/roles/fatalstoragefailure.h"
#include "raru/paxos/roles/heartbeatmonitor.h"
#include "raru/paxos/roles/sendstrategy.h"
#include "raru/paxos/roles/slotwindow.h"
#include "raru/paxos/storage/sqlite/commitgroup.h"
#include "raru/paxos/storage/sqlite/storageerror.h"
#include "raru/paxos/storage/sqlitestorageprovider.h"

namespace raru {
namespace paxos {

namespace {

using net::messaging::ThriftDeserializer;

std::string printed(const Address& address) {
  std::ostringstream out;
  out << address;
  return out.str();
}

std::string existsText(const std::string& id) {
  return (boost::format("RSM %1% exists or previously existed") % id).str();
}

// A failure of memory: the allocator's, or SQLite's own (its heap bound).
bool outOfMemory(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const StorageError& e) {
    const int* code = boost::get_error_info<sqlite::tag_sqlite_errcode>(e);
    return code != nullptr && (*code & 0xff) == SQLITE_NOMEM;
  } catch (...) {
    return false;
  }
}

// What the application marked as the node's own failure, or none.
std::optional<FatalStorageFailure> markedOwnFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    if (const auto* fatal = boost::get_error_info<errinfo_fatal_storage_failure>(e)) return *fatal;
  } catch (...) {
  }
  return std::nullopt;
}

std::string textOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const StorageError& e) {
    return storageFailureText(e);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Memory that ran out fails the next creation, and the writes of every
// vault, alike: the node's own, as a failed write of its store is, and so
// is what the application marks so. So is a creation left half made
// (`undone` false), whose row or stored configuration a restart would take
// for a vault. The process's handler hears those.
void reportOwnFailure(const std::string& id, const std::exception_ptr& failure, bool undone) {
  if (const auto marked = markedOwnFailure(failure)) {
    reportFatalStorageFailure(*marked);
  } else if (outOfMemory(failure)) {
    reportFatalStorageFailure({"state machine " + id, 0, textOf(failure)});
  } else if (!undone) {
    reportFatalStorageFailure(
        {"state machine " + id, 0,
         "a creation that failed (" + textOf(failure) + ") could not be taken back"});
  }
}

}  // namespace

#define REPLICATOR_LOG(level, pattern, ...)                               \
  KELDA_LOG(logger_, LogLevel::level, "[%1%] %2%", kelda::ndc::current(), \
            (boost::format(pattern) % __VA_ARGS__).str())

// --- Wrappers -----------------------------------------------------------------

Replicator::SMFactoryWrapper::SMFactoryWrapper(boost::shared_ptr<StateMachineFactory> wrapped)
    : wrapped_(std::move(wrapped)) {}

boost::shared_ptr<StateMachine> Replicator::SMFactoryWrapper::create(
    const std::string& id, const Configuration& initialConfiguration) {
  auto made = wrapped_->create(id, initialConfiguration);
  if (!made) throw std::runtime_error("the application made no state machine for " + id);
  return boost::make_shared<SMWrapper>(std::move(made));
}

void Replicator::SMFactoryWrapper::useCommitGroup(
    const std::shared_ptr<sqlite::CommitGroup>& group) {
  wrapped_->useCommitGroup(group);
}

boost::shared_ptr<StateMachine> Replicator::SMFactoryWrapper::open(const std::string& id) {
  auto opened = wrapped_->open(id);
  if (!opened) throw std::runtime_error("the application opened no state machine for " + id);
  return boost::make_shared<SMWrapper>(std::move(opened));
}

void Replicator::FallbackHandler::handle(const Address& sender, MessageType type,
                                         ThriftDeserializer& reader) {
  try {
    replicator_->handleUnknownStateMachine(sender, type, reader);
  } catch (const PeerInputRefused& e) {
    // What the peer sent decided it: the message is dropped.
    replicator_->warnPeerFault((boost::format("Dropped %1% for %2% after an error: %3%") % type %
                                sender.state_machine_id % e.what())
                                   .str());
  } catch (...) {
    // Nothing the message holds decided it: this node's store, memory or
    // code failed while handling it, which is the node's own failure, as
    // in the handler of a state machine it holds.
    try {
      KELDA_LOG(replicator_->logger_, LogLevel::error, "Handling %1% for %2% failed: %3%", type,
                sender.state_machine_id, currentFailureText());
    } catch (...) {
      // Out of memory for the line: the report below still goes out.
    }
    std::string subject;
    try {
      subject = "state machine " + sender.state_machine_id;
    } catch (...) {
    }
    reportOwnFailure(subject, 0);
  }
}

// --- Life -----------------------------------------------------------------------

boost::shared_ptr<Replicator> Replicator::create(const Guid& node,
                                                 boost::shared_ptr<StateMachineFactory> factory,
                                                 boost::shared_ptr<RoleFactory> roles,
                                                 boost::shared_ptr<StorageProvider> storage,
                                                 SessionProvider& sessions, std::uint32_t sessionId,
                                                 kelda::EventLoop& loop, bool start,
                                                 std::optional<std::uint64_t> maxStateMachines) {
  auto stats = StatsCollector::create(loop);
  return assemble(node, std::move(factory), std::move(roles), std::move(storage), sessions,
                  sessionId, loop, start, std::move(stats), maxStateMachines);
}

boost::shared_ptr<Replicator> Replicator::create(const Guid& node,
                                                 boost::shared_ptr<StateMachineFactory> factory,
                                                 boost::shared_ptr<RoleFactory> roles,
                                                 const std::string& location,
                                                 SessionProvider& sessions, std::uint32_t sessionId,
                                                 kelda::EventLoop& loop, bool start,
                                                 std::optional<std::uint64_t> maxStateMachines) {
  auto stats = StatsCollector::create(loop);
  // The provider times every storage call on the collector's latency point.
  auto storage = boost::make_shared<SqliteStorageProvider>(location, stats.get());
  return assemble(node, std::move(factory), std::move(roles), std::move(storage), sessions,
                  sessionId, loop, start, std::move(stats), maxStateMachines);
}

boost::shared_ptr<Replicator> Replicator::assemble(
    const Guid& node, boost::shared_ptr<StateMachineFactory> factory,
    boost::shared_ptr<RoleFactory> roles, boost::shared_ptr<StorageProvider> storage,
    SessionProvider& sessions, std::uint32_t sessionId, kelda::EventLoop& loop, bool start,
    boost::shared_ptr<StatsCollector> stats, std::optional<std::uint64_t> maxStateMachines) {
  auto heartbeats = HeartbeatMonitor::create(loop);
  boost::shared_ptr<Replicator> replicator(
      new Replicator(node, std::move(factory), std::move(roles), std::move(storage), loop, stats,
                     heartbeats, maxStateMachines.value_or(settings::kMaxStateMachines.get())));
  replicator->restoreStateMachines();
  replicator->dispatcher_.start(sessions, sessionId);
  replicator->startStateMachines();
  if (start) replicator->start();
  replicator->stats_collector_->start();
  replicator->heartbeat_monitor_->start();
  replicator->enable();
  SingletonWrapper<FeatureLevel const> featureLevel;
  replicator->subscribe(featureLevel->publisher());
  return replicator;
}

Replicator::Replicator(const Guid& node, boost::shared_ptr<StateMachineFactory> factory,
                       boost::shared_ptr<RoleFactory> roles,
                       boost::shared_ptr<StorageProvider> provider, kelda::EventLoop& loop,
                       boost::shared_ptr<StatsCollector> stats,
                       boost::shared_ptr<HeartbeatMonitor> heartbeats,
                       std::uint64_t maxStateMachines)
    : logger_(getLogger("paxos.replicator")),
      node_id_(node),
      dispatcher_(node, boost::make_shared<FallbackHandler>(this), loop),
      factory_(boost::make_shared<SMFactoryWrapper>(std::move(factory))),
      roles_(std::move(roles)),
      storage_provider_(std::move(provider)),
      storage_(storage_provider_->makeReplicatorStorage()),
      loop_(&loop),
      stats_collector_(std::move(stats)),
      heartbeat_monitor_(std::move(heartbeats)),
      max_state_machines_(maxStateMachines) {
  // The acceptors' answers of one loop turn share a commit, and the node's
  // messages wait for it in their order; the state machines may hold their
  // performs of the turn in it too. The end of a group releases the turn's
  // messages in one burst: the channels are woken once it is all queued, so
  // that the I/O thread takes it in one hand-off and one write per channel.
  kelda::EventLoop* const turnLoop = loop_;
  if (auto group = storage_->enableGroupCommit([turnLoop](std::function<void()> task) {
        turnLoop->post([task = std::move(task)] {
          const net::messaging::WakeBatch burst;
          task();
        });
      })) {
    dispatcher_.setSendGate(
        {[group](std::function<void()> send) { return group->hold(std::move(send)); },
         [group] { group->settle(); }});
    factory_->useCommitGroup(group);
  }
}

Replicator::~Replicator() {
  // No feature-level change may reach members that are going.
  unsubscribeAll();
}

void Replicator::restoreStateMachines() {
  std::vector<ReplicatorStorage::LiveRow> rows;
  storage_->restoreAll(rows);
  for (const auto& row : rows) {
    auto stateMachine = factory_->open(row.id);
    auto rsm = ReplicatedStateMachineImpl::make(stateMachine,
                                                context(row.id, row.highestDefunctConfiguration));
    kelda::MutexLock lock(mutex_);
    rsm_map_.emplace(row.id, rsm);
  }
}

void Replicator::startStateMachines() {
  kelda::MutexLock lock(mutex_);
  for (const auto& entry : rsm_map_) {
    auto rsm = entry.second;
    auto logger = logger_;
    loop_->post([rsm, logger] {
      try {
        rsm->start();
      } catch (...) {
        // Nothing a peer or a command sent is read here, only what this
        // node stored: its store or its memory failed. A state machine left
        // half started would answer nobody for as long as the process runs,
        // so the node ends and starts again from what it stored.
        try {
          KELDA_LOG(logger, LogLevel::error, "Failed to start RSM %1%: %2%", rsm->getId(),
                    currentFailureText());
        } catch (...) {
          // Out of memory for the line: the report below still goes out.
        }
        std::string subject;
        try {
          subject = "state machine " + rsm->getId();
        } catch (...) {
        }
        reportOwnFailure(subject, 0);
      }
    });
  }
}

void Replicator::start() {
  if (started_.exchange(true)) return;
  MessageDispatcher* dispatcher = &dispatcher_;
  loop_->post([dispatcher] { dispatcher->enableDelivery(); });
}

ReplicatedStateMachineImpl::Context Replicator::context(const std::string& id,
                                                        std::int64_t highestDefunct) {
  return context(id, highestDefunct, storage_->makeAcceptorStorage(id));
}

ReplicatedStateMachineImpl::Context Replicator::context(
    const std::string& id, std::int64_t highestDefunct,
    boost::shared_ptr<Acceptor::Storage> acceptorStorage) {
  ReplicatedStateMachineImpl::Context context;
  context.node = node_id_;
  context.ids = storage_->makeIdGenerator(id);
  context.acceptorStorage = std::move(acceptorStorage);
  context.replicatorStorage = storage_;
  context.highestDefunctConfiguration = highestDefunct;
  context.loop = loop_;
  context.dispatcher = &dispatcher_;
  context.stats = stats_collector_.get();
  context.heartbeats = heartbeat_monitor_;
  context.roles = roles_;
  context.owner = this;
  return context;
}

// --- Look-ups ---------------------------------------------------------------------

boost::shared_ptr<ReplicatedStateMachineImpl> Replicator::find(const std::string& id) {
  kelda::MutexLock lock(mutex_);
  const auto found = rsm_map_.find(id);
  return found == rsm_map_.end() ? nullptr : found->second;
}

boost::shared_ptr<ReplicatedStateMachine> Replicator::getStateMachine(const std::string& id) {
  return find(id);
}

std::size_t Replicator::stateMachineCount() {
  kelda::MutexLock lock(mutex_);
  return rsm_map_.size();
}

void Replicator::getStateMachineIds(std::deque<std::string>& ids) {
  kelda::MutexLock lock(mutex_);
  ids.clear();
  for (const auto& entry : rsm_map_) ids.push_back(entry.first);
}

void Replicator::forget(const std::string& id) {
  boost::shared_ptr<ReplicatedStateMachineImpl> gone;
  {
    kelda::MutexLock lock(mutex_);
    const auto found = rsm_map_.find(id);
    if (found == rsm_map_.end()) return;
    gone = found->second;
    rsm_map_.erase(found);
  }
  gone->clear_running();
  // Our reference may be the last: the RSM is still on the stack.
  loop_->post([gone] {});
}

InvariantBreach Replicator::brokenInvariant() {
  std::map<std::string, boost::shared_ptr<ReplicatedStateMachineImpl>> rsms;
  {
    kelda::MutexLock lock(mutex_);
    rsms = rsm_map_;
  }
  // Checked without the lock: an RSM's own check is other code.
  std::ostringstream detail;
  for (const auto& entry : rsms) {
    if (!entry.second || entry.second->getId() != entry.first || !entry.second->running()) {
      detail << "the RSM kept under " << entry.first
             << " is empty, of another id or erased already";
      return {"replicator-rsm-map", detail.str()};
    }
    if (InvariantBreach breach = entry.second->brokenInvariant()) return breach;
  }
  return {};
}

void Replicator::checkInvariants() {
  if (const InvariantBreach breach = brokenInvariant()) KELDA_ABORT(breach.text());
}

// --- Creation -----------------------------------------------------------------------

boost::shared_ptr<ReplicatedStateMachineImpl> Replicator::build(const std::string& id,
                                                                const Configuration* initial,
                                                                std::int64_t highestDefunct) {
  boost::shared_ptr<StateMachine> stateMachine;
  bool rowWritten = false;
  try {
    // Compiled before anything of the id is written: its statements are
    // most of what the state machine holds of the store's heap, so a heap
    // that runs out does so here rather than after the writes, which would
    // have to be taken back then.
    auto acceptorStorage = storage_->makeAcceptorStorage(id);
    stateMachine = initial != nullptr ? factory_->create(id, *initial) : factory_->open(id);
    REPLICATOR_LOG(debug, "Instnatiating RSM %1%", id);
    storage_->insert(id, highestDefunct);
    rowWritten = true;
    const auto rsm = ReplicatedStateMachineImpl::make(
        stateMachine, context(id, highestDefunct, std::move(acceptorStorage)));
    {
      kelda::MutexLock lock(mutex_);
      rsm_map_.emplace(id, rsm);
    }
    rsm->start();
    REPLICATOR_LOG(debug, "Instnatiated RSM %1%", id);
    return rsm;
  } catch (...) {
    // Leave nothing of a state machine that never served: no handler, no
    // map entry, no row, no acceptor state, nothing the application stored
    // for it.
    const std::exception_ptr failure = std::current_exception();
    const bool undone = undoCreation(id, initial != nullptr ? stateMachine : nullptr, rowWritten);
    reportOwnFailure(id, failure, undone);
    throw;
  }
}

bool Replicator::undoCreation(const std::string& id, const boost::shared_ptr<StateMachine>& created,
                              bool rowWritten) {
  bool undone = true;
  try {
    dispatcher_.unregisterHandler(id);
    {
      kelda::MutexLock lock(mutex_);
      rsm_map_.erase(id);
    }
    if (rowWritten) storage_->eraseAcceptorStateAndRow(id);
  } catch (const std::exception& e) {
    KELDA_LOG(logger_, LogLevel::error, "Failed to undo the creation of RSM %1%: %2%", id,
              e.what());
    undone = false;
  }
  if (created) {
    try {
      created->eraseAll();  // the application's own: nothing of ours is hooked to it
    } catch (const std::exception& e) {
      KELDA_LOG(logger_, LogLevel::error, "Failed to erase what RSM %1% stored: %2%", id, e.what());
      undone = false;
    }
  }
  return undone;
}

void Replicator::warnBoundReached(const std::string& id, const Address* sender, std::size_t count) {
  if (!bound_limiter_.allowLine(logger_, LogLevel::warn, loop_->clock().nowMicros(),
                                "creations refused at the bound on state machines")) {
    return;
  }
  KELDA_LOG(logger_, LogLevel::warn, "[%1%] %2%", kelda::ndc::current(),
            (boost::format("Not creating RSM %1%%2%: this node holds %3% state machines, the "
                           "most it may (/Raru/Paxos/MaxStateMachines)") %
             id % (sender != nullptr ? " for " + printed(*sender) : std::string()) % count)
                .str());
}

boost::shared_ptr<ReplicatedStateMachineImpl> Replicator::makeRsm(const std::string& id,
                                                                  const Configuration& initial) {
  const auto failed = [&id](const std::string& reason) {
    // Never the logic_error of an id in use: callers take that for a state
    // machine that exists, and would go on as if this one did.
    KELDA_LOG(getLogger("raru.paxos.make_rsm"), LogLevel::warn, "[%1%] %2%", kelda::ndc::current(),
              (boost::format("Failed to instantiate RSM: %1%") % reason).str());
    std::throw_with_nested(
        std::runtime_error((boost::format("Failed to create RSM %1%: %2%") % id % reason).str()));
  };
  // Refused before the application stores anything for the id: it may be
  // another state machine's, live or destroyed.
  bool inUse = false;
  try {
    inUse = find(id) || storage_->exists(id);
  } catch (const std::exception& e) {
    reportOwnFailure(id, std::current_exception(), true);
    failed(e.what());
  }
  if (inUse) {
    KELDA_LOG(getLogger("raru.paxos.make_rsm"), LogLevel::warn, "[%1%] %2%", kelda::ndc::current(),
              (boost::format("Failed to instantiate RSM: %1%") % existsText(id)).str());
    return nullptr;
  }
  const std::size_t held = stateMachineCount();
  if (held >= max_state_machines_) {
    warnBoundReached(id, nullptr, held);
    throw StateMachineBoundReached(
        (boost::format(
             "Not creating RSM %1%: this node holds %2% state machines, the most it may") %
         id % held)
            .str());
  }
  try {
    return build(id, &initial, 0);
  } catch (const std::exception& e) {
    failed(e.what());
  }
  return nullptr;  // not reached: failed() throws
}

boost::shared_ptr<ReplicatedStateMachine> Replicator::createStateMachine(
    const std::string& id, const std::set<WeightedReplica>& replicas) {
  const Configuration initial = makeConfiguration(1, replicas);
  boost::shared_ptr<ReplicatedStateMachineImpl> result;
  kelda::Waitable job([&] { result = makeRsm(id, initial); });
  job.postTo(*loop_);
  job.wait();
  if (!result) throw std::logic_error(existsText(id));
  KELDA_LOG(logger_, LogLevel::debug, "New RSM %1% instantiated", id);
  return result;
}

boost::shared_ptr<ReplicatedStateMachine> Replicator::createStateMachine(const std::string& id) {
  return createStateMachine(id, {makeWeightedReplica(makeAddress(node_id_, id), 1)});
}

boost::shared_ptr<ReplicatedStateMachine> Replicator::createStateMachine(
    const std::string& id, const std::map<Guid, std::int32_t>& view) {
  std::set<WeightedReplica> replicas;
  for (const auto& entry : view)
    replicas.insert(makeWeightedReplica(makeAddress(entry.first, id), entry.second));
  return createStateMachine(id, replicas);
}

void Replicator::destroyStateMachine(const boost::shared_ptr<ReplicatedStateMachine>& rsm,
                                     boost::system::error_code& ec) {
  const auto impl = boost::dynamic_pointer_cast<ReplicatedStateMachineImpl>(rsm);
  if (!impl) {
    ec = makeErrorCode(err_no_local_replica);
    return;
  }
  // The callback may run after we are gone: it keeps its own logger.
  const auto logger = logger_;
  impl->destroy(
      [logger](const boost::system::error_code&, const std::string& result) {
        KELDA_LOG(logger, LogLevel::info, "[%1%] %2%", kelda::ndc::current(),
                  (boost::format("Replicated state machine %1% is no more") % result).str());
      },
      ec);
}

// --- Messages for ids without an RSM ---------------------------------------------------

void Replicator::handleUnknownStateMachine(const Address& sender, MessageType type,
                                           ThriftDeserializer& reader) {
  const std::string& id = sender.state_machine_id;
  REPLICATOR_LOG(debug, "%1% from %3% to unknown RSM: %2%", type % id % printed(sender));
  if (type == msg_state_machine_destroyed) return;

  if (storage_->wasDeleted(id)) {
    REPLICATOR_LOG(
        debug, "Not spawning %1%: %2%. Sending %3% to %4%",
        id % "the state machine was destroyed" % msg_state_machine_destroyed % printed(sender));
    boost::intrusive_ptr<net::messaging::ThriftBuffer> body(new net::messaging::ThriftBuffer);
    body->serializer().writeString(id);
    dispatcher_.send(sender, msg_state_machine_destroyed, body);
    return;
  }
  if (const auto existing = find(id)) {
    REPLICATOR_LOG(debug, "Obtained RSM %1%", id);
    existing->handle_message(sender, type, reader);
    return;
  }
  if (storage_->exists(id)) {
    // A live row without its RSM: nothing here can take the message.
    warnPeerFault((boost::format("Dropped %1% for %2%: its record has no RSM") % type % id).str());
    return;
  }
  // A state machine this node left and cleaned up: its configurations up
  // to the one kept are over for this node, whatever an old member asks.
  const auto left = storage_->leftHighestDefunct(id);
  const std::int64_t highestDefunct = left ? *left : 0;
  if (type == msg_sync_request) {
    // A member this node left out, lagging, asks for the state of a
    // configuration whose other members may all have cleaned up since: the
    // tombstone keeps what it must be told.
    if (const auto record = storage_->leftOut(id, sender.host_address)) {
      REPLICATOR_LOG(debug,
                     "Telling %1% it was left out of %2% after configuration %3%, which ended at "
                     "slot %4%",
                     printed(sender) % id % record->configurationId % record->endSlot);
      dispatcher_.send(sender, msg_defunct,
                       makeLeftOutBuffer(record->configurationId, record->endSlot));
    }
    return;
  }
  if (type != msg_join) {
    answerAsEmpty(sender, type, reader, highestDefunct);
    return;
  }
  if (id.size() > kMaxStateMachineIdBytes) {
    warnPeerFault((boost::format("Ignoring msg_join from %1%: a state machine id of %2% bytes") %
                   printed(sender) % id.size())
                      .str());
    return;
  }

  std::int64_t configurationId = 0;
  Configuration configuration;
  try {
    configurationId = reader.readI64();
    reader.read(configuration);
  } catch (const std::exception& e) {
    warnPeerFault((boost::format("Error reading msg_join for %1%: %2%") % id % e.what()).str());
    return;
  }
  // Only a member, speaking for the configuration it names, may make this
  // node keep a state machine it never had.
  if (!containsReplica(configuration, sender) ||
      !containsReplica(configuration, makeAddress(node_id_, id)) ||
      configurationId != configuration.first_slot) {
    warnPeerFault((boost::format("Ignoring msg_join for %1% from %2%: not a configuration of both "
                                 "nodes, or not the one it names") %
                   id % printed(sender))
                      .str());
    return;
  }
  // No replica serves a configuration that starts past the last slot a
  // window holds: checked before anything is built, so that such a join
  // leaves no state machine behind without a replica.
  if (configuration.first_slot > SlotWindow::kNoLastSlot) {
    warnPeerFault((boost::format("Ignoring msg_join for %1% from %2%: configuration %3% starts "
                                 "past the last slot") %
                   id % printed(sender) % configuration.first_slot)
                      .str());
    return;
  }
  if (configurationId <= highestDefunct) {
    REPLICATOR_LOG(debug, "Not re-creating %1% for %2%: configuration %3% is defunct here",
                   id % printed(sender) % configurationId);
    dispatcher_.send(sender, msg_defunct, makeI64Buffer(configuration.first_slot));
    return;
  }
  const std::size_t held = stateMachineCount();
  if (held >= max_state_machines_) {
    warnBoundReached(id, &sender, held);
    return;
  }
  // The first configuration is stored here as the creating node stores it:
  // otherwise this member knows it only from the join, and after a restart
  // it would have no replica, and answer its clients that the state machine
  // does not exist, until a peer's message made it join again. A later
  // configuration is stored only by performing the slot that decides it:
  // stored on a join that runs ahead of that slot, it would change what the
  // perform finds and answers here.
  const bool first = configurationId == 1;
  boost::shared_ptr<ReplicatedStateMachineImpl> rsm;
  try {
    rsm = build(id, first ? &configuration : nullptr, highestDefunct);
  } catch (const StorageError& e) {
    REPLICATOR_LOG(error, "Unable to persist new state machine: %1%",
                   boost::diagnostic_information(e, true));
    return;
  } catch (const std::exception& e) {
    // Nothing of it is left (build), and the node's own failure is told.
    warnPeerFault(
        (boost::format("Not created RSM %1% for %2%: %3%") % id % printed(sender) % e.what())
            .str());
    return;
  }
  KELDA_LOG(logger_, LogLevel::debug, "New RSM %1% instantiated", id);
  heartbeat_monitor_->recordMessageFrom(sender.host_address);
  kelda::ndc::Scope ndc(id);
  rsm->handle_join_fields(sender, configurationId, configuration);
}

void Replicator::answerAsEmpty(const Address& sender, MessageType type, ThriftDeserializer& reader,
                               std::int64_t highestDefunct) {
  switch (static_cast<std::uint32_t>(type)) {
    case msg_finished:
    case msg_ready:
      try {
        reader.readI64();
      } catch (const std::exception&) {
        return;
      }
      [[fallthrough]];
    case msg_heartbeat:
    case msg_slot_status:
    case msg_join_request:
    case msg_p1a:
    case msg_p1b:
    case msg_p2a:
    case msg_p2b:
    case msg_propose:
    case msg_decision: {
      std::int64_t configurationId = 0;
      try {
        configurationId = reader.readI64();
      } catch (const std::exception&) {
        return;
      }
      // No configuration is defunct here but those at or below the one a
      // tombstone keeps (0 without one).
      if (configurationId <= highestDefunct) {
        dispatcher_.send(sender, msg_defunct, makeI64Buffer(configurationId));
      } else if (type != msg_join_request) {
        dispatcher_.send(sender, msg_join_request, makeI64Buffer(configurationId));
      }
      return;
    }
    default:
      return;  // nothing of this id here to answer with
  }
}

void Replicator::logStats(const boost::shared_ptr<KeldaLogger>& logger, LogLevel level) {
  stats_collector_->log(logger, level);
}

void Replicator::warnPeerFault(const std::string& line) {
  if (!fault_limiter_.allowLine(logger_, LogLevel::warn, loop_->clock().nowMicros(),
                                "bad input from peers")) {
    return;
  }
  KELDA_LOG(logger_, LogLevel::warn, "[%1%] %2%", kelda::ndc::current(), line);
}

// --- Feature levels --------------------------------------------------------------------

void Replicator::onEvent(const FeatureLevelChangeEvent&) {
  KELDA_LOG(logger_, LogLevel::info, "Dispatching a feature level change event");
  const auto storage = storage_;
  kelda::Waitable upgrade([storage] { storage->upgradeSchema(); });
  try {
    upgrade.postTo(*loop_);
    upgrade.wait();
  } catch (const kelda::EventLoopStopped& e) {
    KELDA_LOG(logger_, LogLevel::warn, "Feature level change not processed: %1%", e.what());
    return;
  }
  KELDA_LOG(logger_, LogLevel::info, "Feature level change processing complete");
}

}  // namespace paxos
}  // namespace raru
