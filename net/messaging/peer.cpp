/*
 * Keeps one remote node connected through a set of channels: one per agreed priority in clear
 * mode, the same again in secure mode if supported, and perhaps a FastPath channel. The initiating
 * side negotiates them one after another, the other side accepts them, and sending starts once the
 * set is complete. Pings then watch the connection, and a time-out, a breakage or a poisoned
 * channel gives up the whole set and starts over. State changes happen under one mutex, usually
 * through PeerLock, whose release also notes idleness, bounds the sockets and shuts channels down
 * outside the mutex.
 */
#include "net/messaging/peer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/error.hpp>

#include "common/classlib/keldaconfig.h"
#include "common/classlib/logratelimiter.h"
#include "common/classlib/settings.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/nullchannel.h"
#include "net/messaging/prioscheduler.h"
#include "net/messaging/transportheader.h"

namespace net::messaging {

namespace {

using boost::asio::ip::tcp;
using std::chrono::microseconds;

// Truncates to whole milliseconds: 1999 microseconds give 1.
std::int64_t toMs(microseconds value) {
  return value.count() / 1000;
}

boost::asio::ip::address addressOf(const tcp::endpoint& endpoint) {
  return endpoint.address();
}

// Lines a peer can make this node write again and again, each kind with a
// limiter shared by all Peers: a node that misbehaves, under as many
// identifiers as it likes, must not flood the log. Control messages that no
// channel took:
LogRateLimiter& controlFailureLimiter() {
  // Built on first use; the language lets one thread initialise it while others wait.
  static LogRateLimiter limiter(20, 60ull * 1000 * 1000);
  return limiter;
}

// Channels in use that the other side poisoned:
LogRateLimiter& poisonedChannelLimiter() {
  static LogRateLimiter limiter(20, 60ull * 1000 * 1000);
  return limiter;
}

// The share of `pool` one Peer's queued messages may hold.
boost::intrusive_ptr<Semaphore> poolShare(QueueNodePool* pool) {
  // A missing pool, or one with fewer nodes than the divisor, gives 0 here; the maximum below
  // turns that into a semaphore of 1, so that a Peer can still queue a message.
  const std::uint32_t nodes = pool != nullptr ? pool->size() / Peer::kPoolShareDivisor : 0;
  return new Semaphore(static_cast<int>(std::max<std::uint32_t>(nodes, 1)), nullptr);
}

}  // namespace

// Takes the Peer's mutex counting itself among the waiters meanwhile, and on
// release does what must happen outside the mutex: shuts down the channels
// handed to shutdownLater() and cleans up an obsolete FastPath channel.
class SCOPED_CAPABILITY Peer::PeerLock {
 public:
  explicit PeerLock(Peer& peer) ACQUIRE(peer.mutex_) NO_THREAD_SAFETY_ANALYSIS : peer_(peer) {
    // Counted before blocking and taken back once the mutex is held, so waiters_ shows the threads
    // that are queueing for the Peer, plus a staged clean-up that has not run yet.
    peer_.waiters_.fetch_add(1);
    peer_.mutex_.lock();
    peer_.waiters_.fetch_sub(1);
  }
  ~PeerLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    // Every change of state passes here, so idleness is noticed wherever it
    // begins or ends, and so is a socket beyond the Peer's bound.
    peer_.watchIdleness();
    peer_.boundSockets();
    // Taken over only after boundSockets(), which may add channels to the list; swapped earlier,
    // those would stay open until the next release. Emptying the list under the mutex also means
    // that no other thread shuts down the same entries.
    std::vector<boost::shared_ptr<Channel>> shutdowns;
    shutdowns.swap(peer_.pendingShutdowns_);
    peer_.mutex_.unlock();
    for (const auto& channel : shutdowns) channel->shutdown();
    // The Peer is still used after the unlock, so whoever takes a PeerLock must hold a reference
    // that outlasts it.
    peer_.feeder_->cleanupObsoleteFastPathChannel();
  }
  PeerLock(const PeerLock&) = delete;
  PeerLock& operator=(const PeerLock&) = delete;

 private:
  Peer& peer_;
};

// Sets up a Peer that waits for a negotiation, with placeholders in its slots and sending
// disabled. Nothing here may call shared_from_this(), since no shared_ptr owns the Peer yet; this
// rules out arming a timer or starting a negotiation. Without a runtime of the caller's, one is
// made on `io`.
Peer::Peer(const Guid& identity, const Guid& localIdentity, boost::asio::io_context& io,
           QueueNodePool* queueNodePool, const std::vector<ListenEndpoint>& listenEndpoints,
           boost::shared_ptr<PeerStatistics> statistics,
           boost::shared_ptr<ChannelFactory> channelFactory,
           boost::shared_ptr<SessionTable> sessionTable,
           boost::shared_ptr<NegotiatorTable> negotiatorTable,
           boost::shared_ptr<ReachabilityMonitor> reachabilityMonitor,
           std::shared_ptr<PeerRuntime> runtime)
    : logger_(getLogger(__FILE__)),
      identity_(identity),
      localIdentity_(localIdentity),
      ioService_(io),
      queueNodePool_(queueNodePool),
      statistics_(std::move(statistics)),
      runtime_(runtime ? std::move(runtime) : std::make_shared<AsioPeerRuntime>(io)),
      makeNegotiator_(runtime_->negotiatorMaker()),
      feeder_(new ChannelFeeder(queueNodePool, poolShare(queueNodePool))),
      controlDropped_(findOrMakeCounter("net-messaging-control-dropped")),
      reevaluationTimer_(runtime_->makeTimer()),
      pingTimer_(runtime_->makeTimer()),
      incompleteSetTimer_(runtime_->makeTimer()),
      idleTimer_(runtime_->makeTimer()),
      retiredTimer_(runtime_->makeTimer()) {
  for (auto& mode : channelLastResponseMs_) {
    for (auto& slot : mode) slot.store(0);
  }
  for (const auto& listen : listenEndpoints) {
    if (listen.preferred) localPreferredAddresses_.insert(listen.endpoint.address());
  }
  // Each channel takes only its own mode's messages, whatever the peer
  // announces: encrypted sessions never drain into clear channels.
  feeder_->setSecureMode(true);

  // The configuration is read before the Peer is shared, but the analysis
  // cannot know: take the (uncontended) lock.
  {
    kelda::MutexLock lock(mutex_);
    channelFactory_ = std::move(channelFactory);
    sessionTable_ = std::move(sessionTable);
    negotiatorTable_ = std::move(negotiatorTable);
    reachabilityMonitor_ = std::move(reachabilityMonitor);
    // The new feeder holds no live channel, so this only fills the slots and retires nothing,
    // which would arm a timer.
    resetChannels();
    // Waiting with no channel: idle from now, as watchIdleness would note.
    idleSinceMicros_ = runtime_->clock().nowMicros();
  }

  // "Net/PeerTimeout" in seconds. A text that is not a decimal int must not
  // make the Peer (and with it the I/O thread's accept handling) fail.
  long long seconds = settings::kPeerTimeout.defaultValue;
  try {
    seconds = settings::kPeerTimeout.getStrict();
  } catch (const KeldaConfig::BadValue& e) {
    KELDA_LOG(logger_, LogLevel::warn,
              "[%1%] Net/PeerTimeout \"%2%\" is not a number, using %3% seconds", identity_,
              e.text(), settings::kPeerTimeout.defaultValue);
  }
  // Compared as unsigned 32-bit numbers: a negative setting reads as a huge
  // one, which is clamped below like any other that overflows.
  const std::uint64_t asUnsigned = static_cast<std::uint32_t>(static_cast<std::int32_t>(seconds));
  // The time-out spans at least two of the longest ping intervals: an interval of 30 s, say, gives
  // a floor of 30000 * 2 / 1000 = 60 s. A shorter one could expire between two pings of a healthy
  // connection.
  const std::uint64_t floor = static_cast<std::uint64_t>(toMs(maxPingInterval_) * 2 / 1000);
  std::uint64_t millis = std::max(asUnsigned, floor) * 1000;
  if (millis > std::numeric_limits<std::uint32_t>::max()) {
    // The largest number of whole seconds that fits: 4294967295 / 1000 * 1000 = 4294967000 ms. A
    // setting of -1 ends here, as it reads as 4294967295 seconds and its milliseconds are far
    // above 32 bits.
    const std::uint64_t clamped = std::numeric_limits<std::uint32_t>::max() / 1000 * 1000;
    KELDA_LOG(logger_, LogLevel::warn,
              "[%1%] Net/PeerTimeout of %2% seconds is too large, using %3% ms", identity_,
              asUnsigned, clamped);
    millis = clamped;
  }
  peerTimeoutMs_ = static_cast<std::uint32_t>(millis);
}

Peer::~Peer() {
  std::thread cleanup;
  {
    kelda::MutexLock lock(mutex_);
    cleanup.swap(cleanupThread_);
  }
  if (cleanup.joinable()) {
    // The clean-up thread holds the Peer for its run: when the last reference
    // goes there, this destructor runs on that very thread.
    if (cleanup.get_id() == std::this_thread::get_id()) {
      cleanup.detach();
    } else {
      // The thread's function holds a reference to the Peer, so on any other thread this
      // destructor runs only once that reference is gone, and the join waits just for the thread
      // to finish exiting.
      cleanup.join();
    }
  }
  reevaluationTimer_->cancel();
  pingTimer_->cancel();
  incompleteSetTimer_->cancel();
  idleTimer_->cancel();
  retiredTimer_->cancel();
}

std::int64_t Peer::nowMs() const {
  return static_cast<std::int64_t>(runtime_->clock().nowMillis());
}

// Hands a channel to the PeerLock in force, which shuts it down after releasing the mutex. The
// mutex must be held. An empty reference is ignored, so callers can pass on what takeChannel() or
// a failed negotiation gave them without a check.
void Peer::shutdownLater(const boost::shared_ptr<Channel>& channel) {
  if (channel) pendingShutdowns_.push_back(channel);
}

// ---------------------------------------------------------------------------
// Status and settings

bool Peer::isConnected() {
  PeerLock lock(*this);
  return state_ == CONNECTED;
}

ConnectionStatus Peer::getConnectionStatus() {
  PeerLock lock(*this);
  switch (state_) {
    case NEGOTIATING:
    case MULTISOCKET_NEGOTIATING:
      return ConnectionStatus::negotiating;
    case CONNECTED:
      return ConnectionStatus::connected;
    // Waiting for a negotiation, waiting to retry and shut down all read as not connected.
    default:
      return ConnectionStatus::notConnected;
  }
}

EndpointSet Peer::getEndpoints() {
  PeerLock lock(*this);
  EndpointSet all;
  if (state_ == SHUTDOWN) return all;
  all = mPreferredEndpoints_;
  all.insert(mNonPreferredEndpoints_.begin(), mNonPreferredEndpoints_.end());
  return all;
}

