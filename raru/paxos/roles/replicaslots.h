#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "raru/paxos/roles/types.h"

namespace raru {
namespace paxos {

// A half-open range of slots [first, end); empty when end == first.
struct SlotRange {
  std::int64_t first = 0;
  std::int64_t end = 0;

  // end - 1.
  std::int64_t last() const { return end - 1; }
};

// "[<first>, <end>)", with an end of INT64_MAX written "+inf".
std::ostream& operator<<(std::ostream& out, const SlotRange& range);
// "[ " then the ranges joined by ", " then " ]".
std::ostream& operator<<(std::ostream& out, const std::vector<SlotRange>& ranges);

// The slots of one replica as its Leader sees them. The replica owns its
// window of slots alone; its Leader asks through this interface whether a
// slot is decided, which proposal the replica holds pending there and how
// far the state machine executed, and tells which slots it serves with
// which value. Nothing else of the window is reachable from the Leader, so
// the rule "every slot the replica holds pending has somebody to propose it"
// is kept by the answers below, not by the Leader editing the window.
//
// Implemented by the replica's SlotWindow. Event-loop thread of the
// replica; no locks; no call re-enters the Leader.
class ReplicaSlots {
 public:
  virtual ~ReplicaSlots() = default;

  // --- Asked ------------------------------------------------------------------------
  // The state machine's last executed slot.
  virtual std::int64_t last_executed() const = 0;
  // The slots that may be proposed now: at most alpha above the last
  // executed one, never outside the configuration.
  virtual SlotRange active_range() const = 0;
  // Every slot of the configuration: [first, last + 1).
  virtual SlotRange all_slots() const = 0;
  // The slots holding a proposal, pending or decided (for the log).
  virtual std::size_t in_use_count() const = 0;
  // Whether the slot holds a proposal, pending or decided.
  virtual bool held(std::int64_t slot) const = 0;
  // Whether the slot is executed, or holds its decided value waiting to be.
  virtual bool decided(std::int64_t slot) const = 0;
  // The proposal the replica holds pending (placed, not decided) at the
  // slot, or null. Valid until the next change of the replica's slots.
  virtual const Proposal* pending_proposal(std::int64_t slot) const = 0;
  // Every slot holding a pending proposal, in increasing order.
  virtual std::vector<std::int64_t> pending_slots() const = 0;

  // --- Told -------------------------------------------------------------------------
  // The Leader serves `slot` with `proposal` (a Commander, a Shepherd or a
  // part of a NOOP run): a free slot holds it pending from now on, and a
  // slot that holds a proposal keeps its own. Returns whether it was free.
  virtual bool serve(std::int64_t slot, const Proposal& proposal) = 0;
  // The slot's pending proposal gives way to `proposal` (a NOOP run cut
  // shorter at that slot); nothing when the slot holds nothing pending.
  virtual void replace_pending(std::int64_t slot, const Proposal& proposal) = 0;
  // The slot's pending proposal is not this Leader's to serve (its issuer
  // forwards it to the new leader itself): the slot is free again. Nothing
  // for a decided or free slot.
  virtual void release(std::int64_t slot) = 0;
};

}  // namespace paxos
}  // namespace raru
