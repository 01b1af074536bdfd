#pragma once

#include <cstdint>

#include "raru/paxos/roles/types.h"

// How many slots a proposal covers, checked before anyone acts on it.
//
// A NOOP carries its slot count as decimal text in its operation, and that
// text comes from a peer: a huge count would make an acceptor store that many
// rows and push slot numbers past the 64-bit range. Every role that turns a
// NOOP into slots (acceptor, commander, leader, replica) asks here first and
// drops what is refused. Pure function: any thread.
namespace raru {
namespace paxos {

// The most slots one NOOP may cover: the slot window every replica keeps.
constexpr std::int64_t kMaxNoopSlotCount = 32;

// The number of slots `proposal` covers when it starts at `firstSlot`: 1 for
// any type but NOOP; for a NOOP its operation read as decimal digits (0 is
// allowed and covers nothing). Returns null and sets `count`, or returns why
// the proposal is refused (a string literal) and leaves `count` alone:
//   "is not a decimal number"        empty, a sign, a blank, any non-digit
//   "covers more than 32 slots"      above kMaxNoopSlotCount
//   "runs past the last slot"        its last slot would lie beyond
//                                    INT64_MAX - 1, so no slot follows it
const char* checked_slot_count(const Proposal& proposal, std::int64_t firstSlot,
                               std::int64_t& count);

}  // namespace paxos
}  // namespace raru
