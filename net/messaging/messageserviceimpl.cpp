/*
 * Runs a node's message service: start() builds a Run with its tables, servers and I/O thread, and
 * stop() takes it out and tears it down. Accepted connections and discoverPeer's negotiations both
 * end in onNegotiationAccepted, which finds or makes the node's Peer. Nodes that merely connected
 * in are counted, in total and per source address, until they are claimed, dropped or forgotten as
 * idle. Calls that use the Run hold the service lock shared, start and stop hold it exclusively,
 * and the accepted-nodes mutex is taken inside it. Threads are joined with neither held.
 */
#include "net/messaging/messageserviceimpl.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/logratelimiter.h"
#include "common/classlib/settings.h"
#include "common/classlib/thread.h"
#include "common/timer/monotonic.h"
#include "net/messaging/invariants.h"
#include "net/messaging/peercapabilities.h"

namespace net::messaging {
namespace {

// Created on first use and shared by every service in the process: 20 lines per 60 * 1000 * 1000
// microseconds, which is one minute.
LogRateLimiter& refusedNodeLimiter() {
  static LogRateLimiter limiter(20, 60ull * 1000 * 1000);
  return limiter;
}

// Refusals by the bound per source address have lines of their own: a flood
// from many addresses that meets the total bound does not use up their lines,
// nor do the refusals of one busy address use up the total bound's.
LogRateLimiter& refusedFromAddressLimiter() {
  static LogRateLimiter limiter(20, 60ull * 1000 * 1000);
  return limiter;
}

// Peers of connecting nodes that went away: a flood of forged identifiers
// could make many.
LogRateLimiter& forgottenPeerLimiter() {
  static LogRateLimiter limiter(20, 60ull * 1000 * 1000);
  return limiter;
}

}  // namespace

// The entries are weak references, so a node's counters live as long as somebody holds them. A
// Peer made while an older holder is still alive shares its counters; otherwise counting starts
// afresh. An expired entry is overwritten in place, so the sweep is needed only when a new key
// would make the map grow.
boost::shared_ptr<PeerStatistics> PeerStatisticsRegistry::getOrCreate(const Guid& node) {
  kelda::MutexLock lock(mutex_);
  auto found = entries_.find(node);
  if (found != entries_.end()) {
    if (auto live = found->second.lock()) return live;
  } else if (entries_.size() >= pruneAt_) {
    // Identifiers of nodes that are gone would pile up (forged ones without
    // end): an expired entry says no more than a missing one.
    for (auto entry = entries_.begin(); entry != entries_.end();) {
      entry = entry->second.expired() ? entries_.erase(entry) : std::next(entry);
    }
    // The threshold follows what survived the sweep: with 5,000 live entries the next one waits
    // for 10,000 (or kMinPruneSize if that is larger). A fixed threshold would sweep on every
    // insertion once that many were live.
    pruneAt_ = std::max(kMinPruneSize, 2 * entries_.size());
  }
  auto fresh = boost::make_shared<PeerStatistics>(localNode_, node);
  entries_[node] = fresh;
  return fresh;
}

std::size_t PeerStatisticsRegistry::size() {
  kelda::MutexLock lock(mutex_);
  return entries_.size();
}

// Only stores the configuration; nothing runs before start(). The I/O context is made once and
// reused by each run, and its concurrency hint of 1 matches the single thread that runs it.
MessageServiceImpl::MessageServiceImpl(const Guid& nodeId,
                                       std::vector<ListenEndpoint> listenEndpoints, bool acceptOnly,
                                       bool fastPathCapable,
                                       std::chrono::milliseconds negotiationTimeout,
                                       std::optional<AcceptBounds> acceptBounds)
    : logger_(getLogger("net.messaging.MessageService")),
      nodeId_(nodeId),
      listenEndpoints_(std::move(listenEndpoints)),
      acceptOnly_(acceptOnly),
      fastPathCapable_(fastPathCapable),
      negotiationTimeout_(negotiationTimeout),
      acceptBounds_(acceptBounds),
      ioService_(std::make_unique<boost::asio::io_context>(1)),
      peerStatistics_(nodeId) {}

// The flag is copied and the shared lock released first, because stop() takes the same lock
// exclusively. While the service runs, the destructor must not be reached on the I/O thread:
// stop() throws there, and an exception leaving a destructor ends the process.
MessageServiceImpl::~MessageServiceImpl() {
  bool running = false;
  {
    kelda::ReaderLock lock(lock_);
    running = running_;
  }
  if (running) stop();
}

// The caller holds the service lock. running_ and run_ change under the exclusive lock, so once
// this check has passed, run_ stays valid until the caller lets go.
void MessageServiceImpl::checkRunning() const {
  if (!running_) throw std::runtime_error("MessageService is not running");
}

// Between runs the stored id is the default one, which no running thread has, so the check then
// passes everywhere.
void MessageServiceImpl::checkNotIoThread(const char* operation) const {
  if (ioThreadId_.load() == std::this_thread::get_id()) {
    throw std::logic_error(std::string(operation) +
                           " would wait for the MessageService thread it runs on");
  }
}

void MessageServiceImpl::runIoThread() {
  setCurrentThreadName("MessageService");
  // Set by the thread itself before run(), so that the first handler already sees it and a
  // blocking call made from there is refused instead of waiting for itself.
  ioThreadId_ = std::this_thread::get_id();
  try {
    ioService_->run();
  } catch (const std::exception& e) {
    KELDA_ABORT(e.what());
  } catch (...) {
    KELDA_ABORT("unknown exception on MessageService");
  }
}

// Builds the Run under the exclusive lock, so other calls see either none or a complete one.
// Starting a service that runs already also returns 1, but leaves that run and the recorded
// failure as they were.
int MessageServiceImpl::start() {
  {
    kelda::ReaderLock lock(lock_);
    if (running_) {
      KELDA_LOG(logger_, LogLevel::error, "MessageService is running already");
      return 1;
    }
  }
  try {
    kelda::WriterLock lock(lock_);
    startFailure_.clear();
    startFailureCause_ = nullptr;
    {
      // stop() does not clear these counts. The new run begins with an empty peer table, so nodes
      // left from the last run would take up places that nobody could free.
      kelda::MutexLock accepted(acceptedMutex_);
      acceptedNodes_.clear();
      acceptedPerAddress_.clear();
    }
    auto run = std::make_unique<Run>();
    run->queueNodePool = std::make_unique<QueueNodePool>(
        static_cast<std::uint32_t>(settings::kQueueNodePoolSize.get()));
    run->sessionTable = boost::make_shared<SessionTable>();
    run->negotiatorTable = boost::make_shared<NegotiatorTable>();
    run->channelFactory =
        boost::make_shared<ChannelFactory>(*ioService_, *run->queueNodePool, listenEndpoints_);
    run->peerTable = boost::make_shared<PeerTable>();
    // Each mode has one priority bundle feeding the peer table and three round-robin bundles
    // feeding that, 2 * 3 = 6 in all: rrBundles[1][3] is the priority 3 producer of
    // prioBundles[1]. Priorities begin at 1, so index 0 is not filled.
    for (int mode = 0; mode <= 1; ++mode) {
      run->prioBundles[mode] = boost::make_shared<PrioSchedulerBundle>(
          run->peerTable, run->peerTable->makeAttachFunction(static_cast<ChannelMode>(mode)));
      for (int priority = 1; priority <= 3; ++priority) {
        run->rrBundles[mode][priority] = boost::make_shared<RRSchedulerBundle>(
            run->prioBundles[mode], run->prioBundles[mode]->bindAddProducer(priority));
      }
    }
    run->reachabilityMonitor =
        boost::make_shared<UdpReachabilityMonitor>(nodeId_, getLocalEndpoints(), run->peerTable);
    // Bounds given to the constructor win; otherwise the configured ones are read anew at each
    // start.
    const AcceptBounds bounds = acceptBounds_ ? *acceptBounds_ : configuredAcceptBounds();
    const NegotiatorMaker acceptingMaker =
        makeAcceptingNegotiatorMaker(negotiationTimeout_, bounds.pendingNegotiations);
    for (const auto& listen : listenEndpoints_) {
      run->servers.push_back(boost::make_shared<KeldapV0Server>(
          nodeId_, *ioService_, listen.endpoint, run->negotiatorTable, run->channelFactory,
          [this](const NegotiationResult& result) { onNegotiationAccepted(result); },
          acceptingMaker));
    }
    run->peerRuntime = std::make_shared<AsioPeerRuntime>(*ioService_, negotiationTimeout_);
    // The field is signed and is later compared as std::size_t. Unclamped, a bound of
    // 3,000,000,000 would turn negative here and then enormous there; clamped, it becomes
    // 2,147,483,647.
    run->maxAcceptedPeers = static_cast<std::int32_t>(
        std::min<std::uint32_t>(bounds.acceptedPeers, std::numeric_limits<std::int32_t>::max()));
    run->maxAcceptedPeersPerAddress = settings::kMaxAcceptedPeersPerAddress.get();
    // 0 would refuse every node that connects in, the cluster's own.
    if (run->maxAcceptedPeersPerAddress < 1) {
      KELDA_LOG(logger_, LogLevel::warn,
                "/Net/Messaging/MaxAcceptedPeersPerAddress %1% is below 1, using %2%",
                run->maxAcceptedPeersPerAddress, kDefaultMaxAcceptedPeersPerAddress);
      run->maxAcceptedPeersPerAddress = kDefaultMaxAcceptedPeersPerAddress;
    }
    // Installed before anything runs, so that a failure further down is torn
    // down by stop() like a full run.
    Run& built = *run;
    run_ = std::move(run);
    {
      // These copies have a mutex of their own so that their getters need not wait for the service
      // lock, which is held exclusively throughout this start.
      kelda::MutexLock published(publishedMutex_);
      publishedFactory_ = built.channelFactory;
      publishedPeerTable_ = built.peerTable;
      publishedSessionTable_ = built.sessionTable;
    }
    running_ = true;
    // The work guard must exist before the thread: run() returns as soon as it has nothing to do,
    // and no server has armed an accept yet.
    work_ =
        std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
            ioService_->get_executor());
    thread_ = std::thread([this] { runIoThread(); });
    built.reachabilityMonitor->start();
    // The I/O thread is live already, but a connection negotiated before the last server has
    // started waits in onNegotiationAccepted for the lock held here. If a server throws, for
    // instance because its port is taken, those started before it are stopped through run_.
    for (const auto& server : built.servers) server->start();
    return 0;
  } catch (const std::exception& e) {
    KELDA_LOG(logger_, LogLevel::fatal, "Exception during startup: %1%", e.what());
    {
      // Unwinding has released the exclusive lock, so it can be taken again. It is given up before
      // stop(), which needs it too and leaves the recorded failure in place for startFailure().
      kelda::WriterLock lock(lock_);
      startFailure_ = e.what();
      startFailureCause_ = std::current_exception();
    }
    stop();
    return 1;
  }
}

