#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/logger.h"
#include "common/classlib/mutex.h"
#include "common/classlib/settings.h"
#include "net/messaging/acceptbounds.h"
#include "net/messaging/channelfactory.h"
#include "net/messaging/keldapv0server.h"
#include "net/messaging/messageservice.h"
#include "net/messaging/negotiatorimpl.h"
#include "net/messaging/negotiatortable.h"
#include "net/messaging/peer.h"
#include "net/messaging/peerruntime.h"
#include "net/messaging/peerstatistics.h"
#include "net/messaging/peertable.h"
#include "net/messaging/queuenode.h"
#include "net/messaging/schedulerbundles.h"
#include "net/messaging/sessionimpl.h"
#include "net/messaging/sessiontable.h"
#include "net/messaging/udpreachabilitymonitor.h"

namespace net::messaging {

// One PeerStatistics per remote node, shared by every Peer object made for
// that node while any of them lives. An expired entry is refilled; expired
// entries are swept out whenever the map has doubled since the last sweep, so
// that nodes seen once do not hold memory for good. Thread-safety: any thread.
class PeerStatisticsRegistry {
 public:
  explicit PeerStatisticsRegistry(const Guid& localNode) : localNode_(localNode) {}
  PeerStatisticsRegistry(const PeerStatisticsRegistry&) = delete;
  PeerStatisticsRegistry& operator=(const PeerStatisticsRegistry&) = delete;

  // The live statistics of `node`, made anew when none lives. Throws
  // std::bad_alloc.
  boost::shared_ptr<PeerStatistics> getOrCreate(const Guid& node) EXCLUDES(mutex_);
  // Entries held, live or expired. Tests.
  std::size_t size() EXCLUDES(mutex_);

 private:
  static constexpr std::size_t kMinPruneSize = 64;

  const Guid localNode_;
  kelda::Mutex mutex_;
  std::unordered_map<Guid, boost::weak_ptr<PeerStatistics>> entries_ GUARDED_BY(mutex_);
  std::size_t pruneAt_ GUARDED_BY(mutex_) = kMinPruneSize;
};

// The core message service: one I/O thread "MessageService" on which every
// accept, negotiation, channel read and write, Peer timer and negotiation
// completion runs and received session frames reach their callbacks; the
// session table, negotiator table, channel factory, peer table, scheduler
// bundles, reachability monitor and one listening server per listen endpoint,
// all made by start() and released by stop().
//
// Locking: `lock_` is the outermost lock. start() and stop() hold it
// exclusively; joins, peer operations and status queries hold it shared and
// throw std::runtime_error "MessageService is not running" on a service that
// is not running; the accept path holds it shared and closes the new channel
// instead. discoverPeer() and testPeer() wait for their negotiation without
// the lock (a stop waiting for it would otherwise hold back the completion on
// the I/O thread) and check `running` again afterwards. stop(),
// discoverPeer() and testPeer() throw std::logic_error on the I/O thread,
// where they would wait for themselves.
//
// Peers made by accepting are bounded ("/Net/Messaging/MaxAcceptedPeers",
// default 1024, read at start, or the bound given at construction), and so are those of them that
// first connected from one source address ("/Net/Messaging/MaxAcceptedPeersPerAddress", default 8,
// read at start), so that nodes on a few addresses cannot take every place. Such a Peer, as long as
// no addPeer() or discoverPeer() has named its node, is forgotten (removed from the table and
// dropped) once it has been idle (Peer::isIdle: no channel, not negotiating) for one negotiation
// time-out: a node whose connection never came or has ended makes a new one when it connects again,
// and a flood of forged identifiers leaves nothing behind. A node without a Peer that connects in
// beyond either bound takes the place of the counted Peer from its own source address that has been
// idle longest, which is forgotten at once; when none from its address is idle, the connection is
// shut down with a rate-limited warning (one limiter per bound). The idle Peers of other addresses
// keep their places until their idle time-out: a node whose channel broke keeps its Peer, and so
// its place, while it reconnects, whoever else connects meanwhile. Nodes with a Peer are never
// refused and addPeer() is not counted. Until then, such a Peer holds at most
// kSocketsPerAcceptedPeer sockets (Peer::setSocketBound): channels it
// replaced and that the node has not closed count among them, and go first.
//
// An accept-only service (the arbiter's) verifies every node that connects in
// on the identifier it claims; peers speak the protocol so.
//
// Runs on the I/O thread (the accept and negotiation callbacks) and on
// callers' threads (everything else). Anything escaping a handler on the I/O
// thread ends the process through the abort path with its text.
class MessageServiceImpl : public MessageServiceInterface {
 public:
  static constexpr std::int32_t kDefaultMaxAcceptedPeers = settings::kMaxAcceptedPeers.defaultValue;
  // A node connects from one address and is one Peer however many channels
  // it opens; the rest leaves room for a few instances or clients behind one
  // address and for forged identifiers' Peers not yet forgotten.
  static constexpr std::int32_t kDefaultMaxAcceptedPeersPerAddress =
      settings::kMaxAcceptedPeersPerAddress.defaultValue;

