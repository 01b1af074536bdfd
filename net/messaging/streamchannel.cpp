#include "net/messaging/streamchannel.h"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "common/classlib/perfstats.h"
#include "net/messaging/channellistener.h"
#include "net/messaging/invariants.h"
#include "net/messaging/messagingerror.h"

namespace net::messaging {

StreamChannel::StreamChannel(const Guid& peer,
                             boost::shared_ptr<boost::asio::ip::tcp::socket> socket,
                             SyscallWrapper& /*syscalls*/)
    : logger_(getLogger(__FILE__)), peer_(peer), socket_(std::move(socket)) {}

StreamChannel::~StreamChannel() {
  if (state_.load() == kStarted) KELDA_ABORT("Fastpath channel not shutdown cleanly");
}

void StreamChannel::postHandler(const Handler& handler) {
  socket_->non_blocking(false);
  socket_->native_non_blocking(false);
  boost::asio::post(socket_->get_executor(), [handler] { handler(boost::system::error_code()); });
}

void StreamChannel::start(const boost::shared_ptr<PeerStatistics>& statistics,
                          const boost::shared_ptr<SessionTable>& sessions,
                          ChannelFeeder* /*feeder*/,
                          const boost::weak_ptr<IChannelListener>& listener) {
  kelda::MutexLock lock(stateMutex_);
  if (state_.load() != kCreated) return;
  KELDA_LOG(logger_, LogLevel::debug, "[%1%] FastPath Channel starting", peer_);
  state_.store(kStarted);
  statistics_ = statistics;
  sessions_ = sessions;
  listener_ = listener;
  // Started under the lock so that a shutdown() on another thread always finds
  // the thread it has to join.
  receiveThread_ = std::thread([this] { receiveLoop(); });
}

void StreamChannel::shutdown() {
  std::thread thread;
  {
    kelda::MutexLock lock(stateMutex_);
    lastError_.store(service_disabled);
    state_.store(kShutDown);
    if (cleanedUp_) return;
    cleanedUp_ = true;
    thread = std::move(receiveThread_);
  }
  // Joined outside the lock: the receive thread may need it to finish.
  cleanup(thread);
}

void StreamChannel::cleanup(std::thread& thread) {
  try {
    KELDA_LOG(logger_, LogLevel::trace, "Joining receive thread in StreamChannel cleanup");
    if (thread.joinable()) thread.join();
    KELDA_LOG(logger_, LogLevel::trace, "Receive thread has been joined in StreamChannel cleanup");
  } catch (const std::exception& e) {
    KELDA_LOG(logger_, LogLevel::error,
              "[%1%] Fastpath unexpected exception caught while joining stream rcv thread: %2%",
              peer_, e.what());
  }
  // Only a join that failed leaves the thread joinable; its body has ended.
  if (thread.joinable()) thread.detach();
}

bool StreamChannel::poison() {
  // Of concurrent callers exactly one poisons the channel; the others find it
  // done.
  if ((poisonState_.fetch_or(kPoisonSent) & kPoisonSent) != 0) return true;
  KELDA_LOG(logger_, LogLevel::info, "[%1%] Fastpath stream channel poisoned, set state %2%", peer_,
            kPoisonSent);
  {
    kelda::MutexLock lock(stateMutex_);
    if (state_.load() != kStarted) {
      lastError_.store(service_disabled);
      return true;
    }
    if (queuedSends_ != 0) {
      KELDA_LOG(logger_, LogLevel::debug,
                "[%1%] FastPath Channel poison control send delayed until queue drained", peer_);
      // The last send to end completes the poison and tells the owner.
      poisonDelayed_ = true;
      return false;
    }
  }
  // Nothing is in flight and the poison control message is not written in
  // this system: the poison is complete, nothing is left to wait for.
  sendPoisonControl();
  return true;
}

void StreamChannel::reportPoisonComplete(const boost::weak_ptr<IChannelListener>& listener) {
  sendPoisonControl();
  boost::shared_ptr<StreamChannel> self = shared_from_this();
  // Owners are told on the I/O thread, as every channel tells them.
  boost::asio::post(socket_->get_executor(), [self, listener] {
    if (boost::shared_ptr<IChannelListener> owner = listener.lock())
      owner->onChannelBrokenAsync(self);
  });
}

bool StreamChannel::sendPoisonControl() {
  return true;
}

bool StreamChannel::isUsable() const {
  return poisonState_.load() == 0 && state_.load() != kShutDown;
}

bool StreamChannel::sendControlMessage(int /*sessionId*/, int /*mflags*/,
                                       boost::intrusive_ptr<BufferVector>& /*message*/) {
  return false;
}

void StreamChannel::setVerified() {
  flags_.fetch_or(kFlagVerified);
}

std::uint32_t StreamChannel::preferredStatus() const {
  kelda::MutexLock lock(stateMutex_);
  return preferredStatus_;
}

void StreamChannel::setPreferredStatus(std::uint32_t status) {
  {
    kelda::MutexLock lock(stateMutex_);
    preferredStatus_ = status;
  }
  if (status == 2)
    KELDA_LOG(logger_, LogLevel::info, "[%1%] Setting Preferred address status", peer_);
}

void StreamChannel::noteQueuedSend() {
  kelda::MutexLock lock(stateMutex_);
  ++queuedSends_;
}

boost::system::error_code StreamChannel::send(const boost::intrusive_ptr<BufferVector>& /*message*/,
                                              std::uint32_t /*value*/,
                                              std::uint32_t /*sessionId*/) {
  static kelda::PerfStats::CollectionPoint* const point =
      kelda::PerfStats::instance().findOrCreate("StreamChannel::send", kelda::PerfStats::kSum);
  kelda::PerfStats::ScopedSample sample(point);
  boost::weak_ptr<IChannelListener> listener;
  bool poisonComplete = false;
  {
    kelda::MutexLock lock(stateMutex_);
    // A send nobody noted (a direct caller) ends nothing.
    if (queuedSends_ != 0) --queuedSends_;
    if (queuedSends_ == 0 && poisonDelayed_) {
      poisonDelayed_ = false;
      poisonComplete = true;
      listener = listener_;
    }
  }
  if (poisonComplete) reportPoisonComplete(listener);
  // Nothing carries FastPath messages in this system: say so, rather than
  // report a message as sent that never left.
  return makeErrorCode(service_disabled);
}

void StreamChannel::checkInvariants() const {
#if NET_CHECK_INVARIANTS_ENABLED
  kelda::MutexLock lock(stateMutex_);
  const std::int32_t state = state_.load();
  const std::uint32_t poison = poisonState_.load();
  const std::string context =
      "state " + std::to_string(state) + ", poison " + std::to_string(poison) + ", queued sends " +
      std::to_string(queuedSends_) + ", poison delayed " + std::to_string(poisonDelayed_) +
      ", cleaned up " + std::to_string(cleanedUp_);
  NET_INVARIANT(state >= kCreated && state <= kShutDown, context);
  NET_INVARIANT((poison & ~kPoisonSent) == 0, context);
  NET_INVARIANT(!poisonDelayed_ || (poison & kPoisonSent) != 0, context);
  NET_INVARIANT(!poisonDelayed_ || queuedSends_ != 0, context);
  NET_INVARIANT(!cleanedUp_ || state == kShutDown, context);
  NET_INVARIANT(!cleanedUp_ || !receiveThread_.joinable(), context);
  NET_INVARIANT(state != kCreated || !receiveThread_.joinable(), context);
#endif
}

}  // namespace net::messaging
