#include "net/messaging/sessiontable.h"

#include <utility>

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
  kelda::WriterLock lock(mutex_);
  Slot& slot = (*slots_)[number];
  if (slot.callback) throw RedundantSessionJoin(number);
  slot.callback = callback;
  slot.flags = flags;
}

SessionTable::Slot SessionTable::lookup(std::uint16_t number) const {
  kelda::ReaderLock lock(mutex_);
  return (*slots_)[number];
}

void SessionTable::remove(std::uint32_t number) {
  if (number >= kSlotCount) return;
  // Released after the lock: the callback's destructor may use the table.
  boost::shared_ptr<SessionCallback> doomed;
  kelda::WriterLock lock(mutex_);
  Slot& slot = (*slots_)[number];
  doomed.swap(slot.callback);
  slot.flags = 0;
}

void SessionTable::clear() {
  // Allocated before the lock so that the exclusive section is only the swap.
  auto fresh = std::make_unique<Slots>();
  {
    kelda::WriterLock lock(mutex_);
    for (std::uint32_t i = 0; i < kSlotCount; ++i) std::swap((*slots_)[i], (*fresh)[i]);
  }
  // `fresh` now holds the old callbacks; they are released here, unlocked.
}

}  // namespace messaging
}  // namespace net
