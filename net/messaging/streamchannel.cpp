#include "net/messaging/streamchannel.h"

#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>

#include "common/classlib/perfstats.h"
#include "net/messaging/messagingerror.h"

namespace net::messaging {

StreamChannel::StreamChannel(const Guid& peer,
                             boost::shared_ptr<boost::asio::ip::tcp::socket> socket,
                             SyscallWrapper& /*syscalls*/)
    : logger_(getLogger(__FILE__)), peer_(peer), socket_(std::move(socket)) {}

StreamChannel::~StreamChannel() {
  if (state_.load() == kStarted) KELDA_ABORT("Fastpath channel not shutdown cleanly");
  // Only a join that failed leaves the thread joinable; its body has ended.
  if (receiveThread_.joinable()) receiveThread_.detach();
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
  {
    std::lock_guard<boost::mutex> lock(stateMutex_);
    if (state_.load() != kCreated) return;
    KELDA_LOG(logger_, LogLevel::debug, "[%1%] FastPath Channel starting", peer_);
    state_.store(kStarted);
    statistics_ = statistics;
    sessions_ = sessions;
    listener_ = listener;
  }
  std::thread thread(&StreamChannel::receiveThreadMain);
  std::lock_guard<boost::mutex> lock(stateMutex_);
  receiveThread_ = std::move(thread);
}

void StreamChannel::receiveThreadMain() {
  // The FastPath receive path is not part of this system.
}

void StreamChannel::shutdown() {
  std::lock_guard<boost::mutex> lock(stateMutex_);
  lastError_.store(service_disabled);
  state_.store(kShutDown);
  if (!cleanedUp_) cleanup();
}

void StreamChannel::cleanup() {
  try {
    KELDA_LOG(logger_, LogLevel::trace, "Joining receive thread in StreamChannel cleanup");
    if (receiveThread_.joinable()) receiveThread_.join();
    KELDA_LOG(logger_, LogLevel::trace, "Receive thread has been joined in StreamChannel cleanup");
  } catch (const std::exception& e) {
    KELDA_LOG(logger_, LogLevel::error,
              "[%1%] Fastpath unexpected exception caught while joining stream rcv thread: %2%",
              peer_, e.what());
  }
  cleanedUp_ = true;
}

bool StreamChannel::poison() {
  // Of concurrent callers exactly one poisons the channel; the others find it
  // done.
  if ((poisonState_.fetch_or(kPoisonSent) & kPoisonSent) != 0) return true;
  KELDA_LOG(logger_, LogLevel::info, "[%1%] Fastpath stream channel poisoned, set state %2%", peer_,
            kPoisonSent);
  {
    std::lock_guard<boost::mutex> lock(stateMutex_);
    if (state_.load() != kStarted) {
      lastError_.store(service_disabled);
      return true;
    }
    if (queuedSends_ != 0) {
      KELDA_LOG(logger_, LogLevel::debug,
                "[%1%] FastPath Channel poison control send delayed until queue drained", peer_);
      return false;
    }
  }
  return !sendPoisonControl();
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
  std::lock_guard<boost::mutex> lock(stateMutex_);
  return preferredStatus_;
}

void StreamChannel::setPreferredStatus(std::uint32_t status) {
  {
    std::lock_guard<boost::mutex> lock(stateMutex_);
    preferredStatus_ = status;
  }
  if (status == 2)
    KELDA_LOG(logger_, LogLevel::info, "[%1%] Setting Preferred address status", peer_);
}

void StreamChannel::noteQueuedSend() {
  std::lock_guard<boost::mutex> lock(stateMutex_);
  ++queuedSends_;
}

boost::system::error_code StreamChannel::send(const boost::intrusive_ptr<BufferVector>& /*message*/,
                                              std::uint32_t /*value*/,
                                              std::uint32_t /*sessionId*/) {
  static kelda::PerfStats::CollectionPoint* const point =
      kelda::PerfStats::instance().findOrCreate("StreamChannel::send", kelda::PerfStats::kSum);
  kelda::PerfStats::ScopedSample sample(point);
  // Nothing carries FastPath messages in this system: say so, rather than
  // report a message as sent that never left.
  return makeErrorCode(service_disabled);
}

}  // namespace net::messaging