std::string MessageServiceImpl::startFailure() {
  kelda::ReaderLock lock(lock_);
  return startFailure_;
}

std::exception_ptr MessageServiceImpl::startFailureCause() {
  kelda::ReaderLock lock(lock_);
  return startFailureCause_;
}

// Also works when there is no run, as after a start that failed before installing one: the Run and
// the thread are then empty, and release() merely makes the I/O context ready for the next start.
void MessageServiceImpl::stop() {
  checkNotIoThread("stop");
  std::unique_ptr<Run> run;
  std::thread thread;
  {
    kelda::WriterLock lock(lock_);
    running_ = false;
    run = std::move(run_);
    if (run) {
      // Peers are made only by calls that hold this lock shared and have seen running_ set, so
      // none can enter the table after dropAll(). The dropped ones are kept in the Run because
      // their clean-up must still be awaited.
      for (const auto& server : run->servers) server->stop();
      run->droppedPeers = run->peerTable->dropAll();
      run->negotiatorTable->abortAll();
    }
    // Without the guard, run() returns once the outstanding handlers have finished. Those handlers
    // may take the service lock, which is why the thread is moved out and joined after this block.
    work_.reset();
    thread = std::move(thread_);
  }
  {
    kelda::MutexLock published(publishedMutex_);
    publishedFactory_.reset();
    publishedPeerTable_.reset();
    publishedSessionTable_.reset();
  }
  release(std::move(run), std::move(thread));
}

