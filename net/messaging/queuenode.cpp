#include "net/messaging/queuenode.h"

#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/messaging/invariants.h"

namespace net {
namespace messaging {

namespace {

// Waits a little after a lost compare-and-swap. The other thread's update
// takes a few cycles, so a short, growing spin lets it finish without a
// system call; yielding to the kernel first (one sched_yield per loss) cost
// more than the contention itself.
class Backoff {
 public:
  void pause() {
    if (spins_ <= kMaxSpins) {
      for (unsigned i = 0; i < spins_; ++i) relax();
      spins_ *= 2;
    } else {
      std::this_thread::yield();
    }
  }

 private:
  static constexpr unsigned kMaxSpins = 64;

  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
  }

  unsigned spins_ = 1;
};

}  // namespace

void QueueNode::reset() {
  // Both taken out first (a moved-from pointer is null): a post that throws
  // leaves nothing to be posted twice.
  const boost::intrusive_ptr<Semaphore> session = std::move(semaphore);
  const boost::intrusive_ptr<Semaphore> destination = std::move(share);
  message.reset();
  if (destination) destination->post();
  if (session) session->post();
}

QueueNodePool::QueueNodePool(std::uint32_t count) : count_(count), nodes_(new QueueNode[count]) {
  if (count != 0 && (reinterpret_cast<std::uintptr_t>(&nodes_[count - 1]) & ~kAddressMask) != 0) {
    throw std::runtime_error("queue node addresses do not fit in 48 bits");
  }
  // Array order, so that the first allocation returns the last node.
  for (std::uint32_t i = 0; i < count; ++i) push(&nodes_[i]);
}

QueueNodePool::~QueueNodePool() = default;

void QueueNodePool::push(QueueNode* node) {
  Backoff backoff;
  std::uint64_t head = head_.load(std::memory_order_acquire);
  for (;;) {
    node->next.store(addressOf(head), std::memory_order_relaxed);
    if (head_.compare_exchange_strong(head, nextHead(head, node), std::memory_order_release,
                                      std::memory_order_acquire)) {
      return;
    }
    backoff.pause();
  }
}

QueueNode* QueueNodePool::allocate() {
  Backoff backoff;
  std::uint64_t head = head_.load(std::memory_order_acquire);
  for (;;) {
    QueueNode* first = addressOf(head);
    if (first == nullptr) return nullptr;
    // `first` may be taken and reused by another thread meanwhile; its link is
    // then stale, but the tag makes the swap below fail.
    QueueNode* next = first->next.load(std::memory_order_acquire);
    if (head_.compare_exchange_strong(head, nextHead(head, next), std::memory_order_acquire,
                                      std::memory_order_acquire)) {
      first->enqueueTime = 0;
      return first;
    }
    backoff.pause();
  }
}

void QueueNodePool::release(QueueNode* node) {
  try {
    node->reset();
  } catch (...) {
    // The node comes back to the pool even when its semaphore refused the
    // count; losing nodes would shrink the pool for good.
    node->semaphore.reset();
    node->share.reset();
    node->message.reset();
    push(node);
    throw;
  }
  push(node);
}

std::uint32_t QueueNodePool::available() const {
  std::uint32_t free = 0;
  for (QueueNode* node = addressOf(head_.load(std::memory_order_acquire)); node != nullptr;
       node = node->next.load(std::memory_order_acquire)) {
    ++free;
  }
  return free;
}

void QueueNodePool::checkInvariants(std::uint32_t inUse) const {
#if NET_CHECK_INVARIANTS_ENABLED
  const QueueNode* const first = nodes_.get();
  std::vector<bool> seen(count_, false);
  std::uint32_t free = 0;
  for (QueueNode* node = addressOf(head_.load(std::memory_order_acquire)); node != nullptr;
       node = node->next.load(std::memory_order_acquire)) {
    const std::string context = "free node " + std::to_string(free) + " of " +
                                std::to_string(count_) + ", " + std::to_string(inUse) +
                                " expected in use";
    NET_INVARIANT(node >= first && node < first + count_, context);
    const std::size_t index = static_cast<std::size_t>(node - first);
    NET_INVARIANT(!seen[index], context);
    seen[index] = true;
    NET_INVARIANT(!node->message && !node->semaphore && !node->share, context);
    ++free;
  }
  const std::string context = std::to_string(free) + " free of " + std::to_string(count_) + ", " +
                              std::to_string(inUse) + " expected in use";
  NET_INVARIANT(free + inUse == count_, context);
#else
  (void)inUse;
#endif
}

}  // namespace messaging
}  // namespace net
