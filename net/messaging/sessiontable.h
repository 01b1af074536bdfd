#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/shared_ptr.hpp>

#include "common/classlib/mutex.h"
#include "net/messaging/sessioncallback.h"

namespace net {
namespace messaging {

// Thrown by SessionTable::add for a session number that is joined already:
// "This process has already joined session <number>".
class RedundantSessionJoin : public std::runtime_error {
 public:
  explicit RedundantSessionJoin(std::uint32_t number);
};

// The process's joined sessions: one slot per 16-bit session number holding
// the session's receive callback and its flags. The channels look every
// received session frame up here.
//
// Thread-safety: every operation may be called from any thread; lookup() runs
// in parallel with other lookups, the changes exclude everything else.
class SessionTable {
 public:
  static constexpr std::uint32_t kSlotCount = 65536;

  struct Slot {
    boost::shared_ptr<SessionCallback> callback;  // empty when not joined
    std::uint32_t flags = 0;                      // SessionFlags given at join
  };

  SessionTable();
  ~SessionTable();
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // Joins `number`. Throws RedundantSessionJoin (the slot keeps its callback
  // and flags) when the number is joined already, std::out_of_range when it is
  // 65536 or above.
  void add(std::uint32_t number, const boost::shared_ptr<SessionCallback>& callback,
           std::uint32_t flags) EXCLUDES(mutex_);

  // Copies of the slot of `number` (an empty callback and flags 0 when it is
  // not joined). Never fails.
  Slot lookup(std::uint16_t number) const EXCLUDES(mutex_);

  // Empties the slot of `number`; nothing for a number that is not joined or
  // is out of range.
  void remove(std::uint32_t number) EXCLUDES(mutex_);

  // Empties every slot. The callbacks are released after the table's lock is
  // released, so a callback's destructor may use the table.
  void clear() EXCLUDES(mutex_);

 private:
  using Slots = std::array<Slot, kSlotCount>;

  mutable kelda::SharedMutex mutex_;
  // The pointer never changes; the array is guarded by mutex_.
  const std::unique_ptr<Slots> slots_ PT_GUARDED_BY(mutex_);
};

}  // namespace messaging
}  // namespace net
