/*
 * Counts without blocking, using compare-exchange loops on one atomic per semaphore. tryWait()
 * climbs from child to root and undoes its own step on failure, while post() works from the root
 * down.
 */
#include "net/messaging/semaphore.h"

#include <stdexcept>
#include <utility>

namespace net {
namespace messaging {

namespace {

std::int32_t checkedInitialCount(int initialCount) {
  if (initialCount < 0) throw std::runtime_error("Could not initialize semaphore");
  return initialCount;
}

}  // namespace

Semaphore::Semaphore(int initialCount, boost::intrusive_ptr<Semaphore> parent)
    : count_(checkedInitialCount(initialCount)), parent_(std::move(parent)) {}

Semaphore::~Semaphore() = default;

bool Semaphore::take() {
  std::int32_t current = count_.load(std::memory_order_relaxed);
  // A failed exchange reloads `current`, so the test for a positive count is repeated and the
  // count never drops below zero.
  while (current > 0) {
    if (count_.compare_exchange_weak(current, current - 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void Semaphore::give() {
  std::int32_t current = count_.load(std::memory_order_relaxed);
  for (;;) {
    if (current == kMaxCount) throw std::runtime_error("Could not post to semaphore");
    if (count_.compare_exchange_weak(current, current + 1, std::memory_order_release,
                                     std::memory_order_relaxed)) {
      return;
    }
  }
}

bool Semaphore::tryWait() {
  if (!take()) return false;
  if (!parent_ || parent_->tryWait()) return true;
  // With counts child 2 and parent 0, the child falls to 1, the parent refuses, and this restores
  // 2.
  give();
  return false;
}

void Semaphore::post() {
  // Parent first: a count visible in the child is then already backed by the parent.
  if (parent_) parent_->post();
  give();
}

void intrusive_ptr_add_ref(Semaphore* semaphore) noexcept {
  semaphore->references_.fetch_add(1, std::memory_order_relaxed);
}

void intrusive_ptr_release(Semaphore* semaphore) noexcept {
  if (semaphore->references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete semaphore;
}

}  // namespace messaging
}  // namespace net