// Takes apart what stop() has detached. The order is the point: everything that can still use the
// Run's objects, the monitor, the clean-up threads and the I/O thread, has ended before the first
// of those objects is released.
void MessageServiceImpl::release(std::unique_ptr<Run> run, std::thread thread) {
  // Joins and call-outs (the monitor's thread, the callbacks' destructors,
  // the I/O thread) happen here, without the service lock.
  if (run && run->reachabilityMonitor) run->reachabilityMonitor->stop();
  if (run) run->sessionTable->clear();
  // A Peer's clean-up after a broken channel runs on a thread of its own and
  // holds the Peer, its channel and through them this run's I/O objects,
  // pools, counters and loggers: it must have ended before they go.
  if (run) {
    for (const auto& peer : run->droppedPeers) peer->awaitCleanup();
  }
  if (thread.joinable()) thread.join();
  // The system may give an ended thread's id to a new one, which checkNotIoThread() would then
  // wrongly refuse.
  ioThreadId_ = std::thread::id();
  // Once run() has returned for lack of work the context stays stopped; without this the next
  // run's I/O thread would return at once.
  ioService_->restart();
  if (!run) return;
  run->servers.clear();
  run->reachabilityMonitor.reset();
  for (int mode = 0; mode <= 1; ++mode) {
    run->prioBundles[mode].reset();
    for (auto& bundle : run->rrBundles[mode]) bundle.reset();
  }
  run->droppedPeers.clear();
  run->peerTable.reset();
  run->channelFactory.reset();
  run->negotiatorTable.reset();
  run->sessionTable.reset();
  run->peerRuntime.reset();
  kelda::MutexLock retired(retiredMutex_);
  // The pool is kept rather than freed. Peers point to it without owning it, and a caller of
  // getPeerTable() may still hold the table, and with it Peers, after the run has ended.
  retiredPools_.push_back(std::move(run->queueNodePool));
}

// Takes no lock, and must not: start() calls it while holding the service lock exclusively. The
// endpoints are those configured, so a port given as 0 is reported as 0, not as the one the system
// chose.
std::set<boost::asio::ip::tcp::endpoint> MessageServiceImpl::getLocalEndpoints() {
  std::set<boost::asio::ip::tcp::endpoint> endpoints;
  for (const auto& listen : listenEndpoints_) endpoints.insert(listen.endpoint);
  return endpoints;
}

