#pragma once

#include <atomic>
#include <cstdint>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/mutex.h"
#include "net/messaging/channel.h"
#include "net/messaging/messageproducer.h"
#include "net/messaging/queuenode.h"
#include "net/messaging/semaphore.h"

namespace net {
namespace messaging {

class PrioScheduler;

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
// Lifetime towards channels: a channel started with this feeder (the framed
// channel) takes messages from it until it is shut down; it says so with
// acquireChannelUse() at start and releaseChannelUse() once it has stopped
// for good. The owner therefore shuts its channels down before it lets the
// feeder go; a feeder destroyed while a channel still uses it ends the
// process rather than leave that channel a dangling pointer.
//
// Thread-safety: any thread. The tree lock guards the channel table, the
// producers and the two mode flags (changes exclusive, reads shared);
// `dequeueLock_` makes the feeder the one consumer of its producers;
// `fastPathLock_` guards the FastPath slots. Table slots and FastPath slots
// are also read and written atomically, so that isChannelUsable() needs no
// lock. Lock order: a channel's own lock, tree lock, dequeue lock;
// fastPathLock_ before a FastPath channel's locks. No lock of the feeder is
// held while a channel is woken, shut down or joined; notify() hands the
// channel to wake back to the queue, which wakes it after the tree lock.
class ChannelFeeder : public MessageConsumer, public SchedulerTree {
 public:
  // `pool` is not owned and must outlive the feeder. `share`: the count of
  // the pool's nodes that the peer's queued messages may hold together
  // (SchedulerTree::share); null for no bound of the peer's own. Disabled,
  // unverified, no producer, no channel.
  explicit ChannelFeeder(QueueNodePool* pool, boost::intrusive_ptr<Semaphore> share = nullptr);
  // Ends the process when an obsolete FastPath channel was not cleaned up.
  ~ChannelFeeder() override;

  // Attaches `producer` for mode `index` (0 or 1). Only a priority
  // scheduler can be attached: the feeder takes messages from it by priority
  // (PrioScheduler::dequeueAt). Ends the process when that mode has a
  // producer already or the index is not 0 or 1.
  void attach(PrioScheduler* producer, int index) EXCLUDES(treeLock_);

  // The channel registered at (priority, mode); empty when none.
  boost::shared_ptr<Channel> getChannel(int priority, int mode) EXCLUDES(treeLock_);
  // Registers `channel` at (priority, mode), releasing the old one, then wakes
  // it. Ends the process for a slot outside priorities 1..3 and modes 0..1.
  void setChannel(const boost::shared_ptr<Channel>& channel, int priority, int mode)
      EXCLUDES(treeLock_);
  // Moves the channel registered at (priority, mode) out.
  boost::shared_ptr<Channel> takeChannel(int priority, int mode) EXCLUDES(treeLock_);
  // Empties the first slot of priorities 1..3 of the channel's own mode that
  // holds this very channel; false when none does.
  bool removeChannel(const boost::shared_ptr<Channel>& channel) EXCLUDES(treeLock_);

  // Priority 5: a FastPath channel exists and is usable; otherwise a channel
  // is registered at (priority, mode), ready and usable. Takes no lock: safe
  // inside visitChannels() predicates.
  bool isChannelUsable(int priority, int mode);
  // How many of the priorities 1..3 are usable in `mode`.
  int countUsableChannels(int mode) EXCLUDES(treeLock_);

  void setMultiSocket(bool multiSocket) EXCLUDES(treeLock_);
  void setSecureMode(bool secureMode) EXCLUDES(treeLock_);

  // Calls `visit` with every registered channel, mode 0 then 1, priority 1 to
  // 3, as registered when the call began; stops when it returns false.
  // Otherwise the FastPath channel is visited last (its result ignored).
  // `visit` runs without the feeder's locks, so it may ask the channels and
  // the feeder anything.
  void visitChannels(boost::function<bool(const Channel&)> visit)
      EXCLUDES(treeLock_, fastPathLock_);

  // Marks the tree verified and verifies every registered channel (the
  // secure ones only in secure mode) and the FastPath channel.
  void setVerified() EXCLUDES(treeLock_);

  // The next message for the channel of (priority, mode), or null. The caller
  // owns the node and returns it with QueueNodePool::release once the message
  // is sent or dropped. Any thread; never waits for messages.
  QueueNode* dequeueForChannel(int priority, int mode) EXCLUDES(treeLock_, dequeueLock_);