  // No thread, socket or configuration read here. `negotiationTimeout` bounds
  // every negotiation of the service (servers, Peers, discover, test).
  // `acceptBounds`, when given, replaces the totals of the settings
  // ("/Net/Messaging/MaxPendingNegotiations" and "/Net/Messaging/MaxAcceptedPeers"),
  // which start() reads otherwise: an owner that fits them to the process's
  // descriptor limit.
  MessageServiceImpl(const Guid& nodeId, std::vector<ListenEndpoint> listenEndpoints,
                     bool acceptOnly, bool fastPathCapable,
                     std::chrono::milliseconds negotiationTimeout = kDefaultNegotiationTimeout,
                     std::optional<AcceptBounds> acceptBounds = std::nullopt);
  // Stops the service when it is running.
  ~MessageServiceImpl() override;
  MessageServiceImpl(const MessageServiceImpl&) = delete;
  MessageServiceImpl& operator=(const MessageServiceImpl&) = delete;

  // 0 when everything was built and started. 1 when anything threw: logged
  // at fatal level "Exception during startup: <text>", the text kept for
  // startFailure() (nothing is printed: the owner reports it), and the
  // service stopped again.
  int start() override EXCLUDES(lock_);
  std::string startFailure() override EXCLUDES(lock_);
  std::exception_ptr startFailureCause() override EXCLUDES(lock_);
  // Stops servers, drops peers, aborts negotiations, stops the monitor,
  // empties the session table, waits for the dropped peers' clean-up threads,
  // ends the I/O thread and releases everything start() made: on return no
  // object of the run is held by a thread of the service. Harmless when not
  // running. Throws std::logic_error on the I/O thread.
  void stop() override EXCLUDES(lock_);

  // The listen endpoints as a set. No lock; any state.
  std::set<boost::asio::ip::tcp::endpoint> getLocalEndpoints() override;
  bool isPeerConnected(const Guid& node) override EXCLUDES(lock_);
  // True when the node has a Peer that was marked verified (added as an
  // initiator, or connected in to an accept-only service).
  bool isPeerVerified(const Guid& node) override EXCLUDES(lock_);
  ConnectionStatus getPeerConnectionStatus(const Guid& node) override EXCLUDES(lock_);
  std::int64_t getPeerLastResponseTime(const Guid& node) override EXCLUDES(lock_);

  // Joins session `number` (1..65535). Throws std::runtime_error "Session 0
  // is reserved", std::out_of_range for 65536 and above, the FastPath
  // refusals, RedundantSessionJoin for a number joined already (the first
  // join keeps receiving). The session is left when the returned object goes.
  boost::shared_ptr<Session> joinSession(std::uint32_t number,
                                         boost::shared_ptr<SessionCallback> callback,
                                         const SessionOptions& options) override EXCLUDES(lock_);

  void addPeer(const Guid& node, const std::set<boost::asio::ip::tcp::endpoint>& endpoints,
               bool initiate) override EXCLUDES(lock_);
  // Blocks until the negotiation has finished (bounded by its time-out) and
  // the Peer connected or 5 s passed. The nil Guid when nothing was found.
  Guid discoverPeer(const boost::asio::ip::tcp::endpoint& endpoint, bool initiate) override
      EXCLUDES(lock_);
  // Drops the node's Peer and, once the service lock is given up, waits for
  // its clean-up thread to end.
  void dropPeer(const Guid& node) override EXCLUDES(lock_);
  // The node answering at `endpoint`, nil on failure; makes no Peer.
  Guid testPeer(const boost::asio::ip::tcp::endpoint& endpoint) override EXCLUDES(lock_);

  // Empty before the first start and after stop. No service lock.
  boost::shared_ptr<ChannelFactory> getChannelFactory() override EXCLUDES(publishedMutex_);
  boost::shared_ptr<PeerTable> getPeerTable() override EXCLUDES(publishedMutex_);
  boost::shared_ptr<SessionTable> getSessionTable() override EXCLUDES(publishedMutex_);
  // Appends nothing.
  void collectCounters(std::vector<CounterGroup>& groups) override;

  // The running monitor; empty when stopped. Tests.
  boost::shared_ptr<UdpReachabilityMonitor> getReachabilityMonitor() EXCLUDES(lock_);

  // Aborts with context when the count of accepted Peers per source address
  // disagrees with the accepted nodes, or either bound is exceeded. Tests,
  // any thread; nothing in NDEBUG builds.
  void checkInvariants() EXCLUDES(lock_, acceptedMutex_);