// Like the three queries after it, throws when the service is not running, but treats a node
// without a Peer as an ordinary answer.
bool MessageServiceImpl::isPeerConnected(const Guid& node) {
  kelda::ReaderLock lock(lock_);
  checkRunning();
  auto peer = run_->peerTable->find(node);
  return peer && peer->isConnected();
}

bool MessageServiceImpl::isPeerVerified(const Guid& node) {
  kelda::ReaderLock lock(lock_);
  checkRunning();
  auto peer = run_->peerTable->find(node);
  return peer && peer->isVerified();
}

ConnectionStatus MessageServiceImpl::getPeerConnectionStatus(const Guid& node) {
  kelda::ReaderLock lock(lock_);
  checkRunning();
  auto peer = run_->peerTable->find(node);
  return peer ? peer->getConnectionStatus() : ConnectionStatus::notConnected;
}

std::int64_t MessageServiceImpl::getPeerLastResponseTime(const Guid& node) {
  kelda::ReaderLock lock(lock_);
  checkRunning();
  auto peer = run_->peerTable->find(node);
  return peer ? peer->getLastResponseTime() : 0;
}

// Checks the number and the requested transport, builds the session, then enters a wrapped
// callback in the session table. The checks throw before the table is touched, so a refused join
// leaves no entry behind.
boost::shared_ptr<Session> MessageServiceImpl::joinSession(
    std::uint32_t number, boost::shared_ptr<SessionCallback> callback,
    const SessionOptions& options) {
  kelda::ReaderLock lock(lock_);
  checkRunning();
  if (number == 0) throw std::runtime_error("Session 0 is reserved");
  // The table has one slot per 16-bit frame session id; a larger number would
  // be joined under a slot it does not own.
  if (number >= SessionTable::kSlotCount) {
    throw std::out_of_range("Session " + std::to_string(number) + " is out of range");
  }
  const std::uint32_t flags = options.flags.value_or(0);
  const bool encryptionDisabled = (flags & kFlagEncryptionDisabled) != 0;
  const bool udpFastPath = (flags & kFlagUdpFastPath) != 0;
  const bool tcpFastPath = (flags & kFlagTcpFastPath) != 0;
  const bool anyFastPath = (flags & kFlagAnyFastPath) != 0;
  const std::string callbackName = callback->name();
  boost::shared_ptr<SessionImpl> session;
  // A request for any fast path can be met only by TCP, since UDP is turned down. With the any and
  // encryption-disabled flags set, the join still needs both the TCP setting and a service built
  // as capable.
  if (udpFastPath || tcpFastPath || anyFastPath) {
    if (!encryptionDisabled) {
      KELDA_LOG(logger_, LogLevel::error,
                "Encryption is not supported for Fastpath transport options");
      throw std::runtime_error("Encryption is not supported for Fastpath transport options");
    }
    if (udpFastPath) {
      KELDA_LOG(logger_, LogLevel::error,
                "UDP FastPath channel was requested, but is not available");
      throw std::runtime_error("UDP FastPath channel was requested, but is not available");
    }
    if (!settings::kFastPathStreamEnable.get()) {
      KELDA_LOG(logger_, LogLevel::warn,
                "Session %1% attempted join by %2%, encryption disabled = %3%, tcpFastPath = "
                "%4%, anyFastPath = %5%, TCP Fastpath not enabled",
                number, callbackName, int(encryptionDisabled), int(tcpFastPath), int(anyFastPath));
      throw std::runtime_error("TCP FastPath channel was requested, but is not enabled");
    }
    if (!fastPathCapable_) {
      KELDA_LOG(logger_, LogLevel::warn,
                "Session %1% attempted join by %2%, encryption disabled = %3%, udpFastPath = "
                "%4%, tcpFastPath = %5%, anyFastPath = %6%, Fastpath not available",
                number, callbackName, int(encryptionDisabled), int(udpFastPath), int(tcpFastPath),
                int(anyFastPath));
      throw std::runtime_error(
          "FastPath channel was requested, but is not available for this MessageService");
    }
    // A fast-path session is given no semaphore, so a queueDepth in the options does not produce
    // one here.
    session = boost::make_shared<SessionImpl>(number, run_->rrBundles, nullptr, run_->peerTable,
                                              run_->sessionTable, nullptr, options);
  } else {
    // Each ordinary session has its own semaphore, sized by its queue depth: a queueDepth of 100
    // gives 100, and an absent one gives the configured default.
    const std::uint32_t depth = options.queueDepth.value_or(
        static_cast<std::uint32_t>(settings::kDefaultSessionQueueDepth.get()));
    boost::intrusive_ptr<Semaphore> semaphore(new Semaphore(static_cast<int>(depth), nullptr));
    session = boost::make_shared<SessionImpl>(number, run_->rrBundles, semaphore, run_->peerTable,
                                              run_->sessionTable, nullptr, options);
  }
  // The wrapper is given the session's own counters, so what arrives through the table shows up in
  // the session the caller holds.
  auto wrapper = boost::make_shared<StatsRecordingCallback>(
      callback, number, session->receivedMessagesCounter(), session->receivedBytesCounter());
  run_->sessionTable->add(number, wrapper, flags);
  // Only after add() has returned: if it throws, the session is discarded without ever having been
  // marked as joined.
  session->markJoined();
  KELDA_LOG(logger_, LogLevel::info,
            "Session %1% joined by %2%, encryption disabled = %3%, udpFastPath enabled = %4%, "
            "tcpFastPath = %5%",
            number, callbackName, int(encryptionDisabled), int(udpFastPath), int(tcpFastPath));
  return session;
}