std::vector<boost::asio::ip::tcp::endpoint> Peer::getEndpointsPreferredFirst() {
  PeerLock lock(*this);
  std::vector<boost::asio::ip::tcp::endpoint> ordered;
  if (state_ == SHUTDOWN) return ordered;
  ordered.assign(mPreferredEndpoints_.begin(), mPreferredEndpoints_.end());
  for (const auto& endpoint : mNonPreferredEndpoints_) {
    // An endpoint in both sets is listed once, at its preferred place: preferred {A} and
    // non-preferred {A, B} give A, B.
    if (mPreferredEndpoints_.count(endpoint) == 0) ordered.push_back(endpoint);
  }
  return ordered;
}

boost::posix_time::time_duration Peer::estimate() {
  if (isConnected()) return statistics_->estimate();
  // Callers must test for not_a_date_time before they calculate with the result.
  return boost::posix_time::time_duration(boost::posix_time::not_a_date_time);
}

bool Peer::isVerified() {
  PeerLock lock(*this);
  return verified_;
}

int Peer::getSessionNegotiation() {
  PeerLock lock(*this);
  return sessionNegotiation_;
}

bool Peer::isSecureModeSupported() {
  PeerLock lock(*this);
  return secureModeSupported_;
}

std::int64_t Peer::getLastResponseTime() {
  PeerLock lock(*this);
  return lastResponseMs_.load();
}

PeerSnapshot Peer::snapshot() {
  PeerLock lock(*this);
  PeerSnapshot shot;
  shot.state = state_;
  shot.connectRole = connectRole_;
  shot.verified = verified_;
  shot.cleanupStaged = cleanupStaged_;
  shot.secureModeSupported = secureModeSupported_;
  shot.negotiatedSockets = negotiatedSockets_;
  shot.channelsInUse = channelsInUse_;
  shot.secureChannelsInUse = secureChannelsInUse_;
  shot.secureChannelsWanted = secureChannelsWanted_;
  shot.peerTimeoutMs = peerTimeoutMs_;
  shot.channelTimeoutMs = channelTimeoutMs_;
  shot.pingInterval = pingInterval_;
  shot.retryDelay = retryDelay_;
  shot.pingSequence = pingSequence_;
  shot.cleanupChannels = cleanupChannels_.size();
  return shot;
}

bool Peer::isMaster() {
  PeerLock lock(*this);
  return isMasterLocked();
}

// Tells whether this side opens the connections. Role 2 forces yes and role 1 forces no; with role
// 0 the identifiers decide, and since both nodes compare the same pair, exactly one of two
// different nodes initiates.
bool Peer::isMasterLocked() const {
  if (connectRole_ == 2) return true;
  if (connectRole_ == 1) return false;
  // Of two nodes the one with the greater identifier initiates.
  return identity_ < localIdentity_;
}

boost::system::error_code Peer::attach(MessageProducer* producer, ChannelMode mode) {
  PeerLock lock(*this);
  if (state_ == SHUTDOWN) return makeErrorCode(unknown_peer);
  // The feeder drains only priority schedulers; the bundles above attach
  // nothing else, so anything else is a wiring fault reported to the caller.
  auto* scheduler = dynamic_cast<PrioScheduler*>(producer);
  // A null producer fails the cast too and gets the same error.
  if (scheduler == nullptr) {
    return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  }
  feeder_->attach(scheduler, mode);
  return {};
}

// Goes straight to the feeder without the Peer's mutex, so a send does not wait for a negotiation
// or clean-up in progress, nor is the Peer's state consulted here.
boost::system::error_code Peer::sendViaFastPath(const boost::intrusive_ptr<BufferVector>& message,
                                                std::uint32_t mflags, std::uint32_t sessionId) {
  return feeder_->sendViaFastPath(message, mflags, sessionId);
}

// An accept-only Peer keeps its role whatever is asked here; otherwise true forces role 2 and
// false goes back to comparing identifiers. A waiting Peer tries at once, and connect() leaves it
// waiting if it is still not the initiator or knows no endpoint.
void Peer::setInitiator(bool initiate) {
  PeerLock lock(*this);
  if (connectRole_ != 1) connectRole_ = initiate ? 2 : 0;
  if (state_ == WAITING_FOR_NEGOTIATION) connect();
}

// The mirror image of setInitiator(): a forced initiator keeps its role. Only later decisions are
// affected; a negotiation already running goes on.
void Peer::setAcceptOnly(bool acceptOnly) {
  PeerLock lock(*this);
  if (connectRole_ != 2) connectRole_ = acceptOnly ? 1 : 0;
}

// Covers the feeder now; channels negotiated later are marked in handleNegotiationResult() before
// they start.
void Peer::markVerified() {
  PeerLock lock(*this);
  verified_ = true;
  feeder_->setVerified();
}

// Replaces the known endpoints and returns false only after shutdown. The same endpoints, however
// they are divided, change nothing, which keeps the division into preferred and others. New ones
// all count as non-preferred until the first channel of a set brings the peer's own division.
// Clearing the candidates makes the next connect() build them from the new set; a waiting Peer
// does so at once, a connected one keeps its channels.
bool Peer::setEndpoints(const EndpointSet& endpoints) {
  PeerLock lock(*this);
  if (state_ == SHUTDOWN) return false;
  EndpointSet known = mPreferredEndpoints_;
  known.insert(mNonPreferredEndpoints_.begin(), mNonPreferredEndpoints_.end());
  if (known == endpoints) return true;
  mNonPreferredEndpoints_ = endpoints;
  mPreferredEndpoints_.clear();
  connectCandidates_.clear();
  nextCandidate_ = 0;
  if (state_ == WAITING_FOR_NEGOTIATION) {
    connect();
  } else if (state_ == RETRY_WAITING) {
    // The pending retry is replaced by the attempt below; bumping the generation also disarms an
    // expiry that is already on its way.
    cancelReevaluationTimer();
    connect();
  }
  return true;
}

// Waits for the event set on entering CONNECTED and consumes it: one connection lets one waiter
// through, and an event left from earlier satisfies the call immediately. It tells that a
// connection came about, not that it still stands. Only connectedMutex_ is held, so the Peer can
// go on working meanwhile.
bool Peer::waitConnected(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  kelda::MutexLock lock(connectedMutex_);
  while (!connectedEvent_) {
    // The event is looked at again after a time-out, since it may have been set just as the
    // deadline passed.
    if (!connectedChanged_.waitUntil(lock, deadline) && !connectedEvent_) return false;
  }
  connectedEvent_ = false;
  return true;
}

void Peer::setIdleHandler(IdleHandler handler, std::chrono::microseconds after) {
  PeerLock lock(*this);
  idleHandler_ = std::move(handler);
  idleAfter_ = after;
  // A new watch starts a new idle period (watchIdleness on the way out).
  if (idleWatched_) {
    idleWatched_ = false;
    // An expiry of the old timer that was already queued when cancel() came carries the old number
    // and is ignored.
    ++idleGeneration_;
    idleTimer_->cancel();
  }
}

bool Peer::isIdle() {
  PeerLock lock(*this);
  return isIdleLocked();
}

std::optional<std::uint64_t> Peer::idleSinceMicros() {
  PeerLock lock(*this);
  return idleSinceMicros_;
}

// Idle means that nothing is going on and nothing is scheduled. RETRY_WAITING does not count,
// because its timer will connect again, and neither does a staged clean-up, which is about to
// connect.
bool Peer::isIdleLocked() const {
  return state_ == WAITING_FOR_NEGOTIATION && channelsInUse_ == 0 && secureChannelsInUse_ == 0 &&
         !cleanupStaged_;
}

// Runs at each release of PeerLock, so it acts only on a change: while the idleness lasts, mere
// queries such as isConnected() neither move the start time nor re-arm the timer. The start time
// is kept even without a handler; the timer needs both a handler and idleness.
void Peer::watchIdleness() {
  const bool idleNow = isIdleLocked();
  if (!idleNow) {
    idleSinceMicros_.reset();
  } else if (!idleSinceMicros_) {
    idleSinceMicros_ = runtime_->clock().nowMicros();
  }
  const bool idle = idleHandler_ && idleNow;
  if (idle == idleWatched_) return;
  idleWatched_ = idle;
  ++idleGeneration_;
  if (!idle) {
    idleTimer_->cancel();
    return;
  }
  const std::uint32_t generation = idleGeneration_;
  // The pending timer holds the Peer, which must therefore be owned by a shared_ptr by the time a
  // handler is set.
  boost::shared_ptr<Peer> self = shared_from_this();
  const boost::system::error_code error =
      idleTimer_->arm(idleAfter_, [self, generation](const boost::system::error_code& expiry) {
        self->onIdleTimer(generation, expiry);
      });
  if (error) {
    KELDA_LOG(logger_, LogLevel::error, "[%1%] Unable to arm the idle timer: %2%", identity_,
              error.message());
  }
}

void Peer::onIdleTimer(std::uint32_t generation, const boost::system::error_code& error) {
  if (error) return;
  IdleHandler handler;
  {
    PeerLock lock(*this);
    // The Peer may have become busy, or busy and idle again, between the expiry and this lock. The
    // generation tells a later idle period from the one the timer was armed for.
    if (generation != idleGeneration_ || !idleWatched_ || !isIdleLocked()) return;
    handler = idleHandler_;
    // Watched anew from here: if the handler leaves the Peer as it is, it is
    // asked again after another idle period.
    idleWatched_ = false;
  }
  // Called without the mutex, so that the handler can call the Peer, for instance drop().
  if (handler) handler(shared_from_this());
}

// ---------------------------------------------------------------------------
// Channel slots

void Peer::ensureChannel(int priority, int mode) {
  if (feeder_->getChannel(priority, mode)) return;
  boost::shared_ptr<Channel> placeholder(new NullChannel(ioService_, *queueNodePool_, identity_,
                                                         static_cast<ChannelPriority>(priority),
                                                         static_cast<ChannelMode>(mode)));
  // Started before it is registered, because registering wakes the channel, and it needs its
  // feeder to discard anything.
  placeholder->start(statistics_, sessionTable_, feeder_.get(),
                     boost::weak_ptr<IChannelListener>());
  feeder_->setChannel(placeholder, priority, mode);
}

// Disables sending and leaves slots 1 to 3 of both modes without a live channel of the old set.
// With the counts back at 0, the next negotiated channel is treated as the first of a new set. The
// FastPath channel is not touched.
void Peer::resetChannels() {
  feeder_->setEnabled(false);
  for (int priority = 1; priority <= 3; ++priority) {
    for (int mode = 0; mode <= 1; ++mode) {
      // A live channel of the old set must not stay registered: the next set
      // would count it, and its later breakage would tear the new connection
      // down. Retire it (poison) and put a placeholder in its place.
      boost::shared_ptr<Channel> current = feeder_->getChannel(priority, mode);
      if (current && !dynamic_cast<NullChannel*>(current.get())) {
        feeder_->takeChannel(priority, mode);
        if (!isRetired(current)) retireChannel(current);
      }
      ensureChannel(priority, mode);
    }
  }
  channelsInUse_ = 0;
  secureChannelsInUse_ = 0;
}

