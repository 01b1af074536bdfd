#include "net/messaging/keldapv0channel.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <new>
#include <string>

#include <boost/asio/post.hpp>

#include "common/classlib/logratelimiter.h"
#include "common/classlib/perfstats.h"
#include "common/classlib/settings.h"
#include "net/messaging/channelfeeder.h"
#include "net/messaging/channellistener.h"
#include "net/messaging/invariants.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/peerstatistics.h"
#include "net/messaging/sessiontable.h"

// Every per-channel line starts with the peer, the priority and the mode.
#define CHANNEL_LOG(level, format, ...)                                 \
  KELDA_LOG(logger_, level, "[%1%][Prio %2%][Mode %3%] " format, peer_, \
            static_cast<int>(priority_), static_cast<int>(mode_), __VA_ARGS__)
#define CHANNEL_LOG0(level, format)                                     \
  KELDA_LOG(logger_, level, "[%1%][Prio %2%][Mode %3%] " format, peer_, \
            static_cast<int>(priority_), static_cast<int>(mode_))

namespace net {
namespace messaging {

namespace {

// Indexes of PeerStatistics::counter().
enum CounterIndex : unsigned {
  kMsgsSent = 0,
  kBytesSent = 1,
  kMsgsRcvd = 2,
  kBytesRcvd = 3,
  kAllocateFalse = 4,
  kBadAlloc = 5,
  kCtrlMsgsSent = 6,
  kCtrlBytesSent = 7,
  kCtrlMsgsRcvd = 8,
  kCtrlBytesRcvd = 9,
};

// Session flag: the session takes messages from peers not yet verified.
constexpr std::uint32_t kSessionAcceptsUnverified = 0x01;

constexpr std::uint32_t kMaxFrameBody = std::numeric_limits<std::uint32_t>::max() -
                                        static_cast<std::uint32_t>(TransportHeader::kWireSize);

kelda::PerfStats::CollectionPoint* makePoint(const char* label, int mode) {
  return kelda::PerfStats::instance().create(label, mode);
}

// Lines about bad input from peers, shared by all channels: a node that
// reconnects and misbehaves again and again must not flood the log.
LogRateLimiter& peerFaultLimiter() {
  static LogRateLimiter limiter(20, 60ull * 1000 * 1000);
  return limiter;
}

std::uint32_t readMaxReceiveMessageSize(const boost::shared_ptr<KeldaLogger>& logger) {
  const std::int64_t value = settings::kMaxReceiveMessageSize.get();
  if (value < 0 || value > static_cast<std::int64_t>(kMaxFrameBody)) {
    KELDA_LOG(logger, LogLevel::warn,
              "/Net/Messaging/MaxReceiveMessageSize %1% is out of range, using %2%", value,
              KeldapV0Channel::kDefaultMaxReceiveMessageSize);
    return KeldapV0Channel::kDefaultMaxReceiveMessageSize;
  }
  return static_cast<std::uint32_t>(value);
}

// A time budget read once per process. A value that is not a number would
// otherwise throw out of a receive step and take the I/O thread down.
std::int32_t readTimeBudget(const settings::Setting<std::int32_t>& setting,
                            const boost::shared_ptr<KeldaLogger>& logger) {
  try {
    return setting.getStrict();
  } catch (const std::exception& e) {
    KELDA_LOG(logger, LogLevel::error, "%1% is not a number of microseconds (%2%), using %3%",
              setting.key, e.what(), setting.defaultValue);
    return setting.defaultValue;
  }
}

std::int32_t allocateBudget(const boost::shared_ptr<KeldaLogger>& logger) {
  static const std::int32_t budget = readTimeBudget(settings::kAllocateTimeBudgetUs, logger);
  return budget;
}

std::int32_t handleBudget(const boost::shared_ptr<KeldaLogger>& logger) {
  static const std::int32_t budget = readTimeBudget(settings::kHandleTimeBudgetUs, logger);
  return budget;
}

// Times one call of a session callback against its budget; a session that
// takes too long stalls its channel, so the slow call is reported.
class BudgetTimer {
 public:
  BudgetTimer(const kelda::Clock& clock, std::int32_t budgetMicros)
      : clock_(clock), budgetMicros_(budgetMicros), startMicros_(clock.nowMicros()) {}