// Callers hold the service lock and acceptedMutex_, and go on with the returned Peer, not with one
// of their own: the table may have one for the node already.
boost::shared_ptr<Peer> MessageServiceImpl::makePeer(const Guid& node) {
  auto peer = boost::make_shared<Peer>(
      node, nodeId_, *ioService_, run_->queueNodePool.get(), listenEndpoints_,
      peerStatistics_.getOrCreate(node), run_->channelFactory, run_->sessionTable,
      run_->negotiatorTable, run_->reachabilityMonitor, run_->peerRuntime);
  return run_->peerTable->add(peer);
}

// Turns a node into one the service was told to keep. A Peer first made for an incoming connection
// is taken over with its channels, leaves the accepted-peer counts and becomes verified.
void MessageServiceImpl::addPeer(const Guid& node,
                                 const std::set<boost::asio::ip::tcp::endpoint>& endpoints,
                                 bool initiate) {
  kelda::ReaderLock lock(lock_);
  checkRunning();
  KELDA_LOG(logger_, LogLevel::info, "Adding peer %1% at { %2% }", node,
            endpointsToString(EndpointSet(endpoints.begin(), endpoints.end())));
  boost::shared_ptr<Peer> peer;
  {
    // Found or made, and claimed, under the one lock with which an idle
    // accepted Peer is forgotten: the Peer configured below is the table's.
    kelda::MutexLock accepted(acceptedMutex_);
    peer = makePeer(node);
    claim(node, *peer);
  }
  peer->markVerified();
  peer->setInitiator(initiate);
  peer->setAcceptOnly(acceptOnly_);
  peer->setEndpoints(EndpointSet(endpoints.begin(), endpoints.end()));
  run_->reachabilityMonitor->startAnnouncements(node);
}

void MessageServiceImpl::dropPeer(const Guid& node) {
  boost::shared_ptr<Peer> dropped;
  {
    kelda::ReaderLock lock(lock_);
    checkRunning();
    KELDA_LOG(logger_, LogLevel::info, "Dropping peer %1%", node);
    {
      // Frees the place of a node that had connected in. For a node that was claimed or never
      // counted this does nothing.
      kelda::MutexLock accepted(acceptedMutex_);
      uncount(node);
    }
    dropped = run_->peerTable->remove(node);
    if (dropped) dropped->drop();
  }
  // Joined once the service lock is given up: no lock is held across a join.
  if (dropped) dropped->awaitCleanup();
}

// Requires acceptedMutex_. Without it the node would go on using up an accepted place, and its
// idle time-out could discard a Peer that a component relies on. An idle call already under way
// finds the node uncounted and leaves the Peer alone.
void MessageServiceImpl::claim(const Guid& node, Peer& peer) {
  uncount(node);
  peer.setIdleHandler(nullptr, std::chrono::microseconds(0));
  peer.setSocketBound(std::nullopt);
}

// Requires acceptedMutex_, and keeps both maps in step; an unknown node changes nothing. An
// address with two nodes goes from 2 to 1, and with the second its entry is erased, so the map
// does not grow with each address ever seen. The node's entry goes last because it supplies the
// address.
void MessageServiceImpl::uncount(const Guid& node) {
  const auto found = acceptedNodes_.find(node);
  if (found == acceptedNodes_.end()) return;
  const auto perAddress = acceptedPerAddress_.find(found->second);
  if (perAddress != acceptedPerAddress_.end() && --perAddress->second == 0) {
    acceptedPerAddress_.erase(perAddress);
  }
  acceptedNodes_.erase(found);
}

// Requires the service lock and acceptedMutex_. The smallest idle-since time is the longest wait:
// of Peers idle since 5,000,000 and 8,000,000 the first is taken, while one that is not idle has
// no time and is skipped. The result has left the counts and the table, and the caller must
// forget() it once the locks are released.
boost::shared_ptr<Peer> MessageServiceImpl::takeLongestIdle(
    const boost::asio::ip::address& source) {
  Guid longest;
  std::uint64_t longestSince = 0;
  bool found = false;
  for (const auto& [node, from] : acceptedNodes_) {
    if (from != source) continue;
    const boost::shared_ptr<Peer> peer = run_->peerTable->find(node);
    // Counted without a Peer in the table: taken by another call meanwhile.
    if (!peer) continue;
    const std::optional<std::uint64_t> since = peer->idleSinceMicros();
    if (since && (!found || *since < longestSince)) {
      longest = node;
      longestSince = *since;
      found = true;
    }
  }
  if (!found) return nullptr;
  uncount(longest);
  return run_->peerTable->remove(longest);
}

