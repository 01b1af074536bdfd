#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>

#include "common/thriftio/buffervector.h"
#include "net/messaging/semaphore.h"

namespace net {
namespace messaging {

// One queued message: an entry of the process-wide QueueNodePool that moves
// from the pool's free list into a queue and back. A free node holds no
// references.
struct QueueNode {
  // The link in the pool's free list or in a queue.
  std::atomic<QueueNode*> next{nullptr};
  boost::intrusive_ptr<BufferVector> message;
  // The session semaphore whose count this node holds; null when none.
  boost::intrusive_ptr<Semaphore> semaphore;
  // The share of its destination (SchedulerTree::share) whose count this
  // node holds too; null when none.
  boost::intrusive_ptr<Semaphore> share;
  // The frame's message flags.
  std::uint32_t flags = 0;
  // The session id of the frame: the composite id or the queue's session id.
  std::uint32_t sessionId = 0;
  // Monotonic microseconds when the message was queued.
  std::uint64_t enqueueTime = 0;
  // Total byte size of the message; set by Queue only.
  std::uint64_t size = 0;

  // Gives the semaphore and the share their counts back (if any), then drops
  // them and the message. Throws what Semaphore::post throws.
  void reset();
};

// The fixed set of queue nodes of the process, so that sending allocates
// nothing. The free list is lock-free: any thread may allocate and release at
// any time; a compare-and-swap that loses a race is retried after a short
// spin that grows with each loss, and only a long run of losses yields the
// processor. The pool must outlive every queue that holds its nodes.
class QueueNodePool : private boost::noncopyable {
 public:
  // Makes `count` free nodes. Throws std::bad_alloc.
  explicit QueueNodePool(std::uint32_t count);
  ~QueueNodePool();

  // A free node holding no message, semaphore or share, with enqueueTime 0; null
  // when none is left. The caller owns it until it gives it to release().
  QueueNode* allocate();

  // Resets `node` (its semaphore and share get their counts back) and
  // returns it to the free list. REQUIRES: `node` came from this pool's
  // allocate().
  void release(QueueNode* node);

  std::uint32_t size() const { return count_; }

  // The number of free nodes, by walking the free list. Exact only while no
  // other thread allocates or releases; for tests and diagnostics.
  std::uint32_t available() const;

  // Aborts with context unless the free list is sound (every free node is a
  // node of this pool, appears once and holds no message and no semaphore)
  // and exactly `inUse` nodes are out of the pool: 0 once everything is back.
  // For tests, while no other thread allocates or releases; a no-op in
  // NDEBUG builds (net/messaging/invariants.h).
  void checkInvariants(std::uint32_t inUse = 0) const;

 private:
  // The head word: the address of the first free node in the low 48 bits and
  // a tag, increased by every successful push and pop, in the high 16 bits, so
  // that a node popped and pushed back between a reader's load and its
  // compare-and-swap does not go unnoticed.
  static constexpr int kTagShift = 48;
  static constexpr std::uint64_t kAddressMask = (std::uint64_t{1} << kTagShift) - 1;

  static QueueNode* addressOf(std::uint64_t head) {
    return reinterpret_cast<QueueNode*>(head & kAddressMask);
  }
  static std::uint64_t nextHead(std::uint64_t head, QueueNode* node) {
    return (((head >> kTagShift) + 1) << kTagShift) | reinterpret_cast<std::uintptr_t>(node);
  }

  void push(QueueNode* node);

  const std::uint32_t count_;
  std::unique_ptr<QueueNode[]> nodes_;
  std::atomic<std::uint64_t> head_{0};
};

}  // namespace messaging
}  // namespace net
