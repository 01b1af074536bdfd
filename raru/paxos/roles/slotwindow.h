#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "raru/paxos/roles/replicaslots.h"
#include "raru/paxos/roles/types.h"

namespace raru {
namespace paxos {

class StateMachine;

// What a slot of the window holds: a proposal placed there and not decided
// yet, or the slot's decided proposal (not yet performed).
enum class SlotState { decided, placed };

// The slots of one configuration that hold a proposal (placed and not yet
// decided, or decided and not yet performed), and which slots may be
// proposed now: at most `alpha` above the last slot the state machine has
// executed, never outside the configuration.
//
// Owned by the Replica; its Leader sees it only as ReplicaSlots. No lock:
// only the event-loop thread that runs the Replica touches it.
class SlotWindow : public ReplicaSlots {
 public:
  // The value `last` holds while no successor configuration is known.
  static constexpr std::int64_t kNoLastSlot = 9223372036854775806;  // INT64_MAX - 1

  struct Entry {
    Proposal proposal;
    SlotState state = SlotState::decided;
  };
  using Entries = std::map<std::int64_t, Entry>;

  // `stateMachine` (not owned) outlives the window; it is asked for its last
  // executed slot at each computation of the active range.
  // Throws std::out_of_range "first" unless 0 <= first <= kNoLastSlot, then
  // std::out_of_range "last" unless first <= last <= kNoLastSlot.
  SlotWindow(std::int64_t first, std::int64_t last, std::uint32_t alpha,
             StateMachine* stateMachine);

  std::int64_t first_slot() const { return first_; }
  std::int64_t last_slot() const { return last_; }
  // Stores a new last slot, unchecked (the Replica sets its successor's
  // first slot - 1).
  void set_last_slot(std::int64_t last) { last_ = last; }

  // Every entry, wherever its slot lies.
  std::size_t in_use_count() const override { return entries_.size(); }

  // The slots that may be proposed now: from max(executed + 1, first),
  // at most `alpha` of them, never past last + 1. Empty once the
  // configuration's last slot is executed. Never overflows, however close
  // to INT64_MAX the slots are.
  SlotRange active_range() const override;
  // [first, last + 1); INT64_MAX as the end of a window without last slot.
  SlotRange all_slots() const override;

  // in_use_count() below the width of the active range. When true,
  // next_available() finds a slot; entries outside the range can make it
  // false although the range has free slots.
  bool has_available() const;
  // The lowest slot of the active range without an entry. Throws
  // std::logic_error "No available slot. Call has_available() first." when
  // there is none.
  std::int64_t next_available() const;

  bool contains(std::int64_t slot) const { return entries_.count(slot) != 0; }
  // Stores a copy of `proposal` in `state` at `slot` and returns true;
  // returns false, changing nothing, when the slot has an entry. The slot is
  // not checked against the configuration or the active range.
  bool add(std::int64_t slot, const Proposal& proposal, SlotState state);
  // The slot's entry, or end(); entries are changed in place through it.
  Entries::iterator find(std::int64_t slot) { return entries_.find(slot); }
  Entries::iterator end() { return entries_.end(); }
  // The entries in slot order, for walks over the whole window.
  Entries::iterator begin() { return entries_.begin(); }
  const Entries& entries() const { return entries_; }
  // Removes the entry at `position`; the position after it.
  Entries::iterator erase(Entries::iterator position) { return entries_.erase(position); }
  // Removes the slot's entry; the number removed (0 or 1).
  std::size_t erase(std::int64_t slot) { return entries_.erase(slot); }

  // Appends to `out`, in increasing order, the maximal runs of slots of
  // `range` without an entry.
  void free_ranges(const SlotRange& range, std::vector<SlotRange>& out) const;

  // --- ReplicaSlots: what the Leader asks and tells ---------------------------------
  std::int64_t last_executed() const override;
  bool held(std::int64_t slot) const override { return contains(slot); }
  bool decided(std::int64_t slot) const override;
  const Proposal* pending_proposal(std::int64_t slot) const override;
  std::vector<std::int64_t> pending_slots() const override;
  // add(slot, proposal, SlotState::placed).
  bool serve(std::int64_t slot, const Proposal& proposal) override;
  void replace_pending(std::int64_t slot, const Proposal& proposal) override;
  void release(std::int64_t slot) override;

 private:
  std::uint32_t alpha_;
  Entries entries_;
  StateMachine* state_machine_;
  std::int64_t first_;
  std::int64_t last_;
};

}  // namespace paxos
}  // namespace raru
