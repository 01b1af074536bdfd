#include "net/messaging/channelfeeder.h"

#include <utility>
#include <vector>

#include <boost/smart_ptr/shared_ptr.hpp>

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

ChannelFeeder::ChannelFeeder(QueueNodePool* pool, boost::intrusive_ptr<Semaphore> share)
    : SchedulerTree(pool, std::move(share)) {}

ChannelFeeder::~ChannelFeeder() {
  // Nobody else holds a reference any more; the lock only satisfies the
  // analysis.
  kelda::MutexLock lock(fastPathLock_);
  if (obsoleteFastPathChannel_)
    KELDA_ABORT("ChannelFeeder obsolete FastPath channel not cleaned up");
  // A channel that still takes messages from this feeder would read freed
  // memory: its owner let the feeder go before shutting the channel down.
  if (channelUsers_.load(std::memory_order_acquire) != 0)
    KELDA_ABORT("ChannelFeeder destroyed while a started channel still uses it");
}

void ChannelFeeder::resetModeTurnForTesting() {
  modeTurn.store(1, std::memory_order_relaxed);
}

boost::shared_ptr<Channel> ChannelFeeder::loadChannel(int priority, int mode) const {
  return boost::atomic_load(&channels_[mode][priority]);
}

void ChannelFeeder::storeChannel(int priority, int mode, boost::shared_ptr<Channel> channel) {
  boost::atomic_store(&channels_[mode][priority], std::move(channel));
}

void ChannelFeeder::attach(PrioScheduler* producer, int index) {
  kelda::WriterLock lock(treeLock_);
  if ((index != 0 && index != 1) || producers_[index] != nullptr) KELDA_ABORT("");
  producers_[index] = producer;
  producer->attach(boost::intrusive_ptr<MessageConsumer>(this), this);
}

void ChannelFeeder::detach(void* cookie, MessageProducer* producer) {
  // The producer's destructor holds the tree lock exclusively.
  treeLock_.assertHeld();
  if (cookie != this) KELDA_ABORT("");
  if (producers_[0] == producer) {
    producers_[0] = nullptr;
  } else if (producers_[1] == producer) {
    producers_[1] = nullptr;
  } else {
    KELDA_ABORT("");
  }
}

boost::shared_ptr<Channel> ChannelFeeder::notify(void* /*cookie*/, MessageProducer* producer,
                                                 int priority) {
  // The queue that received the message holds the tree lock shared.
  treeLock_.assertReaderHeld();
  const int mode = secureMode_.load(std::memory_order_relaxed) && producer != producers_[0] ? 1 : 0;
  // A peer with one connection uses its priority-1 channel for everything.
  const int slot = multiSocket_ ? priority : 1;
  if (!validSlot(slot, mode)) return nullptr;
  return loadChannel(slot, mode);
}

boost::shared_ptr<Channel> ChannelFeeder::getChannel(int priority, int mode) {
  if (!validSlot(priority, mode)) return nullptr;
  kelda::ReaderLock lock(treeLock_);
  return loadChannel(priority, mode);
}

void ChannelFeeder::setChannel(const boost::shared_ptr<Channel>& channel, int priority, int mode) {
  if (!validSlot(priority, mode)) KELDA_ABORT("Invalid channel slot");
  boost::shared_ptr<Channel> old;
  {
    kelda::WriterLock lock(treeLock_);
    old = loadChannel(priority, mode);
    storeChannel(priority, mode, channel);
  }
  old.reset();
  if (channel) channel->wakeSender();
}

boost::shared_ptr<Channel> ChannelFeeder::takeChannel(int priority, int mode) {
  if (!validSlot(priority, mode)) return nullptr;
  kelda::WriterLock lock(treeLock_);
  boost::shared_ptr<Channel> channel = loadChannel(priority, mode);
  storeChannel(priority, mode, nullptr);
  return channel;
}

bool ChannelFeeder::removeChannel(const boost::shared_ptr<Channel>& channel) {
  if (!channel) return false;
  const int mode = channel->mode();
  if (mode != 0 && mode != 1) return false;
  kelda::WriterLock lock(treeLock_);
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
  kelda::WriterLock lock(treeLock_);
  int usable = 0;
  for (int priority = 1; priority <= 3; ++priority) {
    if (isChannelUsable(priority, mode)) ++usable;
  }
  return usable;
}

