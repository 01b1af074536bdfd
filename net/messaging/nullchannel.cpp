/*
 * Stands in for a connection in an empty feeder slot by pulling the slot's nodes out of the
 * feeder, releasing them to the pool and counting them. A wake moves the state from idle to
 * draining and runs the first pass on the caller's thread. A long backlog continues in jobs posted
 * to the I/O service, and shutting down ends the draining for good.
 */
#include "net/messaging/nullchannel.h"

#include <boost/asio/post.hpp>

#include "net/messaging/channelfeeder.h"

namespace net {
namespace messaging {

NullChannel::NullChannel(boost::asio::io_context& io, QueueNodePool& pool, const Guid& peer,
                         ChannelPriority priority, ChannelMode mode)
    : logger_(getLogger(__FILE__)),
      io_(io),
      pool_(pool),
      peer_(peer),
      priority_(priority),
      mode_(mode),
      discarded_(findOrMakeCounter("net-messaging-discarded-messages")) {}

NullChannel::~NullChannel() = default;

void NullChannel::postHandler(const Handler& handler) {
  boost::asio::post(io_, [handler] { handler(boost::system::error_code()); });
}

void NullChannel::start(const boost::shared_ptr<PeerStatistics>& /*statistics*/,
                        const boost::shared_ptr<SessionTable>& /*sessions*/, ChannelFeeder* feeder,
                        const boost::weak_ptr<IChannelListener>& /*listener*/) {
  kelda::MutexLock lock(mutex_);
  feeder_ = feeder;
}

void NullChannel::shutdown() {
  shutdownWith("shutdown() invoked from outside");
}

bool NullChannel::poison() {
  shutdownWith("channel poisoned");
  return true;
}

void NullChannel::shutdownWith(const char* reason) {
  kelda::MutexLock lock(mutex_);
  // The first shutdown wins; a later one neither logs nor changes the state.
  if (state_.load() == kShutDown) return;
  KELDA_LOG(logger_, LogLevel::debug, "[%1%] Shutting down: %2%", peer_, reason);
  state_.store(kShutDown);
  feeder_ = nullptr;
}

void NullChannel::wakeSender() {
  kelda::MutexLock lock(mutex_);
  if (state_.load() != kIdle) return;
  state_.store(kDraining);
  drainPass();
}

void NullChannel::drainPass() {
  for (int freed = 0;;) {
    QueueNode* node = feeder_ != nullptr ? feeder_->dequeueForChannel(priority_, mode_) : nullptr;
    if (node == nullptr) {
      state_.store(kIdle);
      return;
    }
    pool_.release(node);
    discarded_->increment();
    // With 12 nodes queued the wake frees 5, the first continuation 5 and the second 2. The state
    // stays draining in between, so a further wakeSender() returns at once and cannot post a
    // second continuation.
    if (++freed == kNodesPerPass) {
      // The rest goes in later jobs on the I/O thread, so that no single call
      // frees an unbounded backlog.
      KELDA_LOG(logger_, LogLevel::trace, "%1%", "requeue");
      // The job holds a reference, so the channel outlives its pending continuation.
      boost::shared_ptr<NullChannel> self = shared_from_this();
      boost::asio::post(io_, [self] { self->continueDrain(); });
      return;
    }
  }
}

void NullChannel::continueDrain() {
  kelda::MutexLock lock(mutex_);
  // A shutdown may have come between posting and running.
  if (state_.load() != kShutDown) drainPass();
}

bool NullChannel::sendControlMessage(int /*sessionId*/, int /*mflags*/,
                                     boost::intrusive_ptr<BufferVector>& /*message*/) {
  return false;
}

std::uint32_t NullChannel::preferredStatus() const {
  kelda::MutexLock lock(mutex_);
  return preferredStatus_;
}

void NullChannel::setPreferredStatus(std::uint32_t status) {
  kelda::MutexLock lock(mutex_);
  preferredStatus_ = status;
}

}  // namespace messaging
}  // namespace net