void Peer::enableScheduling() {
  feeder_->setEnabled(true);
}

// Poisons a channel and keeps it in cleanupChannels_ until it ends or its time is up. When
// poison() returns true there is nothing to wait for and it is not kept; a placeholder always
// answers so, which is why callers can pass whatever a slot holds. A channel retired before is not
// entered twice.
void Peer::retireChannel(const boost::shared_ptr<Channel>& channel) {
  if (!channel) return;
  // poison() neither blocks nor calls back into the Peer.
  if (channel->poison() || isRetired(channel)) return;
  // The other side may never answer (a node that crashed without a reset, a
  // program that holds its connections and reads nothing), and a node that
  // connects again and again replaces its channels faster than any time-out:
  // one channel per priority and mode waits for its answer, the older goes.
  for (std::size_t i = 0; i < cleanupChannels_.size(); ++i) {
    const Channel& held = *cleanupChannels_[i].channel;
    if (held.priority() == channel->priority() && held.mode() == channel->mode()) {
      closeRetired(i, "a newer channel of its priority and mode was retired");
      // No other entry can match, since each retirement removes its predecessor first. Stopping
      // also avoids going on with an index that the erase has shifted.
      break;
    }
  }
  // New entries go to the back with the time-out added to the current time, so the list is ordered
  // by closing time. The timer relies on this and looks at the front only.
  const auto timeout = std::chrono::duration_cast<microseconds>(runtime_->negotiationTimeout());
  cleanupChannels_.push_back(
      {channel, runtime_->clock().nowMicros() + static_cast<std::uint64_t>(timeout.count())});
  // Otherwise the timer is armed for an earlier channel already.
  if (cleanupChannels_.size() == 1) armRetiredTimer();
}

bool Peer::isRetired(const boost::shared_ptr<Channel>& channel) const {
  for (const RetiredChannel& retired : cleanupChannels_) {
    if (retired.channel == channel) return true;
  }
  return false;
}

// Takes the entry out without shutting the channel down: either the channel has ended by itself,
// or the caller shuts it down. The result tells whether it had been retired.
bool Peer::forgetRetired(const boost::shared_ptr<Channel>& channel) {
  for (auto it = cleanupChannels_.begin(); it != cleanupChannels_.end(); ++it) {
    if (it->channel != channel) continue;
    cleanupChannels_.erase(it);
    return true;
  }
  return false;
}

void Peer::closeRetired(std::size_t index, const std::string& why) {
  // Copied first, since erasing the entry drops the list's reference. `index` must be valid.
  const boost::shared_ptr<Channel> channel = cleanupChannels_[index].channel;
  cleanupChannels_.erase(cleanupChannels_.begin() + static_cast<std::ptrdiff_t>(index));
  KELDA_LOG(logger_, LogLevel::debug,
            "[%1%][Prio %2%][Mode %3%] Closing a channel marked for cleanup: %4%", identity_,
            static_cast<int>(channel->priority()), static_cast<int>(channel->mode()), why);
  // Shut down without a report to the Peer, which has let it go already.
  shutdownLater(channel);
}

void Peer::armRetiredTimer() {
  const std::uint64_t now = runtime_->clock().nowMicros();
  // The list must not be empty. If the front is overdue the delay is 0; subtracting regardless
  // would wrap the unsigned difference to a huge wait.
  const std::uint64_t at = cleanupChannels_.front().closeAtMicros;
  boost::shared_ptr<Peer> self = shared_from_this();
  const boost::system::error_code error = retiredTimer_->arm(
      microseconds(static_cast<std::int64_t>(at > now ? at - now : 0)),
      [self](const boost::system::error_code& expiry) { self->onRetiredTimer(expiry); });
  if (error) {
    KELDA_LOG(logger_, LogLevel::error, "[%1%] Unable to arm the retired channel timer: %2%",
              identity_, error.message());
  }
}

void Peer::onRetiredTimer(const boost::system::error_code& error) {
  if (error) return;
  PeerLock lock(*this);
  // In SHUTDOWN, drop() has closed them all.
  if (state_ == SHUTDOWN || cleanupChannels_.empty()) return;
  // An expiry needs no generation here: only entries whose time has come are closed, so one that
  // arrives late or early for the current front does no more than arm the timer again for the
  // rest.
  const std::uint64_t now = runtime_->clock().nowMicros();
  const std::string why = "no end of its poison exchange " +
                          std::to_string(runtime_->negotiationTimeout().count()) +
                          " ms after it was retired";
  while (!cleanupChannels_.empty() && cleanupChannels_.front().closeAtMicros <= now) {
    closeRetired(0, why);
  }
  if (!cleanupChannels_.empty()) armRetiredTimer();
}

std::size_t Peer::socketsInUse() {
  // Every connection in a slot holds its socket, whatever the state of its
  // channel: one the other side poisoned stays open until the clean-up takes
  // it out, and one already retired by a clean-up (and still in its slot) is
  // counted once, among the retired ones. A channel that has just ended and
  // waits for its clean-up counts until then.
  std::size_t sockets = 0;
  for (int priority = 1; priority <= 3; ++priority) {
    for (int mode = 0; mode <= 1; ++mode) {
      const boost::shared_ptr<Channel> channel = feeder_->getChannel(priority, mode);
      // Placeholders are never ready and so are not counted.
      if (channel && channel->ready() && !isRetired(channel)) ++sockets;
    }
  }
  if (feeder_->fastPathChannel()) ++sockets;
  return sockets;
}

// Closes retired channels, oldest first, until they and the sockets in use fit the bound. With a
// bound of 4, 3 in use and 3 retired, 6 becomes 4 by closing two. Channels in use are never closed
// here, even if they alone exceed the bound, and `inUse` stays right throughout the loop because
// it leaves the retired ones out.
void Peer::boundSockets() {
  if (!socketBound_ || cleanupChannels_.empty()) return;
  const std::size_t inUse = socketsInUse();
  while (!cleanupChannels_.empty() && inUse + cleanupChannels_.size() > *socketBound_) {
    closeRetired(0, "the peer would hold more than " + std::to_string(*socketBound_) + " sockets");
  }
}

void Peer::setSocketBound(std::optional<std::size_t> sockets) {
  PeerLock lock(*this);
  // Applied as the lock is released (boundSockets).
  socketBound_ = sockets;
}

// The retired channels stay in their slots; isRetired() keeps them from being retired or counted
// twice.
void Peer::retireOtherChannels(int priority, int mode) {
  for (int other = 1; other <= 3; ++other) {
    if (other == priority) continue;
    if (auto channel = feeder_->getChannel(other, mode)) retireChannel(channel);
  }
}

// Counts the usable channels of a mode as they will be once the new one is in place. `exact` means
// that the new one replaces a usable channel: with two usable, a replacement leaves 2, and a
// channel for a free slot makes 3.
std::uint32_t Peer::usableChannelCount(bool exact, int mode) {
  return static_cast<std::uint32_t>(feeder_->countUsableChannels(mode)) + (exact ? 0 : 1);
}