  void check(const boost::shared_ptr<KeldaLogger>& logger, const SessionCallback& callback,
             const char* label) const {
    const std::uint64_t elapsedMicros = clock_.nowMicros() - startMicros_;
    if (elapsedMicros > static_cast<std::uint64_t>(budgetMicros_)) {
      KELDA_LOG(logger, LogLevel::warn, "%1%::%2% took %3% microseconds", callback.name(), label,
                elapsedMicros);
    }
  }

 private:
  const kelda::Clock& clock_;
  const std::int32_t budgetMicros_;
  const std::uint64_t startMicros_;
};

void emptyList(BufferVector& list) {
  while (!list.empty()) list.popBack();
}

}  // namespace

// Closes the stream and tells the owner that the channel has ended, once the
// caller's locks are gone: declared before the locks in every function that
// may end the channel, it is destroyed after them.
class KeldapV0Channel::OwnerNotice {
 public:
  explicit OwnerNotice(KeldapV0Channel& channel) : channel_(channel) {}
  OwnerNotice(const OwnerNotice&) = delete;
  OwnerNotice& operator=(const OwnerNotice&) = delete;
  // What the owner does when told may throw; it reaches the handler that
  // ended the channel, as before.
  ~OwnerNotice() noexcept(false) {
    if (!ended_) return;
    channel_.stream_->shutdown();
    if (!notify_) return;
    if (boost::shared_ptr<IChannelListener> owner = listener_.lock()) {
      owner->onChannelBrokenAsync(channel_.shared_from_this());
    }
  }

  // The channel has ended: close the stream; with `notify`, tell `listener`.
  void ended(bool notify, const boost::weak_ptr<IChannelListener>& listener) {
    ended_ = true;
    notify_ = notify;
    listener_ = listener;
  }

