#include "net/messaging/sessiontable.h"

#include <mutex>
#include <utility>

#include <boost/thread/shared_lock_guard.hpp>

namespace net {
namespace messaging {

RedundantSessionJoin::RedundantSessionJoin(std::uint32_t number)
    : std::runtime_error("This process has already joined session " + std::to_string(number)) {}

SessionTable::SessionTable() : slots_(std::make_unique<Slots>()) {}

SessionTable::~SessionTable() = default;

void SessionTable::add(std::uint32_t number, const boost::shared_ptr<SessionCallback>& callback,
                       std::uint32_t flags) {
  // A number from outside the 16-bit range would index past the table.
  if (number >= kSlotCount) {
    throw std::out_of_range("session number " + std::to_string(number) + " out of range");
  }
  std::unique_lock<boost::shared_mutex> lock(mutex_);
  Slot& slot = (*slots_)[number];
  if (slot.callback) throw RedundantSessionJoin(number);
  slot.callback = callback;
  slot.flags = flags;
}

SessionTable::Slot SessionTable::lookup(std::uint16_t number) const {
  boost::shared_lock_guard<boost::shared_mutex> lock(mutex_);
  return (*slots_)[number];
}

void SessionTable::remove(std::uint32_t number) {
  if (number >= kSlotCount) return;
  boost::shared_ptr<SessionCallback> doomed;
  std::unique_lock<boost::shared_mutex> lock(mutex_);
  Slot& slot = (*slots_)[number];
  doomed.swap(slot.callback);
  slot.flags = 0;
  lock.unlock();
}

void SessionTable::clear() {
  // Allocated before the lock so that the exclusive section is only the swap.
  auto fresh = std::make_unique<Slots>();
  {
    std::unique_lock<boost::shared_mutex> lock(mutex_);
    for (std::uint32_t i = 0; i < kSlotCount; ++i) std::swap((*slots_)[i], (*fresh)[i]);
  }
  // `fresh` now holds the old callbacks; they are released here, unlocked.
}

}  // namespace messaging
}  // namespace net
