/*
 * Keeps the proposals of one configuration in a map ordered by slot and works out from it which
 * slots are taken, free or pending. The active range is not stored: it is computed from the state
 * machine's last executed slot on demand, so it moves by itself as execution advances, while
 * entries stay until they are erased. Changes made through the ReplicaSlots calls touch placed
 * entries only, so a decided proposal survives them.
 */
#include "raru/paxos/roles/slotwindow.h"

#include <algorithm>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "raru/paxos/roles/statemachine.h"

namespace raru {
namespace paxos {

namespace {

constexpr std::int64_t kMaxSlot = std::numeric_limits<std::int64_t>::max();

// n + 1, held at INT64_MAX: the slot after the highest one is not a slot.
std::int64_t nextSlot(std::int64_t n) {
  return n == kMaxSlot ? kMaxSlot : n + 1;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const SlotRange& range) {
  out << "[" << range.first << ", ";
  // A window whose last slot is kNoLastSlot ends at kNoLastSlot + 1, which is kMaxSlot, so one
  // starting at 5 prints as [5, +inf).
  if (range.end == kMaxSlot)
    out << "+inf";
  else
    out << range.end;
  return out << ")";
}

std::ostream& operator<<(std::ostream& out, const std::vector<SlotRange>& ranges) {
  out << "[ ";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i != 0) out << ", ";
    out << ranges[i];
  }
  return out << " ]";
}

SlotWindow::SlotWindow(std::int64_t first, std::int64_t last, std::uint32_t alpha,
                       StateMachine* stateMachine)
    : alpha_(alpha), state_machine_(stateMachine), first_(first), last_(last) {
  // The cast turns a negative slot into a value above INT64_MAX, so one comparison rejects both
  // negative slots and INT64_MAX itself.
  if (static_cast<std::uint64_t>(first) > static_cast<std::uint64_t>(kNoLastSlot))
    throw std::out_of_range("first");
  if (static_cast<std::uint64_t>(last) > static_cast<std::uint64_t>(kNoLastSlot) || last < first)
    throw std::out_of_range("last");
}

SlotRange SlotWindow::active_range() const {
  const std::int64_t executed = state_machine_->getLastExecuted();
  const std::int64_t start = std::max(nextSlot(executed), first_);
  const std::int64_t limit = nextSlot(last_);
  // start + alpha would overflow near INT64_MAX; comparing alpha with the
  // room left below the limit gives the same cap without it.
  std::int64_t end = start;
  // When execution has passed the last slot, start lies above limit and the range stays empty at
  // [start, start), never inverted; has_available() relies on this for its unsigned subtraction.
  if (start < limit) {
    const std::uint64_t room =
        static_cast<std::uint64_t>(limit) - static_cast<std::uint64_t>(start);
    // With alpha 3 and slot 9 executed, start is 10: a last slot of 11 leaves room 2 and gives
    // [10, 12), one of 20 gives [10, 13).
    end = room <= alpha_ ? limit : start + static_cast<std::int64_t>(alpha_);
  }
  return SlotRange{start, end};
}

SlotRange SlotWindow::all_slots() const {
  return SlotRange{first_, nextSlot(last_)};
}

bool SlotWindow::has_available() const {
  const SlotRange range = active_range();
  return entries_.size() <
         static_cast<std::uint64_t>(range.end) - static_cast<std::uint64_t>(range.first);
}

std::int64_t SlotWindow::next_available() const {
  const SlotRange range = active_range();
  // Walk the entries from the start of the range: the first slot that the
  // walk does not find taken is free. Bounded by the entries, not the width.
  std::int64_t slot = range.first;
  // For the range [10, 14) with entries at 10, 11 and 13, the walk stops at 13 with slot at 12,
  // which is free.
  for (auto it = entries_.lower_bound(range.first);
       it != entries_.end() && slot < range.end && it->first == slot; ++it)
    ++slot;
  if (slot >= range.end) throw std::logic_error("No available slot. Call has_available() first.");
  return slot;
}

bool SlotWindow::add(std::int64_t slot, const Proposal& proposal, SlotState state) {
  return entries_.emplace(slot, Entry{proposal, state}).second;
}

void SlotWindow::free_ranges(const SlotRange& range, std::vector<SlotRange>& out) const {
  std::int64_t runStart = range.first;
  for (auto it = entries_.lower_bound(range.first); it != entries_.end() && it->first < range.end;
       ++it) {
    // For [10, 15) with entries at 11 and 12, this appends [10, 11) and the line after the loop
    // appends [13, 15).
    if (it->first > runStart) out.push_back(SlotRange{runStart, it->first});
    runStart = it->first + 1;  // below range.end, so no overflow
  }
  if (runStart < range.end) out.push_back(SlotRange{runStart, range.end});
}

std::int64_t SlotWindow::last_executed() const {
  return state_machine_->getLastExecuted();
}

bool SlotWindow::decided(std::int64_t slot) const {
  // An executed slot counts as decided even when its entry has been erased.
  if (slot <= last_executed()) return true;
  const auto entry = entries_.find(slot);
  return entry != entries_.end() && entry->second.state == SlotState::decided;
}

const Proposal* SlotWindow::pending_proposal(std::int64_t slot) const {
  const auto entry = entries_.find(slot);
  if (entry == entries_.end() || entry->second.state != SlotState::placed) return nullptr;
  // Points into the map entry: adding other slots leaves it valid, erasing or releasing this one
  // does not.
  return &entry->second.proposal;
}

std::vector<std::int64_t> SlotWindow::pending_slots() const {
  std::vector<std::int64_t> slots;
  for (const auto& entry : entries_)
    if (entry.second.state == SlotState::placed) slots.push_back(entry.first);
  return slots;
}

bool SlotWindow::serve(std::int64_t slot, const Proposal& proposal) {
  return add(slot, proposal, SlotState::placed);
}

void SlotWindow::replace_pending(std::int64_t slot, const Proposal& proposal) {
  const auto entry = entries_.find(slot);
  if (entry != entries_.end() && entry->second.state == SlotState::placed)
    entry->second.proposal = proposal;
}

void SlotWindow::release(std::int64_t slot) {
  const auto entry = entries_.find(slot);
  // A released slot can be handed out again by next_available() if it is still in the active
  // range.
  if (entry != entries_.end() && entry->second.state == SlotState::placed) entries_.erase(entry);
}

}  // namespace paxos
}  // namespace raru
