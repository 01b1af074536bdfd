#pragma once

#include <atomic>

namespace net {
namespace messaging {

// An intrusive linked queue with many producers and one consumer. `Node` has
// a member `std::atomic<Node*> next`, the link; the queue owns no node.
//
// push() never blocks and never fails and may run on any number of threads at
// once. pop() and peek() must be serialised by the caller (one consumer at a
// time). pop() may return null while a push is half done; the pushed node
// becomes poppable as soon as that push returns.
template <class Node>
class MpscQueue {
 public:
  MpscQueue() : head_(&stub_), tail_(&stub_) {
    stub_.next.store(nullptr, std::memory_order_relaxed);
  }
  MpscQueue(const MpscQueue&) = delete;
  MpscQueue& operator=(const MpscQueue&) = delete;

  void push(Node* node) {
    node->next.store(nullptr, std::memory_order_relaxed);
    Node* previous = tail_.exchange(node, std::memory_order_acq_rel);
    previous->next.store(node, std::memory_order_release);
  }

  // The oldest node, or null when none can be popped now.
  Node* pop() {
    Node* top = head_;
    Node* next = top->next.load(std::memory_order_acquire);
    if (top == &stub_) {
      if (next == nullptr) return nullptr;
      head_ = next;
      top = next;
      next = next->next.load(std::memory_order_acquire);
    }
    if (next != nullptr) {
      head_ = next;
      return top;
    }
    // `top` is the last node: hand it out only after the stub stands behind
    // it, so that the queue never runs empty of links.
    if (top != tail_.load(std::memory_order_acquire)) return nullptr;
    push(&stub_);
    next = top->next.load(std::memory_order_acquire);
    if (next != nullptr) {
      head_ = next;
      return top;
    }
    return nullptr;
  }

  // Non-null when at least one more node can be popped.
  Node* peek() const {
    if (head_ == &stub_) return stub_.next.load(std::memory_order_acquire);
    return head_;
  }

 private:
  Node stub_;
  Node* head_;  // the consumer's end; used by the one consumer only
  std::atomic<Node*> tail_;
};

}  // namespace messaging
}  // namespace net