// Called with no lock held, since it may join a thread, and with the Peer already out of the
// table. Only the log line is rate limited; the drop happens regardless.
void MessageServiceImpl::forget(const boost::shared_ptr<Peer>& peer, const std::string& reason) {
  if (forgottenPeerLimiter().allowLine(logger_, LogLevel::info, kelda::monotonicMicros(),
                                       "forgotten peers")) {
    KELDA_LOG(logger_, LogLevel::info, "Forgetting peer %1%: %2%", peer->getIdentity(), reason);
  }
  // An idle Peer has no clean-up staged: its last clean-up thread, if any, is
  // on its way out (it waits for nothing of the I/O thread), so the join
  // below does not wait for this thread.
  peer->drop();
  peer->awaitCleanup();
}

// The idle handler given to Peers made for incoming nodes. It comes without locks, so the Peer's
// state is tested again under them. Comparing the Peer itself, not just the identifier, keeps a
// late call for an old Peer from removing its successor.
void MessageServiceImpl::onAcceptedPeerIdle(const boost::shared_ptr<Peer>& peer) {
  const Guid node = peer->getIdentity();
  boost::shared_ptr<Peer> forgotten;
  {
    kelda::ReaderLock lock(lock_);
    if (!running_) return;
    kelda::MutexLock accepted(acceptedMutex_);
    // Claimed, replaced or given a channel meanwhile: it stays.
    if (acceptedNodes_.count(node) == 0 || run_->peerTable->find(node) != peer || !peer->isIdle()) {
      return;
    }
    uncount(node);
    forgotten = run_->peerTable->remove(node);
  }
  if (!forgotten) return;
  forget(forgotten, "it connected in but has had no channel for " +
                        std::to_string(negotiationTimeout_.count()) + " ms");
}

// Hands a negotiated channel to its node's Peer, or refuses it. Shutting down a refused channel
// and forgetting an evicted Peer are only noted under the locks and carried out at the end, once
// they are released.
void MessageServiceImpl::onNegotiationAccepted(const NegotiationResult& result) {
  boost::shared_ptr<Channel> refused;
  boost::shared_ptr<Peer> evicted;
  {
    kelda::ReaderLock lock(lock_);
    if (!running_) {
      refused = result.channel;
    } else {
      const Guid& node = result.peerIdentity;
      const boost::asio::ip::address source = result.remoteEndpoint.address();
      boost::shared_ptr<Peer> peer;
      bool full = false;
      bool fullFromSource = false;
      {
        // Looked up, made and watched under the lock with which addPeer
        // claims a node and an idle accepted Peer is forgotten.
        kelda::MutexLock accepted(acceptedMutex_);
        peer = run_->peerTable->find(node);
        // The bounds apply to newcomers only. A node that has a Peer, counted or claimed, needs no
        // further place, so it can reconnect even when the service is full.
        if (!peer) {
          const auto fromSource = acceptedPerAddress_.find(source);
          // With a limit of 4, the fourth node from an address still gets in (3 counted) and the
          // fifth meets the bound (4 >= 4).
          fullFromSource =
              fromSource != acceptedPerAddress_.end() &&
              fromSource->second >= static_cast<std::size_t>(run_->maxAcceptedPeersPerAddress);
          full = acceptedNodes_.size() >= static_cast<std::size_t>(run_->maxAcceptedPeers);
          // A Peer whose node has gone (no channel, not negotiating) holds
          // its place only until a node from its own address needs it, as
          // one short-lived client after another, each a new node, from one
          // address does. Never until one from elsewhere does: a cluster
          // node is idle from the moment its channel breaks until its
          // reconnection has negotiated, and a flood from many addresses
          // that holds the total bound would take its place in between and
          // refuse its reconnection. Another address's idle Peers free their
          // places at their idle time-out. The place of one whose node is
          // still there is never taken, so a flood that keeps its channels
          // gets no more than before.
          if (fullFromSource || full) {
            evicted = takeLongestIdle(source);
            // One place fewer from the newcomer's address and in all: a
            // place is free under each bound now.
            if (evicted) fullFromSource = full = false;
          }
          if (!full && !fullFromSource) {
            // Both maps change together: with 10 nodes in all and 3 from this address, they now
            // stand at 11 and 4. uncount() is the reverse.
            acceptedNodes_.emplace(node, source);
            ++acceptedPerAddress_[source];
            peer = makePeer(node);
            // The Peer may be idle for as long as a negotiation may take; a time-out of 5,000 ms
            // is passed on as 5,000,000 microseconds.
            peer->setIdleHandler(
                [this](const boost::shared_ptr<Peer>& idle) { onAcceptedPeerIdle(idle); },
                std::chrono::duration_cast<std::chrono::microseconds>(negotiationTimeout_));
            // The bounds, and the descriptor fit that rests on them, count
            // this many sockets for it, the channels it replaced included.
            peer->setSocketBound(kSocketsPerAcceptedPeer);
          }
        }
      }
      std::uint64_t suppressed = 0;
      // Tested first, so when both bounds are met the refusal is logged, and charged, as one of
      // the address's.
      if (fullFromSource) {
        if (refusedFromAddressLimiter().allow(kelda::monotonicMicros(), suppressed)) {
          KELDA_LOG(logger_, LogLevel::warn,
                    "Refusing connection from %1% at %2%: %3% accepted peers from %4% already "
                    "(%5% such lines left out)",
                    node, result.remoteEndpoint, run_->maxAcceptedPeersPerAddress, source,
                    suppressed);
        }
        refused = result.channel;
      } else if (full) {
        if (refusedNodeLimiter().allow(kelda::monotonicMicros(), suppressed)) {
          KELDA_LOG(logger_, LogLevel::warn,
                    "Refusing connection from %1% at %2%: %3% accepted peers already (%4% such "
                    "lines left out)",
                    node, result.remoteEndpoint, run_->maxAcceptedPeers, suppressed);
        }
        refused = result.channel;
      }
      // A refused newcomer has no Peer and goes straight to the shutdown below.
      if (peer) {
        peer->setAcceptOnly(acceptOnly_);
        peer->handleUnsolicitedResult(result);
        // An accept-only service takes each node that completes a negotiation as verified.
        // Otherwise a connecting node stays unverified until addPeer, or discoverPeer with
        // `initiate`, names it.
        if (acceptOnly_) peer->markVerified();
        run_->reachabilityMonitor->startAnnouncements(node);
      }
    }
  }
  if (refused) refused->shutdown();
  if (evicted) {
    forget(evicted, "it connected in but has no channel, and " + result.peerIdentity.toString() +
                        " at " + endpointToString(result.remoteEndpoint) + " takes its place");
  }
}

