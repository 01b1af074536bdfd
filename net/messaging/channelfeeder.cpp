#include "net/messaging/channelfeeder.h"

#include <mutex>
#include <utility>

#include <boost/smart_ptr/shared_ptr.hpp>
#include <boost/thread/shared_lock_guard.hpp>

#include "common/classlib/logger.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/prioscheduler.h"
#include "net/messaging/streamchannel.h"

namespace net {
namespace messaging {

namespace {

// Which mode a dequeue without secure mode tries first, shared by every feeder
// of the process: 1 serves clear first and becomes 0, 0 serves secure first
// and becomes 1. Several channels dequeue at once on several threads; a lost
// update only changes which mode one dequeue tries first, so relaxed ordering
// is enough, but the value must be an atomic to be touched by all of them.
std::atomic<int> modeTurn{1};

}  // namespace

ChannelFeeder::ChannelFeeder(QueueNodePool* pool) : SchedulerTree(pool) {}

ChannelFeeder::~ChannelFeeder() {
  if (obsoleteFastPathChannel_)
    KELDA_ABORT("ChannelFeeder obsolete FastPath channel not cleaned up");
}

boost::shared_ptr<Channel> ChannelFeeder::loadChannel(int priority, int mode) const {
  return boost::atomic_load(&channels_[mode][priority]);
}

void ChannelFeeder::storeChannel(int priority, int mode, boost::shared_ptr<Channel> channel) {
  boost::atomic_store(&channels_[mode][priority], std::move(channel));
}

void ChannelFeeder::attach(MessageProducer* producer, int index) {
  std::unique_lock<boost::shared_mutex> lock(treeLock());
  if ((index != 0 && index != 1) || producers_[index] != nullptr) KELDA_ABORT("");
  producers_[index] = producer;
  producer->attach(boost::intrusive_ptr<MessageConsumer>(this), this);
}

void ChannelFeeder::detach(void* cookie, MessageProducer* producer) {
  if (cookie != this) KELDA_ABORT("");
  if (producers_[0] == producer) {
    producers_[0] = nullptr;
  } else if (producers_[1] == producer) {
    producers_[1] = nullptr;
  } else {
    KELDA_ABORT("");
  }
}

void ChannelFeeder::notify(void* /*cookie*/, MessageProducer* producer, TreeSharedLock* lock,
                           int priority) {
  const int mode = secureMode_.load(std::memory_order_relaxed) && producer != producers_[0] ? 1 : 0;
  // A peer with one connection uses its priority-1 channel for everything.
  const int slot = multiSocket_ ? priority : 1;
  boost::shared_ptr<Channel> channel;
  if (validSlot(slot, mode)) channel = loadChannel(slot, mode);
  lock->unlock();
  if (channel) channel->wakeSender();
}

boost::shared_ptr<Channel> ChannelFeeder::getChannel(int priority, int mode) {
  if (!validSlot(priority, mode)) return nullptr;
  boost::shared_lock_guard<boost::shared_mutex> lock(treeLock());
  return loadChannel(priority, mode);
}

void ChannelFeeder::setChannel(const boost::shared_ptr<Channel>& channel, int priority, int mode) {
  if (!validSlot(priority, mode)) KELDA_ABORT("Invalid channel slot");
  boost::shared_ptr<Channel> old;
  {
    std::unique_lock<boost::shared_mutex> lock(treeLock());
    old = loadChannel(priority, mode);
    storeChannel(priority, mode, channel);
  }
  old.reset();
  if (channel) channel->wakeSender();
}

boost::shared_ptr<Channel> ChannelFeeder::takeChannel(int priority, int mode) {
  if (!validSlot(priority, mode)) return nullptr;
  std::unique_lock<boost::shared_mutex> lock(treeLock());
  boost::shared_ptr<Channel> channel = loadChannel(priority, mode);
  storeChannel(priority, mode, nullptr);
  return channel;
}

bool ChannelFeeder::removeChannel(const boost::shared_ptr<Channel>& channel) {
  if (!channel) return false;
  const int mode = channel->mode();
  if (mode != 0 && mode != 1) return false;
  std::unique_lock<boost::shared_mutex> lock(treeLock());
  for (int priority = 1; priority <= 3; ++priority) {
    if (loadChannel(priority, mode) == channel) {
      storeChannel(priority, mode, nullptr);
      return true;
    }
  }
  return false;
}

bool ChannelFeeder::isChannelUsable(int priority, int mode) {
  if (priority == kPriorityFastPath) {
    boost::shared_ptr<Channel> fastPath = boost::atomic_load(&fastPathChannel_);
    return fastPath && fastPath->isUsable();
  }
  if (!validSlot(priority, mode)) return false;
  boost::shared_ptr<Channel> channel = loadChannel(priority, mode);
  return channel && channel->ready() && channel->isUsable();
}

int ChannelFeeder::countUsableChannels(int mode) {
  std::unique_lock<boost::shared_mutex> lock(treeLock());
  int usable = 0;
  for (int priority = 1; priority <= 3; ++priority) {
    if (isChannelUsable(priority, mode)) ++usable;
  }
  return usable;
}

void ChannelFeeder::setMultiSocket(bool multiSocket) {
  std::unique_lock<boost::shared_mutex> lock(treeLock());
  multiSocket_ = multiSocket;
}

void ChannelFeeder::setSecureMode(bool secureMode) {
  std::unique_lock<boost::shared_mutex> lock(treeLock());
  secureMode_.store(secureMode, std::memory_order_relaxed);
}

void ChannelFeeder::visitChannels(boost::function<bool(const Channel&)> visit) {
  {
    std::unique_lock<boost::shared_mutex> lock(treeLock());
    for (int mode = 0; mode < 2; ++mode) {
      for (int priority = 1; priority <= 3; ++priority) {
        boost::shared_ptr<Channel> channel = loadChannel(priority, mode);
        if (channel && !visit(*channel)) return;
      }
    }
  }
  boost::lock_guard<boost::mutex> lock(fastPathLock_);
  if (fastPathChannel_) visit(*fastPathChannel_);
}

void ChannelFeeder::setVerified() {
  SchedulerTree::setVerified();
  const bool secure = secureMode_.load(std::memory_order_relaxed);
  for (int priority = 1; priority <= 3; ++priority) {
    if (auto channel = getChannel(priority, kModeClear)) channel->setVerified();
    if (!secure) continue;
    if (auto channel = getChannel(priority, kModeSecure)) channel->setVerified();
  }
  if (auto fastPath = boost::atomic_load(&fastPathChannel_)) fastPath->setVerified();
}

QueueNode* ChannelFeeder::dequeueForChannel(int priority, int mode) {
  if (mode != 0 && mode != 1) return nullptr;
  boost::shared_lock_guard<boost::shared_mutex> lock(treeLock());
  const bool secure = secureMode_.load(std::memory_order_relaxed);
  int first = mode;
  if (!secure) {
    if (modeTurn.load(std::memory_order_relaxed) != 0) {
      modeTurn.store(0, std::memory_order_relaxed);
      first = producers_[0] != nullptr ? 0 : 1;
    } else {
      modeTurn.store(1, std::memory_order_relaxed);
      first = producers_[1] != nullptr ? 1 : mode;
    }
  }
  if (producers_[first] == nullptr || priority == 0) return nullptr;
  MessageProducer* other = secure ? nullptr : producers_[1 - first];

  boost::lock_guard<boost::mutex> dequeue(dequeueLock_);
  bool more = false;
  QueueNode* node = nullptr;
  if (multiSocket_) {
    node = static_cast<PrioScheduler*>(producers_[first])->dequeueAt(priority, more);
    if (node == nullptr && other != nullptr) {
      node = static_cast<PrioScheduler*>(other)->dequeueAt(priority, more);
    }
  } else {
    node = producers_[first]->dequeue(more);
    if (node == nullptr && other != nullptr) node = other->dequeue(more);
  }
  return node;
}

void ChannelFeeder::addFastPathChannel(const boost::shared_ptr<Channel>& channel) {
  if (channel->priority() != kPriorityFastPath) KELDA_ABORT("Incorrect fastPathChannel priority");
  boost::lock_guard<boost::mutex> lock(fastPathLock_);
  if (fastPathChannel_) KELDA_ABORT("Attempt to overwrite fastPathChannel");
  boost::atomic_store(&fastPathChannel_, channel);
}

void ChannelFeeder::setObsoleteFastPathChannel() {
  boost::lock_guard<boost::mutex> lock(fastPathLock_);
  if (obsoleteFastPathChannel_) {
    KELDA_ABORT("Multiple Fastpath channels set to obsolete without cleanup");
  }
  if (!fastPathChannel_) return;
  fastPathChannel_->poison();
  obsoleteFastPathChannel_ = fastPathChannel_;
  boost::atomic_store(&fastPathChannel_, boost::shared_ptr<Channel>());
}

void ChannelFeeder::cleanupObsoleteFastPathChannel() {
  boost::shared_ptr<Channel> obsolete;
  {
    boost::lock_guard<boost::mutex> lock(fastPathLock_);
    obsolete.swap(obsoleteFastPathChannel_);
  }
  if (obsolete) obsolete->shutdown();
}

void ChannelFeeder::clearFastPathChannel() {
  boost::lock_guard<boost::mutex> lock(fastPathLock_);
  boost::atomic_store(&fastPathChannel_, boost::shared_ptr<Channel>());
}

void ChannelFeeder::shutdownFastPathChannel() {
  boost::lock_guard<boost::mutex> lock(fastPathLock_);
  if (fastPathChannel_) fastPathChannel_->shutdown();
}

bool ChannelFeeder::poisonFastPathChannel() {
  boost::lock_guard<boost::mutex> lock(fastPathLock_);
  return fastPathChannel_ ? fastPathChannel_->poison() : true;
}

boost::shared_ptr<Channel> ChannelFeeder::fastPathChannel() {
  return boost::atomic_load(&fastPathChannel_);
}

boost::system::error_code ChannelFeeder::sendViaFastPath(
    const boost::intrusive_ptr<BufferVector>& message, std::uint32_t mflags,
    std::uint32_t sessionId) {
  boost::shared_ptr<StreamChannel> channel;
  {
    boost::lock_guard<boost::mutex> lock(fastPathLock_);
    channel = boost::dynamic_pointer_cast<StreamChannel>(fastPathChannel_);
    if (!channel) return makeErrorCode(no_channel);
    if (channel->isPoisoned()) return makeErrorCode(service_disabled);
    channel->noteQueuedSend();
  }
  return channel->send(message, mflags, sessionId);
}

std::uint32_t ChannelFeeder::getFastPathChannelStatus() {
  boost::lock_guard<boost::mutex> lock(fastPathLock_);
  auto channel = boost::dynamic_pointer_cast<StreamChannel>(fastPathChannel_);
  return channel ? channel->status() : 0;
}

}  // namespace messaging
}  // namespace net
