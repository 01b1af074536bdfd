#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/mutex.h"
#include "net/messaging/semaphore.h"

namespace net {
namespace messaging {

class Channel;
struct QueueNode;
class QueueNodePool;
class MessageConsumer;

// The record at the top of a scheduler tree (one per peer): the tree's lock,
// the node pool its queues use, the share of that pool the tree's messages
// may hold together, and the tree's enabled and verified flags.
//
// The tree lock is held shared while messages are enqueued, notified and
// dequeued anywhere in the tree, and exclusively while the tree's shape (or
// the root's channel table) changes. Not recursive. The levels of the tree
// keep their links under the root's lock; the calls that run under it
// (notify, dequeue, detach) tell the analysis so with treeLock().assert*().
class SchedulerTree : private boost::noncopyable {
 public:
  static constexpr std::uint32_t kEnabled = 0x1;   // queues accept messages
  static constexpr std::uint32_t kVerified = 0x2;  // the peer has been verified

  // `pool` is not owned and must outlive the tree. `share`, when given, is
  // held by every message queued in the tree, on top of its session's count,
  // until the message leaves its queue: its count is what the tree's queues
  // may hold of the pool together. Null: no bound of the tree's own.
  // Disabled and unverified.
  explicit SchedulerTree(QueueNodePool* pool, boost::intrusive_ptr<Semaphore> share = nullptr)
      : pool_(pool), share_(std::move(share)) {}
  virtual ~SchedulerTree() = default;

  kelda::SharedMutex& treeLock() const RETURN_CAPABILITY(treeLock_) { return treeLock_; }
  QueueNodePool* pool() const { return pool_; }
  // The tree's share of the pool; null when it has none. Fixed.
  const boost::intrusive_ptr<Semaphore>& share() const { return share_; }

  std::uint32_t flags() const { return flags_.load(std::memory_order_acquire); }
  bool isEnabled() const { return (flags() & kEnabled) != 0; }
  bool isVerified() const { return (flags() & kVerified) != 0; }

  // Sets or clears the enabled flag. Any thread.
  void setEnabled(bool enabled) {
    if (enabled) {
      flags_.fetch_or(kEnabled, std::memory_order_acq_rel);
    } else {
      flags_.fetch_and(~kEnabled, std::memory_order_acq_rel);
    }
  }
  // Sets the verified flag; nothing clears it. Any thread.
  void setVerified() { flags_.fetch_or(kVerified, std::memory_order_acq_rel); }

 protected:
  mutable kelda::SharedMutex treeLock_;

 private:
  QueueNodePool* const pool_;
  const boost::intrusive_ptr<Semaphore> share_;
  std::atomic<std::uint32_t> flags_{0};
};

// Anything a consumer can take queued messages from: a queue or a scheduler.
// Producers have no reference count of their own here; their owners keep
// them alive.
class MessageProducer {
 public:
  virtual ~MessageProducer() = default;

  // Connects this producer to `consumer`, which identifies it by `cookie` in
  // later calls. Keeps a reference to the consumer (dropping a previous one)
  // and returns the consumer's tree. Called with the tree lock held
  // exclusively by whoever wires the producer in.
  virtual SchedulerTree* attach(const boost::intrusive_ptr<MessageConsumer>& consumer,
                                void* cookie) = 0;

  // The next queued node, or null; `more` tells whether this producer has
  // another one. The caller owns the node and returns it to the pool. Called
  // with the tree lock held shared, by one consumer at a time.
  virtual QueueNode* dequeue(bool& more) = 0;
};

// Anything producers attach to: a scheduler or the root of a tree.
// Reference counted (boost::intrusive_ptr, atomic, 0 at construction); the
// last release deletes it. Attached producers hold a reference each.
class MessageConsumer {
 public:
  // The tree this consumer belongs to.
  virtual SchedulerTree* root() = 0;

  // Forgets the producer attached with `cookie`. Called with the tree lock
  // held exclusively.
  virtual void detach(void* cookie, MessageProducer* producer) = 0;

  // The producer attached with `cookie` has become non-empty; `priority` is
  // that of the queue that received the message. Returns the channel to wake
  // (empty when none): the caller wakes it once it has released the tree
  // lock, so that no lock of the tree is held while a channel takes its own.
  // REQUIRES: the tree lock held shared. Called on any thread, possibly many
  // at once.
  virtual boost::shared_ptr<Channel> notify(void* cookie, MessageProducer* producer,
                                            int priority) = 0;

  virtual ~MessageConsumer() = default;

 protected:
  MessageConsumer() = default;
  MessageConsumer(const MessageConsumer&) = delete;
  MessageConsumer& operator=(const MessageConsumer&) = delete;

 private:
  friend void intrusive_ptr_add_ref(MessageConsumer* consumer) noexcept {
    consumer->references_.fetch_add(1, std::memory_order_relaxed);
  }
  friend void intrusive_ptr_release(MessageConsumer* consumer) noexcept {
    if (consumer->references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete consumer;
  }

  std::atomic<std::uint32_t> references_{0};
};

}  // namespace messaging
}  // namespace net