// Gets the table from the negotiation's callback instead of run_, which a stop may have taken away
// by now. A success is treated like an incoming connection, so the node is counted, and can be
// refused by the same bounds, until discoverPeer claims it.
void MessageServiceImpl::onDiscoverNegotiationDone(const boost::shared_ptr<NegotiatorTable>& table,
                                                   const boost::shared_ptr<Negotiator>& negotiator,
                                                   const boost::system::error_code& error,
                                                   const NegotiationResult& result) {
  table->remove(negotiator);
  if (error) {
    KELDA_LOG(logger_, LogLevel::warn, "Negotiation to %1% failed: %2%", negotiator->endpoint(),
              error.message());
    if (result.channel) result.channel->shutdown();
    return;
  }
  onNegotiationAccepted(result);
}

// Deals with failures only. After a success the channel is left open for testPeer, which reads the
// identity and then closes it.
void MessageServiceImpl::onTestNegotiationDone(const boost::shared_ptr<Negotiator>& negotiator,
                                               const boost::system::error_code& error,
                                               const NegotiationResult& result) {
  if (!error) return;
  KELDA_LOG(logger_, LogLevel::warn, "Negotiation to %1% failed: %2%", negotiator->endpoint(),
            error.message());
  if (result.channel) result.channel->shutdown();
}

// Negotiates with the endpoint, waits for the outcome, then finds and claims the Peer that the
// completion made. The service lock is taken afresh for each step and never held while waiting, so
// the service may stop in between; the next checkRunning() then throws.
Guid MessageServiceImpl::discoverPeer(const boost::asio::ip::tcp::endpoint& endpoint,
                                      bool initiate) {
  checkNotIoThread("discoverPeer");
  boost::shared_ptr<NegotiatorImpl> negotiator;
  bool started = false;
  {
    kelda::ReaderLock lock(lock_);
    checkRunning();
    const boost::shared_ptr<NegotiatorTable> table = run_->negotiatorTable;
    negotiator = boost::make_shared<NegotiatorImpl>(
        *ioService_, nodeId_, run_->channelFactory, ChannelPriority(1), ChannelMode(0),
        [this, table](const boost::shared_ptr<Negotiator>& done,
                      const boost::system::error_code& error, const NegotiationResult& result) {
          onDiscoverNegotiationDone(table, done, error, result);
        },
        negotiationTimeout_);
    // Entered before it starts, so that a stop can abort it from the first moment. If it does not
    // start, it is taken out here.
    table->add(endpoint, negotiator);
    started = negotiator->start(endpoint, boost::asio::ip::address_v4::any());
    if (!started) table->remove(negotiator);
  }
  // Waited for without the lock: the completion takes it again on the I/O
  // thread, behind a stop that may be waiting for it meanwhile.
  if (started) negotiator->wait();
  const boost::system::error_code error = negotiator->error();
  if (error) {
    KELDA_LOG(logger_, LogLevel::debug,
              "Couldn't discover peer at %1% because negotiation failed: %2%", endpoint,
              error.message());
    return nilGuid;
  }
  const Guid node = negotiator->result().peerIdentity;
  boost::shared_ptr<Peer> peer;
  {
    kelda::ReaderLock lock(lock_);
    checkRunning();
    peer = run_->peerTable->find(node);
  }
  // The completion may have refused the node for want of a place, or the Peer may have been
  // dropped or forgotten since; the caller gets the nil Guid for each of these.
  if (!peer) {
    KELDA_LOG(logger_, LogLevel::debug, "Peer %1% was dropped before we could get to it", node);
    return nilGuid;
  }
  peer->waitConnected();
  kelda::ReaderLock lock(lock_);
  checkRunning();
  {
    // A node a component asked for is no longer only a connecting one.
    kelda::MutexLock accepted(acceptedMutex_);
    // During the wait the Peer may have been dropped and another made for the same node. Claiming
    // then would remove the new Peer's count while leaving its idle handler armed.
    if (run_->peerTable->find(node) == peer) claim(node, *peer);
  }
  peer->setInitiator(initiate);
  if (initiate) peer->markVerified();
  return peer->getIdentity();
}

