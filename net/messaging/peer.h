#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/counter.h"
#include "common/classlib/guid.h"
#include "common/classlib/logger.h"
#include "common/classlib/mutex.h"
#include "common/thriftio/buffervector.h"
#include "net/messaging/channel.h"
#include "net/messaging/channelfactory.h"
#include "net/messaging/channelfeeder.h"
#include "net/messaging/channellistener.h"
#include "net/messaging/messageproducer.h"
#include "net/messaging/negotiator.h"
#include "net/messaging/negotiatortable.h"
#include "net/messaging/peercapabilities.h"
#include "net/messaging/peerruntime.h"
#include "net/messaging/peerstatistics.h"
#include "net/messaging/queuenode.h"
#include "net/messaging/reachabilitymonitor.h"
#include "net/messaging/sessiontable.h"
#include "net/messaging/transportheader.h"

namespace net::messaging {

// A Peer's connection state. SHUTDOWN is final.
enum PeerState : std::int32_t {
  WAITING_FOR_NEGOTIATION = 0,
  NEGOTIATING = 1,
  MULTISOCKET_NEGOTIATING = 2,
  RETRY_WAITING = 3,
  CONNECTED = 4,
  SHUTDOWN = 5,
};

// What the message service reports for a node.
enum class ConnectionStatus : std::int32_t { notConnected = 0, negotiating = 1, connected = 2 };

// A read-only copy of a Peer's connection state, for status pages and test
// drivers.
struct PeerSnapshot {
  PeerState state = WAITING_FOR_NEGOTIATION;
  std::int32_t connectRole = 0;
  bool verified = false;
  bool cleanupStaged = false;
  bool secureModeSupported = false;
  std::uint32_t negotiatedSockets = 0;
  std::uint32_t channelsInUse = 0;        // clear mode
  std::uint32_t secureChannelsInUse = 0;  // secure mode
  std::uint32_t secureChannelsWanted = 0;
  std::uint32_t peerTimeoutMs = 0;
  std::uint32_t channelTimeoutMs = 0;
  std::chrono::microseconds pingInterval{0};
  std::chrono::microseconds retryDelay{0};
  std::uint32_t pingSequence = 0;
  std::size_t cleanupChannels = 0;
};

// The message service's object for one remote node: its connection state
// machine, known endpoints, outbound negotiation, channel feeder (the channels
// per priority and mode and the peer's scheduler tree), liveness (ping, pong,
// time-outs) and the clean-up after a broken channel.
//
// Only one side of a pair of nodes initiates connections (isMaster()); it
// opens the first channel (priority 1, clear) to one of the other node's
// endpoints and then, over the same path, the further clear channels up to the
// agreed socket count and as many secure ones when both sides support secure
// mode. The other side waits in WAITING_FOR_NEGOTIATION and takes what
// arrives (handleUnsolicitedResult). A broken channel makes the Peer give up
// its whole set and negotiate a new one; a silent peer (no pong within the
// time-out) does the same. drop() ends the Peer for good.
//
// A channel the other side poisons while the Peer uses it can carry nothing
// more: the Peer gives up its set as after a broken channel, and that channel
// is retired with the others.
//
// A channel the Peer no longer uses (replaced by a newer one of its priority
// and mode, or left from a set given up) is retired: poisoned, and kept until
// the other side ends the exchange. The Peer closes it itself when the other
// side has not done so one negotiation time-out after it was retired, and at
// once when a newer channel of the same priority and mode is retired, or when
// the Peer holds more sockets than setSocketBound() allows: a node that
// reconnects again and again without closing (or crashes without a reset each
// time) leaves no more behind than that.
//
// A node is known only by the identifier of its negotiation frame, which
// nobody checks: a node claiming another's identifier takes its channels over.
// Nodes speak the protocol so.
//
// A secure channel is taken only into a set whose first channel announced
// secure mode; one that the set did not agree on is refused.
//
// The messages queued for the Peer hold at most a share of the message
// service's node pool (kPoolShareDivisor); beyond, a session's send to the
// node is refused as "queue full". A ping or pong goes on a usable channel of
// its mode, another than the one meant when that one cannot take it, or is
// dropped and counted ("net-messaging-control-dropped").
//
// Messages of sessions that require encryption (mode 1) are only ever sent on
// secure channels: the feeder never drains mode-1 queues into clear channels,
// also when the peer announced no secure support (its mode-1 messages are then
// dropped, with one warning per Peer).
//
// Owned through boost::shared_ptr (the peer table and the service's callers);
// every armed timer, negotiator callback and clean-up thread holds a
// reference, so a Peer lives until its last one has finished. Channels hold it
// weakly. The clean-up thread is never detached while someone can still join
// it: whoever drops a Peer calls awaitCleanup() so that nothing of it runs on
// after its owner has gone.
//
// Runs on the I/O thread: negotiation results, timer expiries, channel
// reports and control messages arrive on the message service's I/O thread;
// the clean-up runs on its own short-lived thread; the status and setting
// calls, attach and drop come from any thread. `mutex_` serialises all of them
// (`waiters_` counts who waits for it). Calls into the feeder, the negotiator
// table and the reachability monitor are made with it held (their locks come
// after it); channels are shut down, and an obsolete FastPath channel cleaned
// up, only after it is released.
class Peer : public boost::enable_shared_from_this<Peer>,
             public IChannelListener,
             private boost::noncopyable {
 public:
  // An element of the connection candidates: a local address to connect from
  // (0.0.0.0: the system chooses) and one of the remote node's endpoints.
  struct ConnectCandidate {
    boost::asio::ip::address localAddress;
    boost::asio::ip::tcp::endpoint remoteEndpoint;
  };

  // How long the accepting side waits for a set of channels to complete after
  // its first channel, in negotiation time-outs.
  static constexpr int kIncompleteSetTimeouts = 6;
  // The messages queued for one Peer hold at most this part of the node pool
  // (pool size / kPoolShareDivisor, at least one node): a node that takes
  // nothing off (it reads nothing, or its channels can send nothing) leaves
  // the rest to the others.
  static constexpr std::uint32_t kPoolShareDivisor = 4;

  // `io` and `queueNodePool` are not owned and must outlive the Peer. Reads
  // "Net/PeerTimeout" (seconds, default 30; a text that is not a decimal int
  // gives the default and a warning; at least 10, and at most what fits 32
  // bits in milliseconds). `runtime` null: timers, threads and negotiators on
  // `io` (AsioPeerRuntime). Throws std::bad_alloc.
  Peer(const Guid& identity, const Guid& localIdentity, boost::asio::io_context& io,
       QueueNodePool* queueNodePool, const std::vector<ListenEndpoint>& listenEndpoints,
       boost::shared_ptr<PeerStatistics> statistics,
       boost::shared_ptr<ChannelFactory> channelFactory,
       boost::shared_ptr<SessionTable> sessionTable,
       boost::shared_ptr<NegotiatorTable> negotiatorTable,
       boost::shared_ptr<ReachabilityMonitor> reachabilityMonitor,
       std::shared_ptr<PeerRuntime> runtime = nullptr);
  // Joins a clean-up thread still running (unless it is the calling thread).
  ~Peer() override;

  // --- IChannelListener (I/O thread) ---------------------------------------
  // Not used: the clean-up needs the broken channel, see the two-argument form.
  void onChannelBroken() override {}
  // First reaction to a broken channel: decides whether the breakage is news
  // and, if so, stops the timers and the Peer's negotiation and stages the
  // clean-up on a thread of its own.
  void onChannelBrokenAsync(const boost::shared_ptr<Channel>& channel) override EXCLUDES(mutex_);
  // The other side poisoned `channel`. When it is a channel in use, the Peer
  // stages the same clean-up as for a broken channel, which retires it with
  // the others: this side's poison ends its exchange, and the retirement
  // time-out closes it at the latest. A channel already retired or not in
  // use goes on as it was.
  void onChannelPoisonedAsync(const boost::shared_ptr<Channel>& channel) override EXCLUDES(mutex_);
  // Answers pings with pongs and takes pongs in (round-trip time, liveness).
  void onControlMessage(std::uint16_t sessionId, std::uint32_t mflags,
                        boost::intrusive_ptr<Buffer> body, ChannelPriority priority,
                        ChannelMode mode) override EXCLUDES(mutex_);

  // The clean-up after `channel` broke, run by the clean-up thread with
  // `fromCleanupThread` true: takes it out of the feeder, retires the other
  // channels (or drops them all after a time-out) and connects anew.
  void onChannelBroken(const boost::shared_ptr<Channel>& channel, bool fromCleanupThread)
      EXCLUDES(mutex_);

  // --- Status (any thread) -------------------------------------------------
  bool isConnected() EXCLUDES(mutex_);
  // Whether markVerified() was called.
  bool isVerified() EXCLUDES(mutex_);
  ConnectionStatus getConnectionStatus() EXCLUDES(mutex_);
  // Every known endpoint of the node; empty in SHUTDOWN.
  EndpointSet getEndpoints() EXCLUDES(mutex_);
  // The same endpoints, the preferred ones first (each group in set order);
  // empty in SHUTDOWN. The reachability monitor announces to the first few.
  std::vector<boost::asio::ip::tcp::endpoint> getEndpointsPreferredFirst() EXCLUDES(mutex_);
  // The round-trip estimate while connected (positive infinity while there
  // are too few samples), else not-a-date-time.
  boost::posix_time::time_duration estimate() EXCLUDES(mutex_);
  int getSessionNegotiation() EXCLUDES(mutex_);
  bool isSecureModeSupported() EXCLUDES(mutex_);
  // Monotonic milliseconds of the last pong or of entering CONNECTED; 0
  // before.
  std::int64_t getLastResponseTime() EXCLUDES(mutex_);
  // Takes no lock.
  Guid getIdentity() const { return identity_; }
  PeerSnapshot snapshot() EXCLUDES(mutex_);
  // Whether this node initiates the connections to the peer.
  bool isMaster() EXCLUDES(mutex_);

  // --- Operations (any thread) ---------------------------------------------
  // Attaches a session scheduler as input `mode` of the feeder; messaging
  // error 4 "unknown peer" in SHUTDOWN.
  boost::system::error_code attach(MessageProducer* producer, ChannelMode mode) EXCLUDES(mutex_);
  // The FastPath channel's send; takes no lock.
  boost::system::error_code sendViaFastPath(const boost::intrusive_ptr<BufferVector>& message,
                                            std::uint32_t mflags, std::uint32_t sessionId);
  // Role 2 (always initiate) or 0 (by identifier order), unless the role is 1;
  // starts connecting when waiting for a negotiation.
  void setInitiator(bool initiate) EXCLUDES(mutex_);
  // Role 1 (never initiate) or 0, unless the role is 2.
  void setAcceptOnly(bool acceptOnly) EXCLUDES(mutex_);
  // The peer is trusted: new and registered channels are marked verified.
  void markVerified() EXCLUDES(mutex_);
  // Replaces the known endpoints when they differ from `endpoints`, and then
  // (re)starts connecting. False in SHUTDOWN.
  bool setEndpoints(const EndpointSet& endpoints) EXCLUDES(mutex_);
  // Waits up to `timeout` for the Peer to enter CONNECTED (an entry seen
  // once). Must not be called on the I/O thread.
  bool waitConnected(std::chrono::milliseconds timeout = std::chrono::seconds(5)) EXCLUDES(mutex_);
  // Called with the Peer once it has stayed idle for the time given to
  // setIdleHandler(); on the I/O thread (the runtime's timer thread), outside
  // the Peer's lock.
  using IdleHandler = std::function<void(const boost::shared_ptr<Peer>& peer)>;
  // While `handler` is set, a Peer that stays idle (see isIdle()) for `after`
  // calls it, and again after each further `after` it stays idle. The message
  // service sets one on the Peers that only connecting nodes made, so that
  // those whose connection never came or has ended go. An empty handler
  // stops the watch. Any thread.
  void setIdleHandler(IdleHandler handler, std::chrono::microseconds after) EXCLUDES(mutex_);
  // Waiting for the other node's negotiation with no channel in use and no
  // clean-up staged: nothing of the Peer's own will bring a channel. A Peer
  // that initiates and knows endpoints is never idle (it keeps retrying).
  bool isIdle() EXCLUDES(mutex_);
  // When the Peer last became idle, in microseconds of its runtime's clock
  // (a new Peer is idle from its construction); empty while it is not idle.
  // The message service gives the place of the Peer idle longest to a node
  // from the same address that connects in beyond its bounds. Any thread.
  std::optional<std::uint64_t> idleSinceMicros() EXCLUDES(mutex_);

  // While `sockets` is set, the channels in use and the retired channels still
  // waiting for the other side together hold no more sockets than it: a
  // retired channel beyond is closed at once, the oldest first (channels in
  // use are never closed for it). nullopt lifts the bound. The message
  // service bounds the Peers its accept bounds count so
  // (kSocketsPerAcceptedPeer). Any thread.
  void setSocketBound(std::optional<std::size_t> sockets) EXCLUDES(mutex_);

  // Takes over the channel of a negotiation a listening server accepted from
  // this node. False (the channel shut down) in SHUTDOWN. I/O thread.
  bool handleUnsolicitedResult(const NegotiationResult& result) EXCLUDES(mutex_);
  // Ends the Peer for good: SHUTDOWN, timers and negotiation stopped, sends
  // refused, channels shut down, the service's objects released.
  void drop() EXCLUDES(mutex_);
  // Joins the clean-up thread, if one was started; after drop() none is
  // started any more, so on return nothing of the Peer runs on a thread of its
  // own and the clean-up's reference to it is gone. Any thread but the
  // clean-up thread itself (a call from there returns at once), holding no
  // lock the clean-up may wait for.
  void awaitCleanup() EXCLUDES(mutex_);

  // Aborts with context when the fields contradict each other. Tests call it
  // after each step.
  void checkInvariants() EXCLUDES(mutex_);

  // The lines a peer can make every Peer write again and again are
  // rate-limited process-wide; tests put the limits back to their state at
  // program start, so that their log assertions do not depend on the tests
  // that ran before. Not for production code.
  static void resetLogLimitsForTesting();

 private:
  class PeerLock;
  friend class PeerLock;

  // Timer and negotiator entry points (I/O thread).
  void onNegotiatorDone(const boost::shared_ptr<Negotiator>& negotiator,
                        const boost::system::error_code& error, const NegotiationResult& result)
      EXCLUDES(mutex_);
  void onReevaluationTimerExp(std::uint32_t generation, const boost::system::error_code& error)
      EXCLUDES(mutex_);
  void onPingTimer(const boost::system::error_code& error) EXCLUDES(mutex_);
  void onIncompleteSetTimer(std::uint32_t generation, const boost::system::error_code& error)
      EXCLUDES(mutex_);
  void onIdleTimer(std::uint32_t generation, const boost::system::error_code& error)
      EXCLUDES(mutex_);
  bool isIdleLocked() const REQUIRES(mutex_);
  // Notes when the Peer became idle, arms the idle timer when it has just
  // become idle under a handler, cancels it when it no longer is. Run on
  // every release of the lock.
  void watchIdleness() REQUIRES(mutex_);
  // The report of a channel's end, or (`poisonedByPeer`) of the other side's
  // poison on it: stages the clean-up when it is news.
  void reportChannel(const boost::shared_ptr<Channel>& channel, bool poisonedByPeer)
      EXCLUDES(mutex_);
  void runCleanup(const boost::shared_ptr<Channel>& channel, bool poisonedByPeer) EXCLUDES(mutex_);
  // reportChannel() under the mutex; hands a finished earlier clean-up
  // thread to `previous` for joining once the mutex is released.
  void stageCleanup(const boost::shared_ptr<Channel>& channel, bool poisonedByPeer,
                    std::thread& previous) EXCLUDES(mutex_);
  // The clean-up; a channel `poisonedByPeer` is still open and is retired
  // (or dropped) with the others.
  void cleanUp(const boost::shared_ptr<Channel>& channel, bool fromCleanupThread,
               bool poisonedByPeer) EXCLUDES(mutex_);
  // Gives up the set for `channel` when it is still in its slot (or is the
  // FastPath channel): takes it out, retires the other channels (or drops
  // them all after a time-out) and connects anew. False when it is not.
  bool giveUpSet(const boost::shared_ptr<Channel>& channel, bool poisonedByPeer) REQUIRES(mutex_);

  bool isMasterLocked() const REQUIRES(mutex_);
  void startReevaluationTimer(std::chrono::microseconds delay) REQUIRES(mutex_);
  void cancelReevaluationTimer() REQUIRES(mutex_);
  std::chrono::microseconds nextRetryDelay() REQUIRES(mutex_);
  void startIncompleteSetTimer() REQUIRES(mutex_);
  void cancelIncompleteSetTimer() REQUIRES(mutex_);
  void connect() REQUIRES(mutex_);
  void buildCandidates() REQUIRES(mutex_);
  bool startNego(const boost::asio::ip::tcp::endpoint& remote,
                 const boost::asio::ip::address& local, ChannelPriority priority, ChannelMode mode)
      REQUIRES(mutex_);
  void enterRetryWaiting() REQUIRES(mutex_);
  void startPreferredNegotiator() REQUIRES(mutex_);
  void dropAllChannels() REQUIRES(mutex_);
  void ensureChannel(int priority, int mode) REQUIRES(mutex_);
  void resetChannels() REQUIRES(mutex_);
  void enableScheduling() REQUIRES(mutex_);
  // Poisons `channel` and, while its exchange is under way, keeps it among
  // the retired channels, to be closed by the Peer at the latest one
  // negotiation time-out from now. Closes a retired channel of the same
  // priority and mode at once.
  void retireChannel(const boost::shared_ptr<Channel>& channel) REQUIRES(mutex_);
  bool isRetired(const boost::shared_ptr<Channel>& channel) const REQUIRES(mutex_);
  // Takes `channel` off the retired channels; false when it was not there.
  bool forgetRetired(const boost::shared_ptr<Channel>& channel) REQUIRES(mutex_);
  // Takes retired channel `index` off and shuts it down once the mutex is
  // released; `why` goes to the log line.
  void closeRetired(std::size_t index, const std::string& why) REQUIRES(mutex_);
  // Arms the retired channels' timer for the first of them to close.
  void armRetiredTimer() REQUIRES(mutex_);
  void onRetiredTimer(const boost::system::error_code& error) EXCLUDES(mutex_);
  // The sockets of the channels in the feeder's slots (the FastPath one
  // included), usable or not, that are not counted among the retired ones.
  std::size_t socketsInUse() REQUIRES(mutex_);
  // Closes retired channels, the oldest first, while the Peer holds more
  // sockets than its bound. Run on every release of the lock.
  void boundSockets() REQUIRES(mutex_);
  void retireOtherChannels(int priority, int mode) REQUIRES(mutex_);
  std::uint32_t usableChannelCount(bool exact, int mode) REQUIRES(mutex_);
  // The channel of (priority, mode) when it is usable, else another usable
  // one of that mode; empty when the mode has none.
  boost::shared_ptr<Channel> usableChannelFor(int priority, int mode) REQUIRES(mutex_);
  // Sends a ping or pong on the channel of (priority, mode) or, when that one
  // cannot take it, another usable one of its mode. False, counted among the
  // dropped control messages, when none took it.
  bool sendControl(int priority, int mode, int sessionId, std::uint32_t flags,
                   const PingMessage& body) REQUIRES(mutex_);
  // Whether a line about a control message not sent may be written now: such
  // lines are rate-limited process-wide.
  bool mayLogControlFailure() const;
  void startPingTimer() REQUIRES(mutex_);
  bool armPingTimer() REQUIRES(mutex_);
  bool sendPing() REQUIRES(mutex_);
  void restartConnection() REQUIRES(mutex_);
  void handleNegotiationResult(const NegotiationResult& result) REQUIRES(mutex_);
  void refreshLiveness(std::int64_t nowMs) REQUIRES(mutex_);
  // Shuts `channel` down once the mutex is released.
  void shutdownLater(const boost::shared_ptr<Channel>& channel) REQUIRES(mutex_);
  bool isPreferredPath(const NegotiationResult& result) const REQUIRES(mutex_);
  std::int64_t nowMs() const;

  const boost::shared_ptr<KeldaLogger> logger_;
  const Guid identity_;
  const Guid localIdentity_;
  boost::asio::io_context& ioService_;
  QueueNodePool* const queueNodePool_;
  std::set<boost::asio::ip::address> localPreferredAddresses_;  // set in the constructor
  const boost::shared_ptr<PeerStatistics> statistics_;
  const std::shared_ptr<PeerRuntime> runtime_;
  const NegotiatorMaker makeNegotiator_;
  const boost::intrusive_ptr<ChannelFeeder> feeder_;
  // Pings and pongs that no channel took.
  const boost::intrusive_ptr<Counter> controlDropped_;
  // The timers; their handles do not change, they are used with mutex_ held.
  const std::unique_ptr<PeerTimer> reevaluationTimer_;
  const std::unique_ptr<PeerTimer> pingTimer_;
  const std::unique_ptr<PeerTimer> incompleteSetTimer_;
  const std::unique_ptr<PeerTimer> idleTimer_;
  // Armed while channels are retired: expires at or before the first of
  // them is to be closed.
  const std::unique_ptr<PeerTimer> retiredTimer_;

  kelda::Mutex mutex_;
  boost::shared_ptr<ChannelFactory> channelFactory_ GUARDED_BY(mutex_);
  boost::shared_ptr<SessionTable> sessionTable_ GUARDED_BY(mutex_);
  boost::shared_ptr<NegotiatorTable> negotiatorTable_ GUARDED_BY(mutex_);
  boost::shared_ptr<ReachabilityMonitor> reachabilityMonitor_ GUARDED_BY(mutex_);
  PeerState state_ GUARDED_BY(mutex_) = WAITING_FOR_NEGOTIATION;
  std::int32_t connectRole_ GUARDED_BY(mutex_) = 0;
  EndpointSet mPreferredEndpoints_ GUARDED_BY(mutex_);
  EndpointSet mNonPreferredEndpoints_ GUARDED_BY(mutex_);
  std::vector<ConnectCandidate> connectCandidates_ GUARDED_BY(mutex_);
  std::uint32_t nextCandidate_ GUARDED_BY(mutex_) = 0;
  boost::shared_ptr<Negotiator> negotiator_ GUARDED_BY(mutex_);
  std::uint32_t timerGeneration_ GUARDED_BY(mutex_) = 0;
  std::uint32_t incompleteSetGeneration_ GUARDED_BY(mutex_) = 0;
  IdleHandler idleHandler_ GUARDED_BY(mutex_);
  std::chrono::microseconds idleAfter_ GUARDED_BY(mutex_){0};
  // The idle timer runs (for the current idle period).
  bool idleWatched_ GUARDED_BY(mutex_) = false;
  // Set from the moment the Peer is idle (isIdleLocked) until it no longer
  // is, with or without a handler.
  std::optional<std::uint64_t> idleSinceMicros_ GUARDED_BY(mutex_);
  std::uint32_t idleGeneration_ GUARDED_BY(mutex_) = 0;
  bool onPreferredPath_ GUARDED_BY(mutex_) = false;
  const std::chrono::microseconds initialRetryDelay_{125000};
  const std::chrono::microseconds maxRetryDelay_{10000000};
  std::chrono::microseconds retryDelay_ GUARDED_BY(mutex_){125000};
  const std::chrono::microseconds reevaluationDelay_{10000000};
  const std::chrono::microseconds maxPingInterval_{5000000};
  std::chrono::microseconds pingInterval_ GUARDED_BY(mutex_){0};
  std::atomic<std::int64_t> lastResponseMs_{0};
  std::array<std::array<std::atomic<std::int64_t>, 4>, 2> channelLastResponseMs_{};
  std::uint32_t peerTimeoutMs_ = 0;  // set in the constructor
  std::uint32_t channelTimeoutMs_ GUARDED_BY(mutex_) = 0;
  std::uint32_t pingSequence_ GUARDED_BY(mutex_) = 0;
  // A retired channel and when the Peer closes it, whether or not the other
  // side has ended it by then (runtime clock, microseconds).
  struct RetiredChannel {
    boost::shared_ptr<Channel> channel;
    std::uint64_t closeAtMicros = 0;
  };
  // The retired channels whose poison exchange is under way, in the order
  // retired (and so of closeAtMicros); at most one per priority and mode.
  std::vector<RetiredChannel> cleanupChannels_ GUARDED_BY(mutex_);
  std::optional<std::size_t> socketBound_ GUARDED_BY(mutex_);
  bool timedOutChannelSeen_ GUARDED_BY(mutex_) = false;
  bool verified_ GUARDED_BY(mutex_) = false;
  std::uint32_t negotiatedSockets_ GUARDED_BY(mutex_) = 0;
  std::uint32_t channelsInUse_ GUARDED_BY(mutex_) = 0;
  std::uint32_t secureChannelsWanted_ GUARDED_BY(mutex_) = 0;
  std::uint32_t secureChannelsInUse_ GUARDED_BY(mutex_) = 0;
  bool fastPathSupported_ GUARDED_BY(mutex_) = false;
  std::int32_t sessionNegotiation_ GUARDED_BY(mutex_) = 0;
  bool secureModeSupported_ GUARDED_BY(mutex_) = false;
  bool clearOnlyWarned_ GUARDED_BY(mutex_) = false;
  std::atomic<int> waiters_{0};
  std::thread cleanupThread_ GUARDED_BY(mutex_);
  bool cleanupStaged_ GUARDED_BY(mutex_) = false;
  // A channel in use that the other side poisoned while a clean-up was
  // staged; that clean-up takes care of it.
  boost::shared_ptr<Channel> poisonedWhileStaged_ GUARDED_BY(mutex_);
  // The staged clean-up thread is still counted in waiters_: whichever of the
  // thread and drop() comes first takes it out, once.
  bool cleanupWaiterCounted_ GUARDED_BY(mutex_) = false;
  std::uint32_t retiredFastPathStatus_ GUARDED_BY(mutex_) = 0;
  // Channels to shut down once mutex_ is released.
  std::vector<boost::shared_ptr<Channel>> pendingShutdowns_ GUARDED_BY(mutex_);

  // The connected event: set on entering CONNECTED, cleared by the waiter it
  // wakes. Lock order: mutex_ before connectedMutex_.
  kelda::Mutex connectedMutex_;
  kelda::CondVar connectedChanged_;
  bool connectedEvent_ GUARDED_BY(connectedMutex_) = false;
};

}  // namespace net::messaging