  // FastPath slots.
  // Ends the process unless `channel` has priority 5 and the slot is empty.
  void addFastPathChannel(const boost::shared_ptr<Channel>& channel) EXCLUDES(fastPathLock_);
  // Poisons the FastPath channel and parks it for clean-up. Ends the process
  // when one is parked already.
  void setObsoleteFastPathChannel() EXCLUDES(fastPathLock_);
  // Shuts the parked channel down (outside the lock) and drops it.
  void cleanupObsoleteFastPathChannel() EXCLUDES(fastPathLock_);
  // Drops the FastPath channel (outside the lock).
  void clearFastPathChannel() EXCLUDES(fastPathLock_);
  // Shuts the FastPath channel down, if any, and keeps it. The channel is
  // taken under the lock and shut down (its thread joined) outside it.
  void shutdownFastPathChannel() EXCLUDES(fastPathLock_);
  // The FastPath channel's poison() result; true when there is none.
  bool poisonFastPathChannel() EXCLUDES(fastPathLock_);
  boost::shared_ptr<Channel> fastPathChannel();

  // Hands `message` (with the session's send value `mflags` and its
  // `sessionId`) to the FastPath channel: messaging error 2 "no message
  // channel available" when there is none (or it is not a StreamChannel), 15
  // "service disabled" when it is poisoned, else the channel's answer. The
  // channel is called outside fastPathLock_. Any thread.
  boost::system::error_code sendViaFastPath(const boost::intrusive_ptr<BufferVector>& message,
                                            std::uint32_t mflags, std::uint32_t sessionId)
      EXCLUDES(fastPathLock_);
  // The FastPath channel's status word; 0 when there is none.
  std::uint32_t getFastPathChannelStatus() EXCLUDES(fastPathLock_);

  // A channel started with this feeder takes messages from it from now on.
  void acquireChannelUse() { channelUsers_.fetch_add(1, std::memory_order_relaxed); }
  // That channel has stopped for good: it never touches the feeder again.
  void releaseChannelUse() { channelUsers_.fetch_sub(1, std::memory_order_acq_rel); }

  // Which mode the next dequeue without secure mode tries first is shared by
  // every feeder of the process; tests put it back to its value at program
  // start (clear first), so that what they see does not depend on the tests
  // that ran before. Not for production code.
  static void resetModeTurnForTesting();

  // MessageConsumer
  SchedulerTree* root() override { return this; }
  // REQUIRES: the tree lock held exclusively. Ends the process when `cookie`
  // is not this feeder or `producer` is not attached.
  void detach(void* cookie, MessageProducer* producer) override;
  // The channel that serves the producer's mode at `priority` (the priority-1
  // channel without multi-socket), for the caller to wake once it has
  // released the tree lock. REQUIRES: the tree lock held shared.
  boost::shared_ptr<Channel> notify(void* cookie, MessageProducer* producer, int priority) override;

 private:
  static bool validSlot(int priority, int mode) {
    return priority >= 1 && priority <= 3 && (mode == 0 || mode == 1);
  }
  boost::shared_ptr<Channel> loadChannel(int priority, int mode) const;
  void storeChannel(int priority, int mode, boost::shared_ptr<Channel> channel);

  PrioScheduler* producers_[2] GUARDED_BY(treeLock_) = {nullptr, nullptr};
  // Written under the tree lock held exclusively; read through atomic loads
  // anywhere (isChannelUsable() takes no lock).
  boost::shared_ptr<Channel> channels_[2][4];
  bool multiSocket_ GUARDED_BY(treeLock_) = false;
  std::atomic<bool> secureMode_{false};  // written under the tree lock
  mutable kelda::Mutex fastPathLock_;
  // Written under fastPathLock_; read through atomic loads anywhere.
  boost::shared_ptr<Channel> fastPathChannel_;
  boost::shared_ptr<Channel> obsoleteFastPathChannel_ GUARDED_BY(fastPathLock_);
  kelda::Mutex dequeueLock_ ACQUIRED_AFTER(treeLock_);
  // Channels started with this feeder that may still take messages from it.
  std::atomic<int> channelUsers_{0};
};

}  // namespace messaging
}  // namespace net