 private:
  KeldapV0Channel& channel_;
  bool ended_ = false;
  bool notify_ = false;
  boost::weak_ptr<IChannelListener> listener_;
};

void KeldapV0Channel::resetPeerFaultLogLimitForTesting() {
  peerFaultLimiter().reset();
}

void KeldapV0Channel::SendCompletionHandler::operator()(const boost::system::error_code& ec,
                                                        std::size_t /*bytesTransferred*/) const {
  channel_->handleSendComplete(ec);
}

KeldapV0Channel::KeldapV0Channel(boost::asio::io_context& io, QueueNodePool& pool, const Guid& peer,
                                 boost::shared_ptr<Stream> stream, ChannelPriority priority,
                                 ChannelMode mode, const kelda::Clock& clock)
    : logger_(getLogger(__FILE__)),
      io_(io),
      pool_(pool),
      stream_(std::move(stream)),
      priority_(priority),
      mode_(mode),
      maxReceiveMessageSize_(readMaxReceiveMessageSize(logger_)),
      clock_(clock),
      sendBuffers_(new BufferVector),
      peer_(peer) {}

KeldapV0Channel::~KeldapV0Channel() {
  // Nobody else holds a reference now; the lock only satisfies the analysis.
  kelda::MutexLock lock(channelLock_);
  // Started and never shut down: nothing can use the feeder any more.
  if (feeder_ != nullptr) feeder_->releaseChannelUse();
}

void KeldapV0Channel::postHandler(const Handler& handler) {
  stream_->asyncHandshake(handler);
}

void KeldapV0Channel::start(const boost::shared_ptr<PeerStatistics>& statistics,
                            const boost::shared_ptr<SessionTable>& sessions, ChannelFeeder* feeder,
                            const boost::weak_ptr<IChannelListener>& listener) {
  {
    kelda::MutexLock lock(channelLock_);
    if (state_.load() != kCreated) return;
    CHANNEL_LOG0(LogLevel::debug, "Channel starting");
    statistics_ = statistics;
    sessions_ = sessions;
    feeder_ = feeder;
    if (feeder_ != nullptr) feeder_->acquireChannelUse();
    listener_ = listener;
    state_.store(kRunning);
    readHeader();
  }
  // A wake-up that came before the start stood down without sending (the
  // channel was not running yet); whatever it was for goes out now.
  wakeSender();
}

void KeldapV0Channel::shutdown() {
  OwnerNotice notice(*this);
  kelda::MutexLock lock(channelLock_);
  shutdownWithReason(notice, "shutdown() invoked from outside", LogLevel::info, false);
}

bool KeldapV0Channel::isUsable() const {
  return poisonBits_.load() == 0 && state_.load() != kShutDown;
}

std::uint32_t KeldapV0Channel::preferredStatus() const {
  kelda::MutexLock lock(channelLock_);
  return preferredStatus_;
}

void KeldapV0Channel::setPreferredStatus(std::uint32_t status) {
  kelda::MutexLock lock(channelLock_);
  preferredStatus_ = status;
}

void KeldapV0Channel::count(unsigned index, std::uint64_t amount) {
  if (statistics_) statistics_->counter(index)->add(amount);
}

bool KeldapV0Channel::mayLogPeerFault() {
  // The lines it gates are errors; the count of left-out ones goes with them.
  return peerFaultLimiter().allowLine(logger_, LogLevel::error, clock_.nowMicros(),
                                      "bad input from peers");
}

void KeldapV0Channel::checkInvariants() const {
#if NET_CHECK_INVARIANTS_ENABLED
  kelda::MutexLock sendLock(sendLock_);
  kelda::MutexLock lock(channelLock_);
  const std::int32_t state = state_.load();
  const std::uint32_t bits = poisonBits_.load();
  const std::string context = "state " + std::to_string(state) + ", poison " +
                              std::to_string(bits) + ", send in progress " +
                              std::to_string(sendInProgress_) + ", feeder " +
                              (feeder_ != nullptr ? "held" : "none");
  NET_INVARIANT(state >= kCreated && state <= kShutDown, context);
  NET_INVARIANT((bits & ~kPoisonComplete) == 0, context);
  // Nothing poisons a channel that has not started: poison() ends it.
  NET_INVARIANT(state != kCreated || bits == 0, context);
  NET_INVARIANT(state != kCreated || feeder_ == nullptr, context);
  // Drained means a poison frame went out (ours or the answer to theirs).
  NET_INVARIANT((bits & kPoisonDrained) == 0 || (bits & (kPoisonSent | kPoisonReceived)) != 0,
                context);
  // A finished exchange ends the channel in the same step.
  NET_INVARIANT(bits != kPoisonComplete || state == kShutDown, context);
  // A channel that has ended never touches the feeder again.
  NET_INVARIANT(state != kShutDown || feeder_ == nullptr, context);
  // A poison frame waiting, or a poison not yet drained, has a send step
  // under way.
  if (state == kRunning) {
    NET_INVARIANT(poisonQueue_.empty() || sendInProgress_, context);
    NET_INVARIANT((bits & kPoisonSent) == 0 || (bits & kPoisonDrained) != 0 || sendInProgress_,
                  context);
  }
#endif
}

// ---------------------------------------------------------------------------
// Receive side

void KeldapV0Channel::readHeader() {
  static kelda::PerfStats::CollectionPoint* const point =
      makePoint("KeldapV0Channel:readHeader", 1);
  kelda::PerfStats::ScopedSample sample(point);
  boost::shared_ptr<KeldapV0Channel> self = shared_from_this();
  stream_->asyncReadBytes(receiveHeader_.bytes(), TransportHeader::kWireSize,
                          [self](const boost::system::error_code& ec, std::size_t bytesRead) {
                            self->readHeaderComplete(ec, bytesRead);
                          });
}

void KeldapV0Channel::readHeaderComplete(const boost::system::error_code& ec,
                                         std::size_t bytesRead) {
  static kelda::PerfStats::CollectionPoint* const point =
      makePoint("KeldapV0Channel::readHeaderComplete", 1);
  kelda::PerfStats::ScopedSample sample(point);
  OwnerNotice notice(*this);
  kelda::MutexLock lock(channelLock_);
  if (state_.load() != kRunning || ec) {
    lastError_.store(static_cast<std::uint32_t>(ec.value()));
    if (state_.load() == kRunning) {
      CHANNEL_LOG(LogLevel::error,
                  "Shutting down channel after reading header in session %4%, received error %5%.",
                  lastSentSessionId_, ec.value());
    } else {
      CHANNEL_LOG(LogLevel::error,
                  "Shutting down channel after reading header in session %4%, state reflects not "
                  "running.",
                  lastSentSessionId_);
    }
    shutdownWithReason(notice, ec.message(), LogLevel::error, true);
    return;
  }
  if (bytesRead == 0) {
    CHANNEL_LOG(LogLevel::warn,
                "Channel retrying readHeader after zero length read in session %4%.",
                lastSentSessionId_);
    readHeader();
    return;
  }

  boost::system::error_code decodeError;
  receiveHeader_.decode(decodeError);
  if (decodeError) {
    // The peer sent a header that cannot be trusted to size anything: the
    // stream's framing is lost, so the connection cannot go on.
    const bool loud = mayLogPeerFault();
    if (loud) {
      CHANNEL_LOG(LogLevel::error,
                  "Shutting down channel after reading header in session %4%, %5% bytes read.",
                  lastSentSessionId_, bytesRead);
      if (decodeError.value() == malformed_message) {
        CHANNEL_LOG(LogLevel::error,
                    "Malformed header: kind %4%, totalLength %5%, mflags %6%, sessionId %7%",
                    receiveHeader_.kind, receiveHeader_.totalLength, receiveHeader_.mflags,
                    receiveHeader_.sessionId);
      }
    }
    shutdownWithReason(notice, "Unable to decode header: " + decodeError.message(), LogLevel::error,
                       true, !loud);
    return;
  }
  if (receiveHeader_.frameClass() == FrameClass::session &&
      receiveHeader_.bodyLength() > maxReceiveMessageSize_) {
    const bool loud = mayLogPeerFault();
    if (loud) {
      CHANNEL_LOG(LogLevel::error,
                  "Session frame for session %4% announces a body of %5% bytes, above the "
                  "maximum of %6%",
                  receiveHeader_.sessionId, receiveHeader_.bodyLength(), maxReceiveMessageSize_);
    }
    shutdownWithReason(notice,
                       "Unable to receive message: " + makeErrorCode(msg_too_large).message(),
                       LogLevel::error, true, !loud);
    return;
  }
  readBody(notice);
}

void KeldapV0Channel::readBody(OwnerNotice& notice) {
  static kelda::PerfStats::CollectionPoint* const point = makePoint("KeldapV0Channel::readBody", 1);
  kelda::PerfStats::ScopedSample sample(point);
  const std::uint32_t bodyLength = receiveHeader_.bodyLength();
  boost::shared_ptr<KeldapV0Channel> self = shared_from_this();
  try {
    if ((receiveHeader_.kind & 3) != 0) {
      CHANNEL_LOG(LogLevel::trace, "Receiving a control message, mflags=%4%, bodySize=%5%",
                  receiveHeader_.mflags, bodyLength);
      // The header check bounds a control body to a few bytes.
      boost::intrusive_ptr<Buffer> body(new HeapBuffer(bodyLength));
      stream_->asyncReadBytes(
          body->data(), bodyLength,
          [self, body](const boost::system::error_code& ec, std::size_t bytesRead) {
            self->handleControlMessageBody(body, ec, bytesRead);
          });
      return;
    }

    SessionTable::Slot slot;
    if (sessions_) slot = sessions_->lookup(receiveHeader_.sessionId);
    const bool accepted = slot.callback && ((flags_.load() & kVerifiedFlag) != 0 ||
                                            (slot.flags & kSessionAcceptsUnverified) != 0);
    if (!accepted) {
      KELDA_LOG(logger_, LogLevel::debug, "[%1%][%2%][%3%] Unable to match incoming session id %4%",
                peer_, static_cast<int>(mode_), static_cast<int>(priority_),
                receiveHeader_.sessionId);
    } else {
      receiveMessage_ = new BufferVector;
      const BudgetTimer timer(clock_, allocateBudget(logger_));
      const bool allocated =
          slot.callback->allocate(receiveHeader_.mflags, bodyLength, receiveMessage_);
      timer.check(logger_, *slot.callback, "allocate");
      if (allocated) {
        // The read fills exactly the buffers supplied: any other total would
        // leave the next header to be read from the wrong place.
        const std::uint64_t supplied = receiveMessage_ ? receiveMessage_->totalSize() : 0;
        if (!receiveMessage_ || supplied != bodyLength) {
          receiveMessage_.reset();
          const bool loud = mayLogPeerFault();
          if (loud) {
            CHANNEL_LOG(LogLevel::error,
                        "Session %4% (%5%) supplied %6% bytes of buffers for a body of %7% bytes",
                        receiveHeader_.sessionId, slot.callback->name(), supplied, bodyLength);
          }
          shutdownWithReason(notice, "Unable to receive message: buffers do not match the body",
                             LogLevel::error, true, !loud);
          return;
        }
        boost::shared_ptr<SessionCallback> callback = slot.callback;
        stream_->asyncRead(receiveMessage_, [self, callback](const boost::system::error_code& ec,
                                                             std::size_t bytesRead) {
          self->handleSessionMsgBody(callback, ec, bytesRead);
        });
        return;
      }
      count(kAllocateFalse, 1);
      KELDA_LOG(logger_, LogLevel::debug,
                "[%1%][%2%][%3%] Unable to allocate buffer for incoming message, size %4%", peer_,
                static_cast<int>(mode_), static_cast<int>(priority_), bodyLength);
    }
  } catch (const std::bad_alloc&) {
    count(kBadAlloc, 1);
  }
  receiveMessage_.reset();
  if (bodyLength == 0) {
    readHeader();
    return;
  }
  discardBodyLocked(bodyLength);
}

void KeldapV0Channel::discardBodyLocked(std::uint32_t remaining) {
  if (remaining == 0) {
    readHeader();
    return;
  }
  if (!discardScratch_) discardScratch_.reset(new std::uint8_t[kDiscardChunk]);
  const std::uint32_t chunk =
      std::min<std::uint32_t>(remaining, static_cast<std::uint32_t>(kDiscardChunk));
  CHANNEL_LOG(LogLevel::trace, "Discarding (size=%4%)", chunk);
  boost::shared_ptr<KeldapV0Channel> self = shared_from_this();
  const std::uint32_t rest = remaining - chunk;
  stream_->asyncReadBytes(discardScratch_.get(), chunk,
                          [self, rest](const boost::system::error_code& result, std::size_t) {
                            self->discardBody(rest, result);
                          });
}

void KeldapV0Channel::discardBody(std::uint32_t remaining, const boost::system::error_code& ec) {
  OwnerNotice notice(*this);
  kelda::MutexLock lock(channelLock_);
  if (state_.load() != kRunning || ec) {
    failWithError(notice, ec, LogLevel::warn);
    return;
  }
  discardBodyLocked(remaining);
}

void KeldapV0Channel::handleSessionMsgBody(const boost::shared_ptr<SessionCallback>& callback,
                                           const boost::system::error_code& ec,
                                           std::size_t bytesRead) {
  static kelda::PerfStats::CollectionPoint* const point =
      makePoint("KeldapV0Channel::handleSessionMsgBody", 1);
  static kelda::PerfStats::CollectionPoint* const handlePoint =
      makePoint("KeldapV0Channel::handleSessionMsgBody-handle", 1);
  kelda::PerfStats::ScopedSample sample(point);
  if (ec) {
    OwnerNotice notice(*this);
    kelda::MutexLock lock(channelLock_);
    receiveMessage_.reset();
    failWithError(notice, ec, LogLevel::warn);
    return;
  }
  count(kMsgsRcvd, 1);
  count(kBytesRcvd, bytesRead);
  CHANNEL_LOG(LogLevel::trace, "Received message (sessionId=%4%, mflags=%5%, bytesRead=%6%)",
              receiveHeader_.sessionId, receiveHeader_.mflags, bytesRead);
  {
    kelda::PerfStats::ScopedSample handleSample(handlePoint);
    const BudgetTimer timer(clock_, handleBudget(logger_));
    callback->handle(receiveMessage_, peer_, receiveHeader_.mflags);
    timer.check(logger_, *callback, "handle");
  }
  receiveMessage_.reset();
  kelda::MutexLock lock(channelLock_);
  if (state_.load() == kRunning) readHeader();
}

void KeldapV0Channel::handleControlMessageBody(const boost::intrusive_ptr<Buffer>& body,
                                               const boost::system::error_code& ec,
                                               std::size_t bytesRead) {
  static kelda::PerfStats::CollectionPoint* const point =
      makePoint("KeldapV0Channel::handleControlMessageBody", 1);
  kelda::PerfStats::ScopedSample sample(point);
  OwnerNotice notice(*this);
  if (ec) {
    kelda::MutexLock lock(channelLock_);
    failWithError(notice, ec, LogLevel::warn);
    return;
  }
  count(kCtrlMsgsRcvd, 1);
  count(kCtrlBytesRcvd, bytesRead);
  const TransportHeader header = receiveHeader_;
  boost::shared_ptr<IChannelListener> listener;
  if ((header.kind & 3) == kPeerControlFrame) {
    {
      kelda::MutexLock lock(channelLock_);
      listener = listener_.lock();
    }
    if (listener)
      listener->onControlMessage(header.sessionId, header.mflags, body, priority_, mode_);
  }
  bool answered = false;
  {
    kelda::MutexLock lock(channelLock_);
    if (state_.load() != kRunning) return;
    if (header.frameClass() == FrameClass::poison) {
      const PoisonStep step = handleReceivedPoison(notice);
      if (step == PoisonStep::ended) return;
      answered = step == PoisonStep::answered;
      if (answered) listener = listener_.lock();
    }
    readHeader();
  }
  if (!answered) return;
  // Woken without the channel lock: the send step takes the send lock first.
  wakeSender();
  // The other side has stopped using the channel: its owner must not wait
  // for it to close the connection, which it may never do.
  if (listener) listener->onChannelPoisonedAsync(shared_from_this());
}

KeldapV0Channel::PoisonStep KeldapV0Channel::handleReceivedPoison(OwnerNotice& notice) {
  const std::uint32_t before = poisonBits_.load();
  CHANNEL_LOG(LogLevel::debug, "Poison received (poison=%4%)", before);
  const std::uint32_t after = poisonBits_.fetch_or(kPoisonReceived) | kPoisonReceived;
  if (after == kPoisonComplete) {
    shutdownWithReason(notice, "poisoned", LogLevel::debug, true);
    return PoisonStep::ended;
  }
  // One answer, to the first poison: a peer that repeats its poison gets no
  // more, or its frames would each hold a node while it reads nothing.
  if ((before & kPoisonReceived) != 0) return PoisonStep::goOn;
  if ((after & kPoisonSent) == 0) {
    if (queuePoisonFrame()) {
      shutdownWithReason(notice, "poison failed", LogLevel::debug, true);
      return PoisonStep::ended;
    }
    return PoisonStep::answered;
  }
  return PoisonStep::goOn;
}

void KeldapV0Channel::failWithError(OwnerNotice& notice, const boost::system::error_code& ec,
                                    LogLevel level) {
  lastError_.store(static_cast<std::uint32_t>(ec.value()));
  shutdownWithReason(notice, ec.message(), level, true);
}

void KeldapV0Channel::shutdownWithReason(OwnerNotice& notice, const std::string& reason,
                                         LogLevel level, bool notify, bool quiet) {
  if (state_.load() == kShutDown) return;
  if (!quiet) {
    CHANNEL_LOG(level, "Channel shutting down: reason %4% error %5%", reason, lastError_.load());
  }
  state_.store(kShutDown);
  // No send step touches the feeder from now on: it checks the state under
  // this lock before it reads the pointer.
  if (feeder_ != nullptr) {
    feeder_->releaseChannelUse();
    feeder_ = nullptr;
  }
  notice.ended(notify, listener_);
}

// ---------------------------------------------------------------------------
// Poison exchange

boost::system::error_code KeldapV0Channel::queuePoisonFrame() {
  return poisonQueue_.enqueue(0, static_cast<int>(kPoisonFlags),
                              boost::intrusive_ptr<BufferVector>(new BufferVector));
}

bool KeldapV0Channel::poison() {
  OwnerNotice notice(*this);
  {
    kelda::MutexLock lock(channelLock_);
    if (state_.load() != kRunning) {
      shutdownWithReason(notice, "poisoned", LogLevel::debug, false);
      return true;
    }
    // This side's poison is queued once; the exchange it began is still
    // under way.
    if ((poisonBits_.load() & kPoisonSent) != 0) return false;
    CHANNEL_LOG0(LogLevel::debug, "Channel poisoned");
    if (queuePoisonFrame()) {
      shutdownWithReason(notice, "poison failed", LogLevel::debug, false);
      return true;
    }
    poisonBits_.fetch_or(kPoisonSent);
  }
  wakeSender();
  return false;
}

// ---------------------------------------------------------------------------
// Send side

void KeldapV0Channel::wakeSender() {
  kelda::MutexLock lock(sendLock_);
  if (sendInProgress_) return;
  sendInProgress_ = true;
  boost::shared_ptr<KeldapV0Channel> self = shared_from_this();
  boost::asio::post(io_, [self] { self->startNextSend(); });
}

bool KeldapV0Channel::sendControlMessage(int sessionId, int mflags,
                                         boost::intrusive_ptr<BufferVector>& message) {
  // A channel that has ended never sends again, and a poisoned one sends
  // nothing but its poison: queueing would only hide the loss from the
  // caller, and hold a node for good.
  if (state_.load() == kShutDown || poisonBits_.load() != 0) return false;
  const std::uint64_t bodyLength = message ? message->totalSize() : 0;
  KELDA_LOG(logger_, LogLevel::trace, "[%1%] Sending Control Message (sessionId=%2%, bodyLen=%3%)",
            peer_, sessionId, bodyLength);
  if (bodyLength > kMaxFrameBody) {
    CHANNEL_LOG(LogLevel::warn, "Control message (sessionId=%4%, bodyLen=%5%) refused: %6%",
                sessionId, bodyLength, makeErrorCode(msg_too_large).message());
    return false;
  }
  const boost::intrusive_ptr<BufferVector> body = message ? message : new BufferVector;
  if (controlQueue_.enqueue(sessionId, mflags, body)) return false;
  // Counted once queued: a message the pool had no node for was not sent.
  boost::shared_ptr<PeerStatistics> statistics;
  {
    kelda::MutexLock lock(channelLock_);
    statistics = statistics_;
  }
  if (statistics) {
    statistics->counter(kCtrlMsgsSent)->add(1);
    statistics->counter(kCtrlBytesSent)->add(bodyLength);
  }
  wakeSender();
  return true;
}

void KeldapV0Channel::startNextSend() {
  static kelda::PerfStats::CollectionPoint* const point =
      makePoint("KeldapV0Channel::startNextSend", 1);
  static const double kWaitBoundaries[] = {0.0001, 0.0002, 0.0004, 0.0008, 0.0016,
                                           0.003,  0.006,  0.01,   0.025};
  static kelda::PerfStats::CollectionPoint* const waitPoint = kelda::PerfStats::instance().create(
      "KeldapV0Channel::deQueue", kelda::PerfStats::kHistogram, kWaitBoundaries, 9);
  static kelda::PerfStats::CollectionPoint* const writePoint =
      makePoint("KeldapV0Channel::sendMessage-asyncWrite", 2);
  kelda::PerfStats::ScopedSample sample(point);
  for (;;) {
    // Destroyed after both locks: the owner is told without them.
    OwnerNotice notice(*this);
    kelda::MutexLock sendLock(sendLock_);
    kelda::MutexLock lock(channelLock_);
    const std::int32_t state = state_.load();
    if (state == kCreated) {
      // Woken before start(): stand down; start() wakes the sender again.
      sendInProgress_ = false;
      return;
    }
    if (state == kShutDown) return;  // the flag stays set: nothing is sent any more
    // The poison bits are read before the poison queue: a bit is set only
    // after its frame was queued, so a poison frame cannot be missed here
    // and counted as drained before it was written.
    const std::uint32_t bits = poisonBits_.load();
    std::uint16_t kind = kPoisonFrame;
    QueueNode* node = takeNextFrame(bits != 0, kind);
    if (node == nullptr) {
      if (bits != 0 && (poisonBits_.fetch_or(kPoisonDrained) | kPoisonDrained) == kPoisonComplete) {
        // The flag stays set; the owner is told once the locks are gone.
        shutdownWithReason(notice, "poisoned", LogLevel::debug, true);
        return;
      }
      sendInProgress_ = false;
      return;
    }

    // Gathers what is queued now, in the order one frame at a time would
    // take it, into one write. A poison frame ends the gathering, and so does
    // a poison begun meanwhile: from then on frames go one by one, as the
    // exchange counts them.
    emptyList(*sendBuffers_);
    std::size_t frames = 0;
    std::uint64_t bodyBytes = 0;
    bool poisonTaken = bits != 0;
    while (node != nullptr) {
      if (waitPoint != nullptr) {
        const std::int64_t waitedMillis = waitPoint->recordSince(node->enqueueTime) / 1000;
        if (waitedMillis > 500) {
          CHANNEL_LOG(LogLevel::warn, "Message (sessionId=%4%) spent %5% ms in send queue",
                      node->sessionId, waitedMillis);
        }
      }
      poisonTaken = poisonTaken || kind == kPoisonFrame;
      const std::uint64_t bodyLength = node->message ? node->message->totalSize() : 0;
      if (appendFrame(node, kind, frames)) {
        ++frames;
        bodyBytes += bodyLength;
      }
      // Framed (or dropped): the body's buffers are held by the write, and
      // the node's session (or the channel's own queue) gets its place back
      // now.
      releaseNode(node, kind);
      node = nullptr;
      // A poison begun after the first frame was taken stops the gathering
      // before its frame: it goes out with the next write, as it would have.
      if (poisonTaken || poisonBits_.load() != 0 || frames >= kMaxBatchFrames ||
          bodyBytes >= kMaxBatchBodyBytes) {
        break;
      }
      node = takeNextFrame(false, kind);
    }
    if (frames == 0) continue;  // every message taken was dropped: take the next

    sendStartMicros_ = clock_.nowMicros();
    {
      kelda::PerfStats::ScopedSample writeSample(writePoint);
      stream_->asyncWrite(sendBuffers_, SendCompletionHandler(shared_from_this()));
    }
    return;
  }
}

void KeldapV0Channel::releaseNode(QueueNode* node, std::uint16_t kind) {
  if (kind == kPoisonFrame) {
    poisonQueue_.release(node);
  } else if (kind == kPeerControlFrame) {
    controlQueue_.release(node);
  } else {
    pool_.release(node);
  }
}

QueueNode* KeldapV0Channel::takeNextFrame(bool poisonOnly, std::uint16_t& kind) {
  QueueNode* node = poisonQueue_.dequeue();
  kind = kPoisonFrame;
  if (node != nullptr || poisonOnly) return node;
  node = controlQueue_.dequeue();
  kind = kPeerControlFrame;
  if (node == nullptr && feeder_ != nullptr) {
    node = feeder_->dequeueForChannel(priority_, mode_);
    kind = kSessionFrame;
  }
  return node;
}

bool KeldapV0Channel::appendFrame(QueueNode* node, std::uint16_t kind, std::size_t index) {
  const std::uint64_t bodyLength = node->message ? node->message->totalSize() : 0;
  CHANNEL_LOG(LogLevel::trace, "Sending message (sessionId=%4%, mflags=%5%, bodyLen=%6%)",
              node->sessionId, node->flags, bodyLength);
  boost::system::error_code tooLarge;
  TransportHeader header =
      makeFrameHeader(kind, node->sessionId, node->flags, bodyLength, tooLarge);
  if (tooLarge) {
    CHANNEL_LOG(LogLevel::error, "Message (sessionId=%4%, bodyLen=%5%) dropped: %6%",
                node->sessionId, bodyLength, tooLarge.message());
    return false;
  }
  if (index == headerBuffers_.size()) {
    const boost::intrusive_ptr<TransportHeaderBuffer> made(new TransportHeaderBuffer);
    headerBuffers_.push_back(made);
  }
  const boost::intrusive_ptr<TransportHeaderBuffer>& headerBuffer = headerBuffers_[index];
  header.encode();
  headerBuffer->header() = header;
  sendBuffers_->append(headerBuffer);
  if (node->message) {
    for (const boost::intrusive_ptr<Buffer>& buffer : *node->message) sendBuffers_->append(buffer);
  }
  lastSentSessionId_ = node->sessionId;
  count(kMsgsSent, 1);
  count(kBytesSent, bodyLength);
  return true;
}

void KeldapV0Channel::handleSendComplete(const boost::system::error_code& ec) {
  {
    OwnerNotice notice(*this);
    kelda::MutexLock lock(channelLock_);
    emptyList(*sendBuffers_);
    if (state_.load() != kRunning || ec) {
      lastError_.store(static_cast<std::uint32_t>(ec.value()));
      CHANNEL_LOG(LogLevel::error, "Shutting down channel after sending message from session %4%.",
                  lastSentSessionId_);
      shutdownWithReason(notice, ec.message(), LogLevel::error, true);
      return;
    }
    const std::uint64_t elapsedMillis = (clock_.nowMicros() - sendStartMicros_) / 1000;
    if (elapsedMillis > 1000) {
      CHANNEL_LOG(LogLevel::warn, "Message send in session %4% took %5%ms", lastSentSessionId_,
                  elapsedMillis);
    }
  }
  startNextSend();
}

}  // namespace messaging
}  // namespace net