 private:
  // Everything one run (start to stop) builds.
  struct Run {
    std::unique_ptr<QueueNodePool> queueNodePool;
    boost::shared_ptr<SessionTable> sessionTable;
    boost::shared_ptr<NegotiatorTable> negotiatorTable;
    boost::shared_ptr<ChannelFactory> channelFactory;
    boost::shared_ptr<PeerTable> peerTable;
    boost::shared_ptr<PrioSchedulerBundle> prioBundles[2];
    RRBundleGrid rrBundles;
    boost::shared_ptr<UdpReachabilityMonitor> reachabilityMonitor;
    std::vector<boost::shared_ptr<KeldapV0Server>> servers;
    std::shared_ptr<PeerRuntime> peerRuntime;
    std::int32_t maxAcceptedPeers = kDefaultMaxAcceptedPeers;
    std::int32_t maxAcceptedPeersPerAddress = kDefaultMaxAcceptedPeersPerAddress;
    // The Peers stop() dropped, kept until their clean-up threads are joined.
    std::vector<boost::shared_ptr<Peer>> droppedPeers;
  };

  void checkRunning() const REQUIRES_SHARED(lock_);
  void checkNotIoThread(const char* operation) const;
  void runIoThread();
  boost::shared_ptr<Peer> makePeer(const Guid& node) REQUIRES_SHARED(lock_);
  void onNegotiationAccepted(const NegotiationResult& result) EXCLUDES(lock_);
  // A component named `node`: its Peer no longer counts as accepted and is
  // not forgotten when idle.
  void claim(const Guid& node, Peer& peer) REQUIRES(acceptedMutex_);
  // `node` no longer counts as accepted (harmless when it did not).
  void uncount(const Guid& node) REQUIRES(acceptedMutex_);
  // Of the counted Peers first connected from `source`, the one idle
  // longest: uncounted, removed from the table and returned, for the caller
  // to forget() outside the locks. Empty when none is idle. Goes through the
  // counted nodes (at most "MaxAcceptedPeers") and asks the Peer of each from
  // `source`; only called when a bound is met.
  boost::shared_ptr<Peer> takeLongestIdle(const boost::asio::ip::address& source)
      REQUIRES_SHARED(lock_) REQUIRES(acceptedMutex_);
  // Drops a Peer taken out of the table for having no channel and waits for
  // its clean-up thread, which is on its way out; logs a rate-limited line
  // naming `reason`. No lock held; I/O thread.
  void forget(const boost::shared_ptr<Peer>& peer, const std::string& reason)
      EXCLUDES(lock_, acceptedMutex_);
  // The idle handler of accepted Peers (I/O thread).
  void onAcceptedPeerIdle(const boost::shared_ptr<Peer>& peer) EXCLUDES(lock_, acceptedMutex_);
  void onDiscoverNegotiationDone(const boost::shared_ptr<NegotiatorTable>& table,
                                 const boost::shared_ptr<Negotiator>& negotiator,
                                 const boost::system::error_code& error,
                                 const NegotiationResult& result);
  void onTestNegotiationDone(const boost::shared_ptr<Negotiator>& negotiator,
                             const boost::system::error_code& error,
                             const NegotiationResult& result);
  // Tears `run` down after the lock is given up.
  void release(std::unique_ptr<Run> run, std::thread thread);

  const boost::shared_ptr<KeldaLogger> logger_;
  const Guid nodeId_;
  const std::vector<ListenEndpoint> listenEndpoints_;
  const bool acceptOnly_;
  const bool fastPathCapable_;
  const std::chrono::milliseconds negotiationTimeout_;
  const std::optional<AcceptBounds> acceptBounds_;
  kelda::SharedMutex lock_;
  bool running_ GUARDED_BY(lock_) = false;
  std::string startFailure_ GUARDED_BY(lock_);
  std::exception_ptr startFailureCause_ GUARDED_BY(lock_);
  const std::unique_ptr<boost::asio::io_context> ioService_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_
      GUARDED_BY(lock_);
  std::thread thread_ GUARDED_BY(lock_);
  std::atomic<std::thread::id> ioThreadId_{};
  std::unique_ptr<Run> run_ GUARDED_BY(lock_);
  // Pools of earlier runs: sessions and Peers of a run may outlive its stop
  // and still hold queue nodes, so a pool goes with the service.
  kelda::Mutex retiredMutex_;
  std::vector<std::unique_ptr<QueueNodePool>> retiredPools_ GUARDED_BY(retiredMutex_);
  // Nodes of this run whose Peer the accept path made and that addPeer or
  // discoverPeer has not named since, with the source address of the
  // connection that made it: what the bounds of accepted Peers count; and
  // how many of them each address has (no entry for none). Lock order:
  // lock_, acceptedMutex_, then the peer table's and the Peers' locks.
  kelda::Mutex acceptedMutex_;
  std::map<Guid, boost::asio::ip::address> acceptedNodes_ GUARDED_BY(acceptedMutex_);
  std::map<boost::asio::ip::address, std::size_t> acceptedPerAddress_ GUARDED_BY(acceptedMutex_);
  // Copies for the accessors that take no service lock.
  kelda::Mutex publishedMutex_;
  boost::shared_ptr<ChannelFactory> publishedFactory_ GUARDED_BY(publishedMutex_);
  boost::shared_ptr<PeerTable> publishedPeerTable_ GUARDED_BY(publishedMutex_);
  boost::shared_ptr<SessionTable> publishedSessionTable_ GUARDED_BY(publishedMutex_);
  PeerStatisticsRegistry peerStatistics_;
};

}  // namespace net::messaging