// Both ends must be preferred. Only addresses are compared, since the port of an outgoing
// connection is normally picked by the system and would not match a listening endpoint.
bool Peer::isPreferredPath(const NegotiationResult& result) const {
  if (localPreferredAddresses_.count(addressOf(result.localEndpoint)) == 0) return false;
  const auto remote = addressOf(result.remoteEndpoint);
  for (const auto& endpoint : mPreferredEndpoints_) {
    if (endpoint.address() == remote) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Connection establishment

void Peer::startReevaluationTimer(microseconds delay) {
  // Numbered before arming, so that an expiry of the previous arming that is already queued no
  // longer matches.
  ++timerGeneration_;
  const std::uint32_t generation = timerGeneration_;
  boost::shared_ptr<Peer> self = shared_from_this();
  const boost::system::error_code error =
      reevaluationTimer_->arm(delay, [self, generation](const boost::system::error_code& expiry) {
        self->onReevaluationTimerExp(generation, expiry);
      });
  if (error) {
    KELDA_LOG(logger_, LogLevel::error, "[%1%] Unable to arm the reevaluation timer: %2%",
              identity_, error.message());
  }
}

void Peer::cancelReevaluationTimer() {
  reevaluationTimer_->cancel();
  ++timerGeneration_;
}

// Returns the current delay and doubles it for the next time, up to the maximum: from 1 s with a
// maximum of 5 s the waits are 1, 2, 4, 5 and 5 s.
microseconds Peer::nextRetryDelay() {
  const microseconds delay = retryDelay_;
  retryDelay_ = std::min(retryDelay_ * 2, maxRetryDelay_);
  return delay;
}

// Limits how long the accepting side waits for the rest of a set. That side starts no negotiation
// of its own, so without this timer a peer that stops after its first channel would leave it in
// MULTISOCKET_NEGOTIATING.
void Peer::startIncompleteSetTimer() {
  ++incompleteSetGeneration_;
  const std::uint32_t generation = incompleteSetGeneration_;
  boost::shared_ptr<Peer> self = shared_from_this();
  const microseconds delay = std::chrono::duration_cast<microseconds>(
      runtime_->negotiationTimeout() * kIncompleteSetTimeouts);
  const boost::system::error_code error =
      incompleteSetTimer_->arm(delay, [self, generation](const boost::system::error_code& expiry) {
        self->onIncompleteSetTimer(generation, expiry);
      });
  if (error) {
    KELDA_LOG(logger_, LogLevel::error, "[%1%] Unable to arm the channel set timer: %2%", identity_,
              error.message());
  }
}

void Peer::cancelIncompleteSetTimer() {
  incompleteSetTimer_->cancel();
  ++incompleteSetGeneration_;
}

// Starts the next attempt, or waits. A Peer that does not initiate, or has no endpoint, goes to
// WAITING_FOR_NEGOTIATION. Otherwise the candidates are tried in order, going on where the last
// call stopped: onNegotiatorDone() calls again after a failure, which moves to the next one. When
// all are used up, the Peer waits for a retry, which starts with a new list.
void Peer::connect() {
  if (!isMasterLocked() || (mPreferredEndpoints_.empty() && mNonPreferredEndpoints_.empty())) {
    KELDA_LOG(logger_, LogLevel::debug,
              "[%1%] entering WAITING_FOR_NEGOTIATION, isMaster: %2% mPreferredEndpoints: %3% "
              "mNonPreferrred: %4%",
              identity_, isMasterLocked() ? 1 : 0, mPreferredEndpoints_.size(),
              mNonPreferredEndpoints_.size());
    connectCandidates_.clear();
    nextCandidate_ = 0;
    resetChannels();
    cancelIncompleteSetTimer();
    state_ = WAITING_FOR_NEGOTIATION;
    return;
  }
  if (connectCandidates_.empty()) {
    buildCandidates();
    nextCandidate_ = 0;
  }
  while (nextCandidate_ < connectCandidates_.size()) {
    const ConnectCandidate candidate = connectCandidates_[nextCandidate_];
    // Moved on before the attempt, so that neither a failed start nor a later failure tries the
    // same candidate again in this round.
    ++nextCandidate_;
    KELDA_LOG(logger_, LogLevel::debug, "[%1%] Attempting to connect to endpoint %2%", identity_,
              endpointToString(candidate.remoteEndpoint));
    // A set begins with its priority 1 clear channel; handleNegotiationResult() asks for the
    // others from there. True means only that the negotiation is under way, and its outcome comes
    // to onNegotiatorDone().
    if (startNego(candidate.remoteEndpoint, candidate.localAddress, kPriorityLow, kModeClear)) {
      KELDA_LOG(logger_, LogLevel::debug, "[%1%][Prio %2%][Mode %3%] entering NEGOTIATING",
                identity_, 1, 0);
      state_ = NEGOTIATING;
      ensureChannel(kPriorityLow, kModeClear);
      return;
    }
  }
  // Out of candidates. An incomplete set whose channels are in use stays as
  // it is.
  if ((state_ == NEGOTIATING || state_ == MULTISOCKET_NEGOTIATING) && channelsInUse_ != 0 &&
      ((negotiatedSockets_ > 1 && channelsInUse_ != negotiatedSockets_) ||
       (fastPathSupported_ && !feeder_->isChannelUsable(kPriorityFastPath, kModeClear)))) {
    return;
  }
  enterRetryWaiting();
}

// Pairs each endpoint with the local addresses that reach it. Pairs from a preferred local address
// come first, and within both groups preferred endpoints lead. With endpoints P (preferred) and N
// and local addresses a (preferred) and b, the order is a-P, a-N, b-P, b-N.
void Peer::buildCandidates() {
  std::vector<tcp::endpoint> sequence(mPreferredEndpoints_.begin(), mPreferredEndpoints_.end());
  sequence.insert(sequence.end(), mNonPreferredEndpoints_.begin(), mNonPreferredEndpoints_.end());
  std::vector<ConnectCandidate> others;
  for (const auto& endpoint : sequence) {
    const auto locals = reachabilityMonitor_
                            ? reachabilityMonitor_->getLocalAddresses(identity_, endpoint.address())
                            : std::set<boost::asio::ip::address>();
    for (const auto& local : locals) {
      if (localPreferredAddresses_.count(local) != 0) {
        connectCandidates_.push_back({local, endpoint});
      } else {
        others.push_back({local, endpoint});
      }
    }
  }
  connectCandidates_.insert(connectCandidates_.end(), others.begin(), others.end());
  // A forced initiator tries even if no local address is known, and the unspecified address leaves
  // the choice to the system. Other Peers keep an empty list, and connect() then goes to
  // RETRY_WAITING.
  if (connectCandidates_.empty() && connectRole_ == 2) {
    for (const auto& endpoint : sequence) {
      connectCandidates_.push_back({boost::asio::ip::address_v4::any(), endpoint});
    }
  }
}

// Makes, files and starts one negotiator, which becomes the current one. False means that nothing
// is left running and no result will be handled, so the caller must choose another way on. The
// callback holds the Peer until the negotiator lets go of it.
bool Peer::startNego(const tcp::endpoint& remote, const boost::asio::ip::address& local,
                     ChannelPriority priority, ChannelMode mode) {
  KELDA_LOG(logger_, LogLevel::trace, "[%1%] In start nego", identity_);
  boost::shared_ptr<Peer> self = shared_from_this();
  boost::shared_ptr<Negotiator> made;
  try {
    made = makeNegotiator_(
        ioService_, localIdentity_, channelFactory_, priority, mode,
        [self](const boost::shared_ptr<Negotiator>& negotiator,
               const boost::system::error_code& error, const NegotiationResult& result) {
          self->onNegotiatorDone(negotiator, error, result);
        });
  } catch (const std::exception& e) {
    KELDA_LOG(logger_, LogLevel::error, "[%1%] Unable to make a negotiator: %2%", identity_,
              e.what());
  }
  if (!made || !negotiatorTable_) {
    KELDA_LOG(logger_, LogLevel::trace, "[%1%] start nego - return false", identity_);
    return false;
  }
  // Set and filed before start(), so that onNegotiatorDone(), which needs the mutex held here,
  // finds both in place however soon the result comes.
  negotiator_ = made;
  negotiatorTable_->add(remote, negotiator_);
  if (negotiator_->start(remote, local)) {
    KELDA_LOG(logger_, LogLevel::trace, "[%1%] start nego - return true", identity_);
    return true;
  }
  negotiatorTable_->remove(negotiator_);
  negotiator_.reset();
  KELDA_LOG(logger_, LogLevel::trace, "[%1%] start nego - return false", identity_);
  return false;
}

void Peer::onNegotiatorDone(const boost::shared_ptr<Negotiator>& negotiator,
                            const boost::system::error_code& error,
                            const NegotiationResult& result) {
  PeerLock lock(*this);
  // After shutdown or during a staged clean-up no new channel may join the set, so it is closed
  // instead of being registered.
  if (state_ == SHUTDOWN || cleanupStaged_) {
    shutdownLater(result.channel);
    return;
  }
  if (negotiatorTable_) negotiatorTable_->remove(negotiator);
  // A negotiator that was replaced or given up meanwhile must not change the state.
  if (negotiator != negotiator_) return;
  negotiator_.reset();
  bool forgetEndpoint = false;
  // A plain failure keeps the endpoint for later rounds. An endpoint is forgotten if a different
  // node answers there, or if the right one announces no endpoints at all, because
  // handleNegotiationResult() would otherwise replace the known endpoints with nothing.
  if (error) {
    KELDA_LOG(logger_, LogLevel::debug, "[%1%] Negotiation failed: %2%", identity_,
              error.message());
  } else if (result.peerIdentity == identity_) {
    if (!result.peerCaps.preferredEndpoints.empty() ||
        !result.peerCaps.nonPreferredEndpoints.empty()) {
      KELDA_LOG(logger_, LogLevel::trace, "[%1%] My negotiator completed successfully", identity_);
      handleNegotiationResult(result);
      return;
    }
    KELDA_LOG(logger_, LogLevel::warn, "[%1%] Negotiation endpoints are missing", identity_);
    forgetEndpoint = true;
  } else {
    KELDA_LOG(logger_, LogLevel::info, "[%1%] Endpoint %2% is no longer on this peer", identity_,
              endpointToString(negotiator->endpoint()));
    forgetEndpoint = true;
  }
  if (forgetEndpoint) {
    const tcp::endpoint gone = negotiator->endpoint();
    mPreferredEndpoints_.erase(gone);
    mNonPreferredEndpoints_.erase(gone);
    // The list may still contain the endpoint just forgotten.
    connectCandidates_.clear();
    nextCandidate_ = 0;
  }
  shutdownLater(result.channel);
  // What a failure means depends on the state. While NEGOTIATING the next candidate is tried at
  // once. While CONNECTED only the search for a preferred path failed, so the working set stays
  // and the search is repeated later. In the middle of a set the whole set is given up and retried
  // after a delay.
  switch (state_) {
    case NEGOTIATING:
      connect();
      break;
    case CONNECTED:
      KELDA_LOG(logger_, LogLevel::trace,
                "[%1%] Restart evaluation timer to attempt to create a preferred channel later",
                identity_);
      startReevaluationTimer(reevaluationDelay_);
      break;
    case MULTISOCKET_NEGOTIATING:
      KELDA_LOG(logger_, LogLevel::info, "[%1%] Retry negotiation later", identity_);
      enterRetryWaiting();
      break;
    default:
      break;
  }
}

// Gives up the present attempt and arms the timer that calls connect() again. Clearing the
// candidates makes that call read the reachable addresses afresh.
void Peer::enterRetryWaiting() {
  KELDA_LOG(logger_, LogLevel::debug, "[%1%] entering RETRY_WAITING", identity_);
  state_ = RETRY_WAITING;
  nextCandidate_ = 0;
  connectCandidates_.clear();
  cancelIncompleteSetTimer();
  resetChannels();
  startReevaluationTimer(nextRetryDelay());
}

// One timer serves two purposes, told apart by the state: in RETRY_WAITING it starts the next
// attempt, in CONNECTED the search for a preferred path. Any other state means that events have
// overtaken it.
void Peer::onReevaluationTimerExp(std::uint32_t generation,
                                  const boost::system::error_code& error) {
  PeerLock lock(*this);
  if (!isMasterLocked()) {
    KELDA_LOG(logger_, LogLevel::warn,
              "[%1%] entering onReevaluationTimerExp but isMaster() returns false", identity_);
  }
  if (error || generation != timerGeneration_) return;
  if (state_ == RETRY_WAITING) {
    KELDA_LOG(logger_, LogLevel::debug, "[%1%] Retrying to establish a Channel", identity_);
    connect();
  } else if (state_ == CONNECTED) {
    KELDA_LOG(logger_, LogLevel::debug, "[%1%] Reevaluating the preferredocity of the Channel",
              identity_);
    startPreferredNegotiator();
  }
}

void Peer::onIncompleteSetTimer(std::uint32_t generation, const boost::system::error_code& error) {
  PeerLock lock(*this);
  // The set may have been completed or given up while the expiry waited for the mutex.
  if (error || generation != incompleteSetGeneration_ || state_ != MULTISOCKET_NEGOTIATING) return;
  KELDA_LOG(logger_, LogLevel::warn,
            "[%1%] Channel set still incomplete %2% ms after its first channel, dropping "
            "connection.",
            identity_, runtime_->negotiationTimeout().count() * kIncompleteSetTimeouts);
  restartConnection();
}

// Tries to move a connected set onto the preferred path. It picks the first usable channel that is
// not rated preferred (status 2) and negotiates a replacement of the same priority and mode
// between preferred addresses. The old channel goes on working until the new one takes its slot.
void Peer::startPreferredNegotiator() {
  if (negotiator_) {
    startReevaluationTimer(reevaluationDelay_);
    return;
  }
  int priority = 0;
  int mode = 0;
  bool found = false;
  ChannelFeeder* feeder = feeder_.get();
  feeder_->visitChannels([&](const Channel& channel) {
    if (feeder->isChannelUsable(channel.priority(), channel.mode()) &&
        channel.preferredStatus() != 2) {
      priority = channel.priority();
      mode = channel.mode();
      found = true;
      return false;
    }
    return true;
  });
  // All usable channels are on the preferred path, so the timer is not armed again.
  if (!found) return;
  for (const auto& endpoint : mPreferredEndpoints_) {
    if (!reachabilityMonitor_) break;
    for (const auto& local :
         reachabilityMonitor_->getLocalAddresses(identity_, endpoint.address())) {
      if (localPreferredAddresses_.count(local) == 0) continue;
      if (startNego(endpoint, local, static_cast<ChannelPriority>(priority),
                    static_cast<ChannelMode>(mode))) {
        KELDA_LOG(logger_, LogLevel::debug, "[%1%][Prio %2%][Mode %3%] Starting new negotiator",
                  identity_, priority, mode);
        // The timer need not be armed here: a failure arms it in onNegotiatorDone(), a success in
        // handleNegotiationResult() if a channel off the preferred path remains.
        return;
      }
    }
  }
  startReevaluationTimer(reevaluationDelay_);
}

// Takes the channels out of their slots and has them shut down without a poison exchange, for
// connections whose other side no longer answers. retireChannel() is the gentler way.
void Peer::dropAllChannels() {
  feeder_->setEnabled(false);
  for (int priority = 0; priority <= 3; ++priority) {
    if (priority == 0) continue;  // slot 0 never holds a channel
    if (auto channel = feeder_->takeChannel(priority, kModeClear)) {
      KELDA_LOG(logger_, LogLevel::warn, "[%1%][Prio %2%][Mode %3%] Dropping Channel", identity_,
                static_cast<int>(channel->priority()), static_cast<int>(channel->mode()));
      // A retired channel can still be in its slot; left in the list, it would be closed again
      // when its time is up.
      forgetRetired(channel);
      shutdownLater(channel);
    }
    if (auto channel = feeder_->takeChannel(priority, kModeSecure)) {
      KELDA_LOG(logger_, LogLevel::warn, "[%1%][Prio %2%][Mode %3%] Dropping Secure Channel",
                identity_, static_cast<int>(channel->priority()), 1);
      forgetRetired(channel);
      shutdownLater(channel);
    }
  }
  // Noted before the channel becomes obsolete, so that stageCleanup() can recognise the later
  // report of its end as already dealt with.
  retiredFastPathStatus_ = feeder_->getFastPathChannelStatus();
  feeder_->setObsoleteFastPathChannel();
  channelsInUse_ = 0;
  secureChannelsInUse_ = 0;
}

// ---------------------------------------------------------------------------
// Negotiation results

bool Peer::handleUnsolicitedResult(const NegotiationResult& result) {
  PeerLock lock(*this);
  KELDA_LOG(logger_, LogLevel::trace, "[%1%] Got an unsolicited NegotiationResult=%2%", identity_,
            result.toString());
  if (state_ == SHUTDOWN) {
    shutdownLater(result.channel);
    return false;
  }
  // True is returned even if the channel is refused below; false tells the caller only that this
  // Peer has been shut down.
  if (!result.peerCaps.preferredEndpoints.empty() ||
      !result.peerCaps.nonPreferredEndpoints.empty()) {
    handleNegotiationResult(result);
  } else {
    KELDA_LOG(logger_, LogLevel::warn, "[%1%] Negotiation endpoints are missing", identity_);
    shutdownLater(result.channel);
  }
  return true;
}

// Fits a negotiated channel into the set, whichever side opened it. The first channel of a set
// fixes what the set consists of; later ones are checked against that. The channel is then
// started, counted and put in its slot, and the Peer either becomes CONNECTED or, on the
// initiating side, negotiates the next missing channel. The mutex must be held, and the result
// must carry endpoints, as both callers check.
void Peer::handleNegotiationResult(const NegotiationResult& result) {
  const boost::shared_ptr<Channel>& ch = result.channel;
  KELDA_LOG(logger_, LogLevel::debug,
            "[%1%] Handling a NegotiationResult=%2% channels in use=%3% secure channels in use %4%",
            identity_, result.toString(), channelsInUse_, secureChannelsInUse_);
  if (!ch) return;
  const int P = ch->priority();
  const int M = ch->mode();
  // With no clear channel in use this result opens a new set, and its terms replace those of the
  // last one.
  const bool firstChannel = channelsInUse_ == 0;
  // What the negotiation lets through is checked there; what reaches this
  // point can still not be placed in the feeder's slots.
  const bool validSlot = (P >= kPriorityLow && P <= kPriorityHigh) || P == kPriorityFastPath;
  const bool secondFastPath = P == kPriorityFastPath && firstChannel && feeder_->fastPathChannel();
  // A set has one channel per priority up to the sockets agreed with its
  // first channel, in each mode. One above would be held beside the set, a
  // socket more than the node agreed on (and the accepting side counts).
  const std::uint32_t agreed = firstChannel ? result.negotiatedSockets : negotiatedSockets_;
  // With 2 sockets agreed, priorities 1 and 2 are accepted and 3 is refused. A FastPath channel is
  // outside this range and not limited by it.
  const bool beyondAgreed =
      P >= kPriorityLow && P <= kPriorityHigh && static_cast<std::uint32_t>(P) > agreed;
  // Likewise a secure channel where the set's first channel announced no
  // secure mode: the set counts none, so it would be held beside it.
  const bool secureNotAgreed =
      M == kModeSecure &&
      !(firstChannel ? result.peerCaps.secureModeSupported : secureModeSupported_);
  if (!validSlot || (M != kModeClear && M != kModeSecure) || secondFastPath ||
      (firstChannel && result.negotiatedSockets == 0) || beyondAgreed || secureNotAgreed) {
    KELDA_LOG(logger_, LogLevel::warn,
              "[%1%][Prio %2%][Mode %3%] Refusing a channel that cannot be used (%4% sockets)",
              identity_, P, M, result.negotiatedSockets);
    shutdownLater(ch);
    return;
  }
  if (firstChannel) {
    secureChannelsWanted_ = 0;
    mPreferredEndpoints_ = result.peerCaps.preferredEndpoints;
    mNonPreferredEndpoints_ = result.peerCaps.nonPreferredEndpoints;
    negotiatedSockets_ = result.negotiatedSockets;
    sessionNegotiation_ = static_cast<std::int32_t>(result.peerCaps.sessionNegotiation);
    secureModeSupported_ = result.peerCaps.secureModeSupported;
    fastPathSupported_ = result.peerCaps.fastPathSupported;
    feeder_->setMultiSocket(negotiatedSockets_ > 1);
    if (secureModeSupported_) {
      // The secure channels mirror the clear ones: 3 sockets agreed make 3 clear and 3 secure
      // channels.
      secureChannelsWanted_ = negotiatedSockets_;
    } else if (!clearOnlyWarned_) {
      // The feeder stays in secure mode: mode-1 queues never drain into clear
      // channels, their messages are dropped instead.
      clearOnlyWarned_ = true;
      KELDA_LOG(logger_, LogLevel::warn,
                "[%1%] Peer does not support secure channels; messages of sessions that require "
                "encryption are not sent to it",
                identity_);
    }
    if (!fastPathSupported_ && feeder_->fastPathChannel()) {
      KELDA_LOG(logger_, LogLevel::debug,
                "[%1%] Handling a NegotiationResult=%2%, Fastpath not supported under new "
                "negotiation",
                identity_, result.toString());
      retiredFastPathStatus_ = feeder_->getFastPathChannelStatus();
      feeder_->setObsoleteFastPathChannel();
    }
  }
  if (verified_) ch->setVerified();
  // The weak reference keeps a channel from holding its Peer; the Peer holds the channel through
  // the feeder. The channel starts before it gets its slot, from where the feeder can use it.
  ch->start(statistics_, sessionTable_, feeder_.get(),
            boost::weak_ptr<IChannelListener>(
                boost::static_pointer_cast<IChannelListener>(shared_from_this())));
  // Once connected, an initiator takes only channels it opened itself, as replacements, and an
  // accepting side only those it accepted. Equal values mean the wrong direction.
  if (state_ == CONNECTED && isMasterLocked() == result.accepted) {
    // Closed right after its poison: nothing of it is kept among the retired
    // channels, where it would take the place of one that waits.
    ch->poison();
    shutdownLater(ch);
    return;
  }
  // Counted before the channel gets its slot, hence the extra one that usableChannelCount() adds
  // when the slot has no usable channel yet. With priority 1 in use and 2 arriving, the count
  // becomes 1 + 1 = 2.
  if (channelsInUse_ < negotiatedSockets_ && channelsInUse_ < static_cast<std::uint32_t>(P) &&
      P != kPriorityFastPath) {
    if (M == kModeClear) {
      channelsInUse_ = usableChannelCount(feeder_->isChannelUsable(P, M), M);
    } else {
      secureChannelsInUse_ = usableChannelCount(feeder_->isChannelUsable(P, M), M);
    }
  } else if (P == kPriorityFastPath) {
  } else if (isMasterLocked()) {
    // On the initiating side a clear channel that does not extend the set restarts it from its own
    // priority. With 3 in use, a replacement at priority 1 sets the count to 1 and the secure
    // count to 0, so the code below negotiates priorities 2 and 3 and then the secure ones anew.
    // This is how a whole set moves to the preferred path. The accepting side simply counts, and a
    // replacement leaves its count at 3.
    if (M == kModeClear) {
      channelsInUse_ = static_cast<std::uint32_t>(P);
      KELDA_LOG(logger_, LogLevel::debug, "[%1%][Prio %2%][Mode %3%] updating channel count",
                identity_, P, M);
      secureChannelsInUse_ = 0;
    } else {
      secureChannelsInUse_ = static_cast<std::uint32_t>(P);
      KELDA_LOG(logger_, LogLevel::debug, "[%1%] setting secure channels in use to priority %2%.",
                identity_, P);
    }
  } else if (M == kModeClear) {
    channelsInUse_ = usableChannelCount(feeder_->isChannelUsable(P, M), M);
  } else {
    secureChannelsInUse_ = usableChannelCount(feeder_->isChannelUsable(P, M), M);
  }
  KELDA_LOG(logger_, LogLevel::info,
            "[%1%] %2% channel, channelsInUse [%3%], secureChannelsInUse [%4%], new channel "
            "priority [%5%], endpoint [%6%], channelmode [%7%]",
            identity_, feeder_->isChannelUsable(P, M) ? "replacing previous" : "adding",
            channelsInUse_, secureChannelsInUse_, P, endpointToString(result.localEndpoint), M);
  if (P == kPriorityFastPath) {
    retiredFastPathStatus_ = feeder_->getFastPathChannelStatus();
    feeder_->setObsoleteFastPathChannel();
    feeder_->addFastPathChannel(ch);
  } else {
    // The slot's former holder, a placeholder or an older channel, is retired before the new one
    // is registered.
    retireChannel(feeder_->takeChannel(P, M));
    feeder_->setChannel(ch, P, M);
  }
  // The set is complete when both counts have reached what was agreed and a FastPath channel is
  // there if it is supported. Only now is sending enabled.
  if (channelsInUse_ == negotiatedSockets_ && secureChannelsInUse_ == secureChannelsWanted_ &&
      (!fastPathSupported_ || feeder_->fastPathChannel())) {
    // With a single channel per mode, anything at another priority is left over from an earlier,
    // larger set.
    if (channelsInUse_ == 1) retireOtherChannels(P, kModeClear);
    if (secureChannelsInUse_ == 1) retireOtherChannels(P, kModeSecure);
    KELDA_LOG(logger_, LogLevel::info, "[%1%] entering CONNECTED", identity_);
    state_ = CONNECTED;
    cancelIncompleteSetTimer();
    {
      // Taken inside the Peer's mutex. waitConnected() takes it alone, so the two cannot block
      // each other.
      kelda::MutexLock connected(connectedMutex_);
      connectedEvent_ = true;
      connectedChanged_.notifyAll();
    }
    enableScheduling();
    if (settings::kPeerMsgSingleSocketTimeoutEnable.get()) {
      const int retries = settings::kPeerChannelRetries.get();
      // At least two rounds. A negative setting becomes a huge unsigned number and ends in the
      // clamp below.
      const std::uint64_t r = std::max<std::uint64_t>(static_cast<std::uint32_t>(retries), 2);
      // In 64 bits, clamped: a large retry setting must not wrap to a short
      // time-out.
      const std::uint64_t perChannels = std::min<std::uint64_t>(
          static_cast<std::uint64_t>(channelsInUse_ + secureChannelsInUse_) *
              static_cast<std::uint64_t>(toMs(maxPingInterval_)) * r,
          std::numeric_limits<std::uint32_t>::max());
      // Pings go to the channels in turn, so one channel waits a whole round for its next ping.
      // With 3 clear and 3 secure channels, a longest interval of 30 s and 2 retries this gives 6
      // * 30000 * 2 = 360000 ms, unless the Peer's time-out is longer.
      channelTimeoutMs_ =
          static_cast<std::uint32_t>(std::max<std::uint64_t>(peerTimeoutMs_, perChannels));
      KELDA_LOG(logger_, LogLevel::info, "[%1%] Peer Channel Timeout %2% ms", identity_,
                channelTimeoutMs_);
    }
  }
  if (isMasterLocked()) {
    // A negotiation may still be running when this channel came by another way; its result is no
    // longer wanted. The call does nothing if there is none.
    if (negotiatorTable_) negotiatorTable_->abortAndRemove(negotiator_);
    negotiator_.reset();
    onPreferredPath_ = isPreferredPath(result);
    ch->setPreferredStatus(onPreferredPath_ ? 2 : 1);
    bool nonPreferred = false;
    ChannelFeeder* feeder = feeder_.get();
    // One usable channel off the preferred path is enough to schedule another search, so the visit
    // stops at the first.
    feeder_->visitChannels([&](const Channel& channel) {
      if (feeder->isChannelUsable(channel.priority(), channel.mode()) &&
          channel.preferredStatus() != 2) {
        nonPreferred = true;
        return false;
      }
      return true;
    });
    if (nonPreferred) {
      KELDA_LOG(logger_, LogLevel::info,
                "[%1%] Starting reevaluation timer due to nonPreferred address", identity_);
      startReevaluationTimer(reevaluationDelay_);
    }
  }
  // A missing FastPath channel counts as clear work, so it is negotiated after the clear channels
  // and before the secure ones.
  const bool moreClear =
      channelsInUse_ < negotiatedSockets_ ||
      (fastPathSupported_ && !feeder_->isChannelUsable(kPriorityFastPath, kModeClear));
  if (moreClear || secureChannelsInUse_ < secureChannelsWanted_) {
    // The accepting side can only wait for the rest, within a limit. The timer runs from the first
    // channel and later ones do not extend it.
    if (firstChannel && result.accepted) startIncompleteSetTimer();
    state_ = MULTISOCKET_NEGOTIATING;
    if (moreClear) {
      KELDA_LOG(logger_, LogLevel::debug, "[%1%] entering MULTISOCKET_NEGOTIATING", identity_);
    } else {
      KELDA_LOG(logger_, LogLevel::debug, "[%1%] entering secure MULTISOCKET_NEGOTIATING",
                identity_);
    }
    if (!result.accepted) {
      // The next channel goes to the same remote endpoint from the same local address. With 2
      // sockets, FastPath and secure mode, the order after clear 1 is clear 2, FastPath, secure 1,
      // secure 2, one negotiation at a time.
      const ChannelPriority q = moreClear ? (channelsInUse_ < negotiatedSockets_
                                                 ? static_cast<ChannelPriority>(channelsInUse_ + 1)
                                                 : kPriorityFastPath)
                                          : static_cast<ChannelPriority>(secureChannelsInUse_ + 1);
      const ChannelMode mode = moreClear ? kModeClear : kModeSecure;
      if (startNego(result.remoteEndpoint, addressOf(result.localEndpoint), q, mode)) {
        if (moreClear) {
          KELDA_LOG(logger_, LogLevel::debug,
                    "[%1%] Negotiating new clear mode channel, priority=[%2%]", identity_,
                    static_cast<int>(q));
        } else {
          KELDA_LOG(logger_, LogLevel::debug,
                    "[%1%] Negotiating new secure channel, priority=[%2%]", identity_,
                    static_cast<int>(q));
        }
        return;
      }
      // Without a negotiation under way nothing would ever complete the set
      // (and sending stays disabled): try again later as after a failure.
      KELDA_LOG(logger_, LogLevel::info, "[%1%] Retry negotiation later", identity_);
      enterRetryWaiting();
      return;
    }
  }
  if (state_ == CONNECTED) {
    // The clocks start now; the times of an earlier connection, or the zeros of a new Peer, would
    // otherwise look like a long silence.
    refreshLiveness(nowMs());
    startPingTimer();
  }
}

// ---------------------------------------------------------------------------
// Liveness

void Peer::refreshLiveness(std::int64_t now) {
  lastResponseMs_.store(now);
  for (int mode = 0; mode <= 1; ++mode) {
    for (int priority = 1; priority <= 3; ++priority) {
      channelLastResponseMs_[mode][priority].store(now);
    }
  }
}

// Pings begin half a second apart on each new connection and slow down from there.
void Peer::startPingTimer() {
  pingInterval_ = microseconds(500000);
  armPingTimer();
}

bool Peer::armPingTimer() {
  boost::shared_ptr<Peer> self = shared_from_this();
  const boost::system::error_code error = pingTimer_->arm(
      pingInterval_,
      [self](const boost::system::error_code& expiry) { self->onPingTimer(expiry); });
  if (error) {
    KELDA_LOG(logger_, LogLevel::error, "[%1%] Unable to arm the ping timer: %2%", identity_,
              error.message());
    return false;
  }
  return true;
}

void Peer::onPingTimer(const boost::system::error_code& error) {
  if (error) return;
  PeerLock lock(*this);
  // When sendPing() returns false it has given up the connection, and the next connection starts
  // its own timer.
  if (state_ != CONNECTED || !sendPing()) return;
  // Grows by a tenth per tick, 500, 550, 605 ms and so on, and stops at the first value that
  // reaches the maximum, which it can slightly exceed.
  if (pingInterval_ < maxPingInterval_) pingInterval_ += pingInterval_ / 10;
  armPingTimer();
}

// Sends one ping, to the channels in turn, and checks the time-outs first. False means that the
// connection was given up; a ping that could not be sent still returns true, as only silence from
// the other side ends a connection.
bool Peer::sendPing() {
  ++pingSequence_;
  const std::uint32_t total = channelsInUse_ + secureChannelsInUse_;
  // A tick with no channel in use has nothing to ping.
  if (total == 0) return true;
  // Slots count the clear channels first, then the secure ones. With 2 of each, sequence 5 gives 5
  // % 4 + 1 = 2, clear priority 2, and sequence 6 gives 3, which is secure priority 1.
  const std::uint32_t slot = pingSequence_ % total + 1;
  int priority = static_cast<int>(slot);
  int mode = kModeClear;
  if (slot > channelsInUse_) {
    priority = static_cast<int>(slot - channelsInUse_);
    mode = kModeSecure;
  }
  const boost::shared_ptr<Channel> channel = feeder_->getChannel(priority, mode);
  const std::int64_t now = nowMs();
  // Silence is judged only once the pings have slowed to their longest interval, so a new
  // connection has its warm-up time first. The sums are in 64 bits and cannot wrap with a large
  // time-out.
  if (pingInterval_ >= maxPingInterval_) {
    const std::uint64_t last = static_cast<std::uint64_t>(lastResponseMs_.load());
    if (last + peerTimeoutMs_ < static_cast<std::uint64_t>(now)) {
      KELDA_LOG(logger_, LogLevel::warn,
                "[%1%] Peer timeout, response > %2%ms, dropping connection.", identity_,
                static_cast<std::uint64_t>(now) - last);
      restartConnection();
      return false;
    }
    // Finds a single dead channel while replies over the others keep the Peer's own time fresh. A
    // time-out of 0 means that this check was never set up.
    const std::uint64_t channelLast =
        static_cast<std::uint64_t>(channelLastResponseMs_[mode][priority].load());
    if (channelTimeoutMs_ != 0 &&
        channelLast + channelTimeoutMs_ < static_cast<std::uint64_t>(now)) {
      KELDA_LOG(logger_, LogLevel::warn,
                "[%1%][Prio %2%][Mode %3%] Peer channel timeout - response > %4%ms, dropping "
                "connection.",
                identity_, priority, mode, static_cast<std::uint64_t>(now) - channelLast);
      restartConnection();
      return false;
    }
  }
  KELDA_LOG(logger_, LogLevel::trace, "[%1%][Prio %2%][Mode %3%] Peer sending ping", identity_,
            priority, mode);
  if (!channel) return true;
  // The limiter is asked only after a failure, so successful pings do not use up its allowance.
  if (!sendControl(priority, mode, 0, kPingFlags,
                   PingMessage{static_cast<std::uint64_t>(now), pingSequence_}) &&
      mayLogControlFailure()) {
    KELDA_LOG(logger_, LogLevel::warn,
              "[%1%][Prio %2%][Mode %3%] Failed to send Ping control message", identity_, priority,
              mode);
  }
  return true;
}

// Prefers the given slot and otherwise takes the first usable channel of the same mode. It never
// changes the mode, so a secure session's control message does not go out in clear.
boost::shared_ptr<Channel> Peer::usableChannelFor(int priority, int mode) {
  boost::shared_ptr<Channel> channel = feeder_->getChannel(priority, mode);
  if (channel && channel->isUsable()) return channel;
  for (int other = 1; other <= 3; ++other) {
    if (other == priority) continue;
    channel = feeder_->getChannel(other, mode);
    if (channel && channel->isUsable()) return channel;
  }
  return nullptr;
}

bool Peer::sendControl(int priority, int mode, int sessionId, std::uint32_t flags,
                       const PingMessage& body) {
  // A channel that cannot send (the other side poisoned it, or it has ended
  // and waits for its clean-up) would refuse the frame; another channel of
  // the mode carries it as well.
  const boost::shared_ptr<Channel> channel = usableChannelFor(priority, mode);
  if (channel) {
    boost::intrusive_ptr<BufferVector> message(new BufferVector);
    message->append(makePingBody(body));
    if (channel->sendControlMessage(sessionId, static_cast<int>(flags), message)) return true;
  }
  // Reached both when no channel is usable and when the chosen one refuses the message.
  controlDropped_->increment();
  return false;
}

bool Peer::mayLogControlFailure() const {
  return controlFailureLimiter().allowLine(logger_, LogLevel::warn, runtime_->clock().nowMicros(),
                                           "control messages that could not be sent");
}

void Peer::resetLogLimitsForTesting() {
  controlFailureLimiter().reset();
  poisonedChannelLimiter().reset();
}

// Drops the set without a poison exchange and starts over, for a connection that timed out or a
// set that was never completed. A running negotiation is aborted, since its channel would belong
// to the old set. The mutex must be held.
void Peer::restartConnection() {
  dropAllChannels();
  cancelReevaluationTimer();
  cancelIncompleteSetTimer();
  if (negotiator_) {
    if (negotiatorTable_) negotiatorTable_->abortAndRemove(negotiator_);
    negotiator_.reset();
  }
  resetChannels();
  // The initiator waits before it tries again; for the other side connect() only enters
  // WAITING_FOR_NEGOTIATION.
  if (isMasterLocked()) {
    enterRetryWaiting();
  } else {
    connect();
  }
}

// Answers pings and evaluates pongs; other kinds are ignored. A body shorter than a ping is
// dropped before it is read, and the mode is checked because it serves as an array index below.
void Peer::onControlMessage(std::uint16_t sessionId, std::uint32_t mflags,
                            boost::intrusive_ptr<Buffer> body, ChannelPriority priority,
                            ChannelMode mode) {
  PeerLock lock(*this);
  KELDA_LOG(logger_, LogLevel::trace, "[%1%][Prio %2%][Mode %3%] Received a control message",
            identity_, static_cast<int>(priority), static_cast<int>(mode));
  if (state_ == SHUTDOWN) return;
  if (!body || body->size() < PingMessage::kWireSize) return;
  if (mode != kModeClear && mode != kModeSecure) return;
  const std::uint32_t kind = mflags & kControlTypeMask;
  const PingMessage ping = PingMessage::readFrom(body->data());
  if (kind == kPingFlags) {
    if (channelsInUse_ == 0) return;
    // The sequence number spreads the replies over the channels: with 3 in use, sequence 7 is
    // answered at priority 7 % 3 + 1 = 2. The check above keeps the divisor from being 0. The
    // reply returns the body unchanged, so the sender gets its own send time back.
    const int replyPriority = static_cast<int>(ping.sequence % channelsInUse_ + 1);
    if (!feeder_->getChannel(replyPriority, mode)) return;
    if (!sendControl(replyPriority, mode, sessionId, kPongFlags, ping) && mayLogControlFailure()) {
      KELDA_LOG(logger_, LogLevel::warn,
                "[%1%][Prio %2%][Mode %3%] Failed to send Pong control message.", identity_,
                static_cast<int>(priority), static_cast<int>(mode));
    }
  } else if (kind == kPongFlags) {
    const std::uint32_t seq = ping.sequence;
    // Accepts the last 20 pings only: at sequence 50 these are 31 to 50. Older replies and numbers
    // never sent count neither as a sign of life nor as a sample.
    if (seq > pingSequence_ || pingSequence_ - seq >= 20) return;
    const std::int64_t now = nowMs();
    // The difference of the low 32 bits stays right when they wrap: now 5 and sent at 4294967290
    // give 11 ms. Both times come from this node's clock.
    const std::int32_t rtt = static_cast<std::int32_t>(static_cast<std::uint32_t>(now) -
                                                       static_cast<std::uint32_t>(ping.sendTime));
    KELDA_LOG(logger_, LogLevel::trace, "[%1%] Ping RTT=%2%ms", identity_, rtt);
    statistics_->addRttSample(rtt);
    lastResponseMs_.store(now);
    // Only priorities 1 to 3 have a time of their own. A pong over another channel refreshes just
    // the Peer's.
    if (priority >= kPriorityLow && priority <= kPriorityHigh) {
      channelLastResponseMs_[mode][priority].store(now);
    }
  }
}

// ---------------------------------------------------------------------------
// Breakage, clean-up, drop

void Peer::onChannelBrokenAsync(const boost::shared_ptr<Channel>& channel) {
  reportChannel(channel, false);
}

void Peer::onChannelPoisonedAsync(const boost::shared_ptr<Channel>& channel) {
  reportChannel(channel, true);
}

void Peer::reportChannel(const boost::shared_ptr<Channel>& channel, bool poisonedByPeer) {
  std::thread previous;
  stageCleanup(channel, poisonedByPeer, previous);
  // A clean-up can be staged again only after the previous one has done its
  // work, so this join waits at most for that thread's way out; it is done
  // outside the mutex, which that way out still takes.
  if (previous.joinable()) {
    // A clean-up thread can itself report a channel, and a thread cannot join itself.
    if (previous.get_id() == std::this_thread::get_id()) {
      previous.detach();
    } else {
      previous.join();
    }
  }
}

// Decides whether a channel's end calls for a clean-up and, if so, starts the thread for it.
// Channels the Peer has already given up are ignored, and while one clean-up is staged no second
// one is started. The handle of the last thread goes out through `previous` for the caller to join
// without the mutex.
void Peer::stageCleanup(const boost::shared_ptr<Channel>& channel, bool poisonedByPeer,
                        std::thread& previous) {
  PeerLock lock(*this);
  if (state_ == SHUTDOWN) {
    KELDA_LOG(logger_, LogLevel::trace,
              "[%1%] Returning from onChannelBrokenAsync due to SHUTDOWN state", identity_);
    return;
  }
  const int priority = channel->priority();
  const int mode = channel->mode();
  if (poisonedByPeer) {
    // Only a channel in use is news: one the Peer retired, replaced or
    // refused ends as it would, and the retirement time-out closes it.
    if (priority == kPriorityFastPath || isRetired(channel) ||
        feeder_->getChannel(priority, mode) != channel) {
      return;
    }
  } else {
    KELDA_LOG(logger_, LogLevel::debug, "[%1%][Prio %2%][Mode %3%] onChannelBrokenAsync called",
              identity_, priority, mode);
  }
  // There is no set to give up, and the timer will connect again anyway.
  if (state_ == RETRY_WAITING) {
    KELDA_LOG(logger_, LogLevel::trace,
              "[%1%] Returning from onChannelBrokenAsync due to RETRY_WAITING state", identity_);
    return;
  }
  // A channel the other side poisoned is in use, as checked above.
  bool dealtWith = false;
  if (!poisonedByPeer) {
    if (forgetRetired(channel)) {
      dealtWith = true;
    } else if (priority == kPriorityFastPath) {
      // An unchanged status means that the report belongs to the FastPath channel noted when it
      // was given up.
      dealtWith = feeder_->getFastPathChannelStatus() == retiredFastPathStatus_;
    } else {
      dealtWith = feeder_->getChannel(priority, mode) != channel;
    }
  }
  if (dealtWith) {
    KELDA_LOG(logger_, LogLevel::info,
              "[%1%][Prio %2%][Mode %3%] A channel died that was already marked for cleanup",
              identity_, priority, mode);
    return;
  }
  // Remembered before the check for a staged clean-up, so that a time-out on a second channel also
  // makes the clean-up drop the set instead of poisoning it.
  if (channel->lastError() == static_cast<std::uint32_t>(ETIMEDOUT)) timedOutChannelSeen_ = true;
  if (cleanupStaged_) {
    KELDA_LOG(logger_, LogLevel::trace,
              "[%1%] Channel cleanup already staged, returning from onChannelBrokenAsync.",
              identity_);
    if (poisonedByPeer) poisonedWhileStaged_ = channel;
    return;
  }
  if (poisonedByPeer &&
      poisonedChannelLimiter().allowLine(logger_, LogLevel::warn, runtime_->clock().nowMicros(),
                                         "channels poisoned by peers")) {
    KELDA_LOG(logger_, LogLevel::warn,
              "[%1%][Prio %2%][Mode %3%] The peer poisoned a channel in use, cleaning up "
              "remaining channels",
              identity_, priority, mode);
  }
  // Nothing may start or judge a connection while the clean-up is pending. cleanUp() restarts the
  // pings if the set turns out to be intact.
  cancelReevaluationTimer();
  pingTimer_->cancel();
  cancelIncompleteSetTimer();
  if (negotiator_) {
    KELDA_LOG(logger_, LogLevel::info, "[%1%] Stopping the negotiator due to channel exit",
              identity_);
    if (negotiatorTable_) negotiatorTable_->abortAndRemove(negotiator_);
    negotiator_.reset();
  }
  // Stands for the thread until it runs. The flag lets either cleanUp() or drop(), whichever comes
  // first, take it back once.
  waiters_.fetch_add(1);
  cleanupWaiterCounted_ = true;
  cleanupStaged_ = true;
  const std::uint32_t previousRetired = retiredFastPathStatus_;
  // The FastPath channel goes down with the set, so its own report, which may come before the
  // thread has run, is marked as dealt with now.
  if (priority != kPriorityFastPath) retiredFastPathStatus_ = feeder_->getFastPathChannelStatus();
  try {
    boost::shared_ptr<Peer> self = shared_from_this();
    std::thread thread = runtime_->startThread(
        [self, channel, poisonedByPeer] { self->runCleanup(channel, poisonedByPeer); });
    // The new thread exists before the old handle is moved, so a failed start leaves
    // cleanupThread_ as it was. Moving the old one out first is required, because assigning to a
    // joinable std::thread terminates the program.
    previous = std::move(cleanupThread_);
    cleanupThread_ = std::move(thread);
  } catch (const std::exception& e) {
    // Undo the staging, so that the next report is handled; the liveness
    // checks go on, so a dead connection still ends in a time-out.
    waiters_.fetch_sub(1);
    cleanupWaiterCounted_ = false;
    cleanupStaged_ = false;
    retiredFastPathStatus_ = previousRetired;
    KELDA_LOG(logger_, LogLevel::error, "[%1%] Unable to start the channel cleanup thread: %2%",
              identity_, e.what());
    if (state_ == CONNECTED) startPingTimer();
  }
}

void Peer::runCleanup(const boost::shared_ptr<Channel>& channel, bool poisonedByPeer) {
  cleanUp(channel, true, poisonedByPeer);
}

void Peer::onChannelBroken(const boost::shared_ptr<Channel>& channel, bool fromCleanupThread) {
  cleanUp(channel, fromCleanupThread, false);
}

// The body of the clean-up thread, also reached directly through onChannelBroken(). The situation
// may have changed since the staging, so the state and the channel's slot are checked again under
// the mutex.
void Peer::cleanUp(const boost::shared_ptr<Channel>& channel, bool fromCleanupThread,
                   bool poisonedByPeer) {
  {
    PeerLock lock(*this);
    KELDA_LOG(logger_, LogLevel::info, "[%1%] Channel cleanup thread started.", identity_);
    if (fromCleanupThread && cleanupWaiterCounted_) {
      waiters_.fetch_sub(1);
      cleanupWaiterCounted_ = false;
    }
    // The thread's own handle stays in cleanupThread_: a thread that detached
    // itself could still hold the Peer, and with it the service's objects,
    // after drop() and the service's stop had returned. The next staging,
    // awaitCleanup() or the destructor joins it.
    if (state_ == SHUTDOWN) {
      KELDA_LOG(logger_, LogLevel::trace,
                "[%1%] Returning from onChannelBroken due to SHUTDOWN state", identity_);
    } else {
      bool gaveUp = giveUpSet(channel, poisonedByPeer);
      // A channel in use that the other side poisoned while this clean-up was
      // staged: the clean-up gives the set up for it, unless it did so for
      // the broken channel already.
      const boost::shared_ptr<Channel> poisoned = std::move(poisonedWhileStaged_);
      poisonedWhileStaged_.reset();
      if (!gaveUp && poisoned && !isRetired(poisoned) &&
          feeder_->getChannel(poisoned->priority(), poisoned->mode()) == poisoned) {
        gaveUp = giveUpSet(poisoned, true);
      }
      if (!gaveUp && state_ == CONNECTED) {
        // The broken channel had been replaced meanwhile: nothing to clean up,
        // but the staging stopped the pings, which must go on.
        startPingTimer();
      }
      // Cleared under the same lock in which giveUpSet() may have started a negotiation. If it
      // were still set when that result arrived, onNegotiatorDone() would throw the new channel
      // away.
      cleanupStaged_ = false;
      timedOutChannelSeen_ = false;
    }
  }
}

// Takes down the whole set because of one channel and connects again. False means that the channel
// was no longer in its slot, so the present set is not concerned and nothing was changed. The
// mutex must be held.
bool Peer::giveUpSet(const boost::shared_ptr<Channel>& channel, bool poisonedByPeer) {
  const int priority = channel->priority();
  const int mode = channel->mode();
  KELDA_LOG(logger_, LogLevel::debug, "[%1%][Prio %2%][Mode %3%] A channel died", identity_,
            priority, mode);
  if (priority != kPriorityFastPath && !feeder_->removeChannel(channel)) return false;
  if (!poisonedByPeer) {
    KELDA_LOG(logger_, LogLevel::warn,
              "[%1%][Prio %2%][Mode %3%] Channel broke, reason [%4%], cleaning up remaining "
              "channels",
              identity_, priority, mode, channel->lastError());
  }
  // After a time-out the other side would hardly answer a poison, so everything is closed at once.
  // Otherwise the remaining channels are retired, which gives both sides the chance to end them in
  // order.
  if (timedOutChannelSeen_ || channel->lastError() == static_cast<std::uint32_t>(ETIMEDOUT)) {
    dropAllChannels();
    // Out of the feeder already: dropped here with the others.
    if (poisonedByPeer) shutdownLater(channel);
  } else {
    // Still open: this side's poison ends its exchange (the other side's
    // came already), and the retirement time-out closes it at the latest.
    if (poisonedByPeer) retireChannel(channel);
    for (int p = 1; p <= 3; ++p) {
      for (int m = 0; m <= 1; ++m) {
        // This slot was emptied by removeChannel() above. Other slots may be empty or hold
        // placeholders, both of which retireChannel() passes over.
        if (p == priority && m == mode) continue;
        retireChannel(feeder_->getChannel(p, m));
      }
    }
    if (priority != kPriorityFastPath && !feeder_->poisonFastPathChannel()) {
      retiredFastPathStatus_ = feeder_->getFastPathChannelStatus();
    }
  }
  // Zero makes the next result the first of a new set, with terms of its own.
  channelsInUse_ = 0;
  secureChannelsInUse_ = 0;
  feeder_->setMultiSocket(false);
  // The feeder stays in secure mode (see the constructor).
  KELDA_LOG(logger_, LogLevel::info,
            "[%1%] Channel cleanup complete, establish a new set of channels", identity_);
  connect();
  return true;
}

// Waits for the clean-up thread, if there is one. Called on that thread it returns and leaves the
// handle for a later join. The handle is taken out under the mutex but joined without it, because
// the thread needs the mutex to finish.
void Peer::awaitCleanup() {
  std::thread cleanup;
  {
    kelda::MutexLock lock(mutex_);
    if (cleanupThread_.joinable() && cleanupThread_.get_id() == std::this_thread::get_id()) {
      return;
    }
    cleanup.swap(cleanupThread_);
  }
  if (cleanup.joinable()) cleanup.join();
}

// Ends the Peer for good; a second call does nothing. Timers and a running negotiation are
// stopped, all channels are shut down and the references to the service's shared objects are
// released. It does not join the clean-up thread, which is what awaitCleanup() is for.
void Peer::drop() {
  {
    PeerLock lock(*this);
    KELDA_LOG(logger_, LogLevel::info, "[%1%] Dropping this Peer", identity_);
    if (state_ == SHUTDOWN) return;
    // Set first: results, reports and timer expiries that were waiting for the mutex see it and
    // leave. It also ends the idleness, so the idle timer is cancelled as the lock is released.
    state_ = SHUTDOWN;
    cancelReevaluationTimer();
    pingTimer_->cancel();
    cancelIncompleteSetTimer();
    idleHandler_ = nullptr;
    if (negotiatorTable_) negotiatorTable_->abortAndRemove(negotiator_);
    negotiator_.reset();
    feeder_->setEnabled(false);
    // Every channel, whatever the set announced: one left open would keep
    // the I/O thread, and so the message service's stop, waiting for the
    // other side to close it.
    for (int priority = 1; priority <= 3; ++priority) {
      shutdownLater(feeder_->takeChannel(priority, kModeClear));
      shutdownLater(feeder_->takeChannel(priority, kModeSecure));
    }
    channelsInUse_ = 0;
    secureChannelsInUse_ = 0;
    retiredTimer_->cancel();
    for (const RetiredChannel& retired : cleanupChannels_) shutdownLater(retired.channel);
    if (cleanupStaged_) {
      KELDA_LOG(logger_, LogLevel::trace,
                "[%1%] Decrementing waiters due to unexecuted cleanup thread", identity_);
      // Counted once: the thread, running later, finds it done.
      if (cleanupWaiterCounted_) waiters_.fetch_sub(1);
      cleanupWaiterCounted_ = false;
      cleanupStaged_ = false;
    }
    // Only logged; nothing here blocks until the count reaches 0.
    if (waiters_.load() > 0) {
      KELDA_LOG(logger_, LogLevel::info,
                "[%1%] Waiting for Peer activities and callbacks to quiesce before drop, "
                "numWaiters=%2%.",
                identity_, waiters_.load());
    }
    cleanupChannels_.clear();
    poisonedWhileStaged_.reset();
    // Callbacks still on their way may hold the Peer for a while, and it must not keep these
    // objects alive with it. This is why other methods test negotiatorTable_ before they use it.
    sessionTable_.reset();
    channelFactory_.reset();
    negotiatorTable_.reset();
  }
  // Outside the mutex (the channels above were shut down on the way out):
  // shutting the FastPath channel down reports back into the Peer.
  feeder_->shutdownFastPathChannel();
  feeder_->clearFastPathChannel();
  feeder_->cleanupObsoleteFastPathChannel();
}

// Aborts the process if the state contradicts itself. What PeerLock establishes on release, such
// as the idle time and the socket bound, holds here because the previous holder has released it.
void Peer::checkInvariants() {
  PeerLock lock(*this);
  if (state_ < WAITING_FOR_NEGOTIATION || state_ > SHUTDOWN) KELDA_ABORT("Peer state out of range");
  if (state_ == CONNECTED &&
      (channelsInUse_ != negotiatedSockets_ || secureChannelsInUse_ != secureChannelsWanted_)) {
    KELDA_ABORT("CONNECTED with an incomplete channel set");
  }
  if (state_ == CONNECTED && !feeder_->isEnabled()) KELDA_ABORT("CONNECTED with sending disabled");
  if ((state_ == WAITING_FOR_NEGOTIATION || state_ == RETRY_WAITING) && feeder_->isEnabled()) {
    KELDA_ABORT("sending enabled without a connection");
  }
  if (channelsInUse_ > 3 || secureChannelsInUse_ > 3) KELDA_ABORT("channel count out of range");
  if (state_ == SHUTDOWN && (channelsInUse_ != 0 || secureChannelsInUse_ != 0 || negotiator_)) {
    KELDA_ABORT("SHUTDOWN still holds channels or a negotiator");
  }
  // connect() and handleNegotiationResult() see to it that this slot is filled, by a placeholder
  // if need be.
  if (state_ != SHUTDOWN && state_ != WAITING_FOR_NEGOTIATION && state_ != RETRY_WAITING &&
      !feeder_->getChannel(kPriorityLow, kModeClear)) {
    KELDA_ABORT("a connection without a priority-1 channel slot");
  }
  if (retryDelay_ < initialRetryDelay_ || retryDelay_ > maxRetryDelay_) {
    KELDA_ABORT("retry delay out of range");
  }
  if (waiters_.load() < 0) KELDA_ABORT("negative waiter count");
  if (idleSinceMicros_.has_value() != isIdleLocked()) {
    KELDA_ABORT("the time idle since disagrees with the idleness");
  }
  if (state_ == SHUTDOWN && !cleanupChannels_.empty()) {
    KELDA_ABORT("SHUTDOWN keeps retired channels");
  }
  // Compares each entry with those behind it. One entry per priority and mode keeps the list
  // short, and the order is what lets the timer look at the front alone.
  for (std::size_t i = 0; i < cleanupChannels_.size(); ++i) {
    const RetiredChannel& retired = cleanupChannels_[i];
    for (std::size_t j = i + 1; j < cleanupChannels_.size(); ++j) {
      const RetiredChannel& later = cleanupChannels_[j];
      if (later.channel->priority() == retired.channel->priority() &&
          later.channel->mode() == retired.channel->mode()) {
        KELDA_ABORT("two retired channels of one priority and mode");
      }
      if (later.closeAtMicros < retired.closeAtMicros) KELDA_ABORT("retired channels out of order");
    }
  }
  // Checked only while something is retired, since channels in use are never closed for the bound
  // and may exceed it by themselves.
  if (socketBound_ && !cleanupChannels_.empty() &&
      socketsInUse() + cleanupChannels_.size() > *socketBound_) {
    KELDA_ABORT("retired channels beyond the socket bound");
  }
}

}  // namespace net::messaging