// Learns who answers without adding the node: the result never reaches onNegotiationAccepted, so
// no Peer is made and no accepted place is used. Blocks until the negotiation ends.
Guid MessageServiceImpl::testPeer(const boost::asio::ip::tcp::endpoint& endpoint) {
  checkNotIoThread("testPeer");
  boost::shared_ptr<NegotiatorImpl> negotiator;
  bool started = false;
  {
    kelda::ReaderLock lock(lock_);
    checkRunning();
    negotiator = boost::make_shared<NegotiatorImpl>(
        *ioService_, nodeId_, run_->channelFactory, ChannelPriority(1), ChannelMode(0),
        [this](const boost::shared_ptr<Negotiator>& done, const boost::system::error_code& error,
               const NegotiationResult& result) { onTestNegotiationDone(done, error, result); },
        negotiationTimeout_);
    started = negotiator->start(endpoint, boost::asio::ip::address_v4::any());
  }
  if (started) negotiator->wait();
  const boost::system::error_code error = negotiator->error();
  if (error) {
    KELDA_LOG(logger_, LogLevel::debug, "Couldn't test peer at %1% because negotiation failed: %2%",
              endpoint, error.message());
    return nilGuid;
  }
  NegotiationResult result = negotiator->result();
  // The connection was only made to learn who answers.
  if (result.channel) result.channel->shutdown();
  // A service stopped during the wait makes this throw, even though the identity is known.
  kelda::ReaderLock lock(lock_);
  checkRunning();
  return result.peerIdentity;
}

// A factory handed out stays alive as long as its caller holds it; after stop() only new calls get
// null.
boost::shared_ptr<ChannelFactory> MessageServiceImpl::getChannelFactory() {
  kelda::MutexLock lock(publishedMutex_);
  return publishedFactory_;
}

boost::shared_ptr<PeerTable> MessageServiceImpl::getPeerTable() {
  kelda::MutexLock lock(publishedMutex_);
  return publishedPeerTable_;
}

boost::shared_ptr<SessionTable> MessageServiceImpl::getSessionTable() {
  kelda::MutexLock lock(publishedMutex_);
  return publishedSessionTable_;
}

void MessageServiceImpl::collectCounters(std::vector<CounterGroup>&) {}

// Unlike the peer queries it does not throw between runs but returns null.
boost::shared_ptr<UdpReachabilityMonitor> MessageServiceImpl::getReachabilityMonitor() {
  kelda::ReaderLock lock(lock_);
  return run_ ? run_->reachabilityMonitor : nullptr;
}

// Recounts the accepted nodes by address and compares the result with the running counts. It takes
// the locks in the same order as the code that changes them, service lock first, and does nothing
// where the checks are compiled out.
void MessageServiceImpl::checkInvariants() {
#if NET_CHECK_INVARIANTS_ENABLED
  kelda::ReaderLock lock(lock_);
  kelda::MutexLock accepted(acceptedMutex_);
  std::map<boost::asio::ip::address, std::size_t> counted;
  for (const auto& [node, source] : acceptedNodes_) ++counted[source];
  const std::string context = std::to_string(acceptedNodes_.size()) + " accepted nodes from " +
                              std::to_string(counted.size()) + " addresses, " +
                              std::to_string(acceptedPerAddress_.size()) + " addresses counted";
  // Two nodes from one address and one from another must give exactly the counts 2 and 1. An
  // address left behind with 0 would fail too, which is why uncount() erases it.
  NET_INVARIANT(counted == acceptedPerAddress_, context);
  // The limits belong to a run. Between runs the counts left by the last one are still compared
  // with each other, but not with any bound.
  if (run_) {
    NET_INVARIANT(acceptedNodes_.size() <= static_cast<std::size_t>(run_->maxAcceptedPeers),
                  context);
    for (const auto& [source, count] : acceptedPerAddress_) {
      NET_INVARIANT(count <= static_cast<std::size_t>(run_->maxAcceptedPeersPerAddress),
                    context + ", " + std::to_string(count) + " from " + source.to_string());
    }
  }
#endif
}

}  // namespace net::messaging
