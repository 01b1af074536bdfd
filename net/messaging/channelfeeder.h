#pragma once

#include <atomic>
#include <cstdint>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "net/messaging/channel.h"
#include "net/messaging/messageproducer.h"
#include "net/messaging/queuenode.h"

namespace net {
namespace messaging {

// The root of a peer's scheduler trees and the meeting point of senders and
// channels: the peer's two priority schedulers (one per ChannelMode) attach
// to it, the peer's channels are registered in it by (priority, mode) and
// take their next message from it. It decides which channel a notification
// wakes and which producer a channel's next message comes from, according to
// the peer's negotiated multi-socket and secure modes. It also holds the
// peer's FastPath channel.
//
// Created by the peer with the process's node pool and held by
// boost::intrusive_ptr (attached producers hold references too).
//
// Thread-safety: any thread. The tree lock guards the channel table, the
// producers and the two mode flags (changes exclusive, reads shared);
// `dequeueLock_` makes the feeder the one consumer of its producers;
// `fastPathLock_` guards the FastPath slots. Table slots and FastPath slots
// are also read and written atomically, so that isChannelUsable() needs no
// lock. Lock order: a channel's own lock, tree lock, dequeue lock;
// fastPathLock_ before a FastPath channel's locks. notify() and setChannel()
// release the tree lock before they wake a channel.
class ChannelFeeder : public MessageConsumer, public SchedulerTree {
 public:
  // `pool` is not owned and must outlive the feeder. Disabled, unverified,
  // no producer, no channel.
  explicit ChannelFeeder(QueueNodePool* pool);
  // Ends the process when an obsolete FastPath channel was not cleaned up.
  ~ChannelFeeder() override;

  // Attaches `producer` (a priority scheduler) for mode `index` (0 or 1).
  // Ends the process when that mode has a producer already.
  void attach(MessageProducer* producer, int index);

  // The channel registered at (priority, mode); empty when none.
  boost::shared_ptr<Channel> getChannel(int priority, int mode);
  // Registers `channel` at (priority, mode), releasing the old one, then wakes
  // it. Ends the process for a slot outside priorities 1..3 and modes 0..1.
  void setChannel(const boost::shared_ptr<Channel>& channel, int priority, int mode);
  // Moves the channel registered at (priority, mode) out.
  boost::shared_ptr<Channel> takeChannel(int priority, int mode);
  // Empties the first slot of priorities 1..3 of the channel's own mode that
  // holds this very channel; false when none does.
  bool removeChannel(const boost::shared_ptr<Channel>& channel);

  // Priority 5: a FastPath channel exists and is usable; otherwise a channel
  // is registered at (priority, mode), ready and usable. Takes no lock: safe
  // inside visitChannels() predicates.
  bool isChannelUsable(int priority, int mode);
  // How many of the priorities 1..3 are usable in `mode`.
  int countUsableChannels(int mode);

  void setMultiSocket(bool multiSocket);
  void setSecureMode(bool secureMode);

  // Calls `visit` with every registered channel, mode 0 then 1, priority 1 to
  // 3, under the tree lock held exclusively; stops when it returns false.
  // Otherwise the FastPath channel is visited last (its result ignored).
  void visitChannels(boost::function<bool(const Channel&)> visit);

  // Marks the tree verified and verifies every registered channel (the
  // secure ones only in secure mode) and the FastPath channel.
  void setVerified();

  // The next message for the channel of (priority, mode), or null. The caller
  // owns the node and returns it with QueueNodePool::release once the message
  // is sent or dropped. Any thread; never waits for messages.
  QueueNode* dequeueForChannel(int priority, int mode);

  // FastPath slots.
  // Ends the process unless `channel` has priority 5 and the slot is empty.
  void addFastPathChannel(const boost::shared_ptr<Channel>& channel);
  // Poisons the FastPath channel and parks it for clean-up. Ends the process
  // when one is parked already.
  void setObsoleteFastPathChannel();
  // Shuts the parked channel down (outside the lock) and drops it.
  void cleanupObsoleteFastPathChannel();
  void clearFastPathChannel();
  void shutdownFastPathChannel();
  // The FastPath channel's poison() result; true when there is none.
  bool poisonFastPathChannel();
  boost::shared_ptr<Channel> fastPathChannel();

  // Hands `message` (with the session's send value `mflags` and its
  // `sessionId`) to the FastPath channel: messaging error 2 "no message
  // channel available" when there is none (or it is not a StreamChannel), 15
  // "service disabled" when it is poisoned, else the channel's answer. The
  // channel is called outside fastPathLock_. Any thread.
  boost::system::error_code sendViaFastPath(const boost::intrusive_ptr<BufferVector>& message,
                                            std::uint32_t mflags, std::uint32_t sessionId);
  // The FastPath channel's status word; 0 when there is none.
  std::uint32_t getFastPathChannelStatus();

  // MessageConsumer
  SchedulerTree* root() override { return this; }
  // REQUIRES: the tree lock held exclusively. Ends the process when `cookie`
  // is not this feeder or `producer` is not attached.
  void detach(void* cookie, MessageProducer* producer) override;
  // Wakes the channel that serves the producer's mode at `priority` (the
  // priority-1 channel without multi-socket). Releases `lock` first.
  void notify(void* cookie, MessageProducer* producer, TreeSharedLock* lock, int priority) override;

 private:
  static bool validSlot(int priority, int mode) {
    return priority >= 1 && priority <= 3 && (mode == 0 || mode == 1);
  }
  boost::shared_ptr<Channel> loadChannel(int priority, int mode) const;
  void storeChannel(int priority, int mode, boost::shared_ptr<Channel> channel);

  MessageProducer* producers_[2] = {nullptr, nullptr};  // guarded by the tree lock
  boost::shared_ptr<Channel> channels_[2][4];           // guarded by the tree lock; atomic access
  bool multiSocket_ = false;                            // guarded by the tree lock
  std::atomic<bool> secureMode_{false};                 // written under the tree lock
  boost::shared_ptr<Channel> fastPathChannel_;          // guarded by fastPathLock_; atomic access
  boost::shared_ptr<Channel> obsoleteFastPathChannel_;  // guarded by fastPathLock_
  boost::mutex fastPathLock_;
  boost::mutex dequeueLock_;
};

}  // namespace messaging
}  // namespace net
