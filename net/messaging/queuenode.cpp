#include "net/messaging/queuenode.h"

#include <new>
#include <stdexcept>
#include <thread>

namespace net {
namespace messaging {

void QueueNode::reset() {
  if (semaphore) semaphore->post();
  semaphore.reset();
  message.reset();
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
  std::uint64_t head = head_.load(std::memory_order_acquire);
  for (;;) {
    node->next.store(addressOf(head), std::memory_order_relaxed);
    if (head_.compare_exchange_strong(head, nextHead(head, node), std::memory_order_release,
                                      std::memory_order_acquire)) {
      return;
    }
    std::this_thread::yield();
  }
}

QueueNode* QueueNodePool::allocate() {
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
    std::this_thread::yield();
  }
}

void QueueNodePool::release(QueueNode* node) {
  try {
    node->reset();
  } catch (...) {
    // The node comes back to the pool even when its semaphore refused the
    // count; losing nodes would shrink the pool for good.
    node->semaphore.reset();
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

}  // namespace messaging
}  // namespace net
