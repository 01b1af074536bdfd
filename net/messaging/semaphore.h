#pragma once

#include <atomic>
#include <cstdint>

#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>

namespace net {
namespace messaging {

// A counting semaphore that never blocks: the queue depth of a session. Each
// queued message holds one count from its enqueue until the channel has taken
// it. A semaphore may have a parent; a count is then taken from every
// semaphore of the chain or from none.
//
// Reference counted (boost::intrusive_ptr, atomic count 0 at construction);
// the last release drops the parent reference and deletes the semaphore.
// Thread-safety: every operation may be called from any thread.
class Semaphore : private boost::noncopyable {
 public:
  static constexpr std::int32_t kMaxCount = 2147483647;

  // Throws std::runtime_error "Could not initialize semaphore" when
  // `initialCount` is negative.
  Semaphore(int initialCount, boost::intrusive_ptr<Semaphore> parent);
  ~Semaphore();

  // Takes one count here and along the parent chain without waiting. True
  // when every semaphore of the chain gave one; false otherwise, and then no
  // count stays taken.
  bool tryWait();

  // Gives one count back along the chain, the root first. Throws
  // std::runtime_error "Could not post to semaphore" when a count would pass
  // kMaxCount; the counts given back before that stay given back.
  void post();

  // The current count of this semaphore alone; a snapshot for diagnostics.
  std::int32_t count() const { return count_.load(std::memory_order_relaxed); }

  const boost::intrusive_ptr<Semaphore>& parent() const { return parent_; }

 private:
  friend void intrusive_ptr_add_ref(Semaphore* semaphore) noexcept;
  friend void intrusive_ptr_release(Semaphore* semaphore) noexcept;

  // This semaphore only.
  bool take();
  void give();

  std::atomic<std::int32_t> count_;
  const boost::intrusive_ptr<Semaphore> parent_;
  std::atomic<std::uint32_t> references_{0};
};

void intrusive_ptr_add_ref(Semaphore* semaphore) noexcept;
void intrusive_ptr_release(Semaphore* semaphore) noexcept;

}  // namespace messaging
}  // namespace net