void ChannelFeeder::setMultiSocket(bool multiSocket) {
  kelda::WriterLock lock(treeLock_);
  multiSocket_ = multiSocket;
}

void ChannelFeeder::setSecureMode(bool secureMode) {
  kelda::WriterLock lock(treeLock_);
  secureMode_.store(secureMode, std::memory_order_relaxed);
}

void ChannelFeeder::visitChannels(boost::function<bool(const Channel&)> visit) {
  // The channels are taken out under the locks and visited without them: a
  // predicate asking a framed channel anything takes the channel's lock, and a
  // sending channel holds that lock while it takes the tree lock.
  std::vector<boost::shared_ptr<Channel>> channels;
  channels.reserve(6);
  {
    kelda::WriterLock lock(treeLock_);
    for (int mode = 0; mode < 2; ++mode) {
      for (int priority = 1; priority <= 3; ++priority) {
        boost::shared_ptr<Channel> channel = loadChannel(priority, mode);
        if (channel) channels.push_back(std::move(channel));
      }
    }
  }
  for (const auto& channel : channels) {
    if (!visit(*channel)) return;
  }
  boost::shared_ptr<Channel> fastPath;
  {
    kelda::MutexLock lock(fastPathLock_);
    fastPath = fastPathChannel_;
  }
  if (fastPath) visit(*fastPath);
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
  kelda::ReaderLock lock(treeLock_);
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
  PrioScheduler* other = secure ? nullptr : producers_[1 - first];

  kelda::MutexLock dequeue(dequeueLock_);
  bool more = false;
  QueueNode* node = nullptr;
  if (multiSocket_) {
    node = producers_[first]->dequeueAt(priority, more);
    if (node == nullptr && other != nullptr) node = other->dequeueAt(priority, more);
  } else {
    node = producers_[first]->dequeue(more);
    if (node == nullptr && other != nullptr) node = other->dequeue(more);
  }
  return node;
}

void ChannelFeeder::addFastPathChannel(const boost::shared_ptr<Channel>& channel) {
  if (channel->priority() != kPriorityFastPath) KELDA_ABORT("Incorrect fastPathChannel priority");
  kelda::MutexLock lock(fastPathLock_);
  if (fastPathChannel_) KELDA_ABORT("Attempt to overwrite fastPathChannel");
  boost::atomic_store(&fastPathChannel_, channel);
}

void ChannelFeeder::setObsoleteFastPathChannel() {
  kelda::MutexLock lock(fastPathLock_);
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
    kelda::MutexLock lock(fastPathLock_);
    obsolete.swap(obsoleteFastPathChannel_);
  }
  if (obsolete) obsolete->shutdown();
}

void ChannelFeeder::clearFastPathChannel() {
  boost::shared_ptr<Channel> old;
  {
    kelda::MutexLock lock(fastPathLock_);
    old = boost::atomic_exchange(&fastPathChannel_, boost::shared_ptr<Channel>());
  }
  // Released outside the lock: the last reference runs the channel's
  // destructor.
}

void ChannelFeeder::shutdownFastPathChannel() {
  boost::shared_ptr<Channel> channel;
  {
    kelda::MutexLock lock(fastPathLock_);
    channel = fastPathChannel_;
  }
  // Outside the lock: the shutdown joins the channel's receive thread, which
  // may need the feeder meanwhile.
  if (channel) channel->shutdown();
}

bool ChannelFeeder::poisonFastPathChannel() {
  kelda::MutexLock lock(fastPathLock_);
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
    kelda::MutexLock lock(fastPathLock_);
    channel = boost::dynamic_pointer_cast<StreamChannel>(fastPathChannel_);
    if (!channel) return makeErrorCode(no_channel);
    if (channel->isPoisoned()) return makeErrorCode(service_disabled);
    channel->noteQueuedSend();
  }
  return channel->send(message, mflags, sessionId);
}

std::uint32_t ChannelFeeder::getFastPathChannelStatus() {
  kelda::MutexLock lock(fastPathLock_);
  auto channel = boost::dynamic_pointer_cast<StreamChannel>(fastPathChannel_);
  return channel ? channel->status() : 0;
}

}  // namespace messaging
}  // namespace net
