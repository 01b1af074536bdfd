#pragma once

#include <cstdint>
#include <string>

// Fitting the bound on state machines ("/Raru/Paxos/MaxStateMachines") to
// SQLite's heap. Every state machine keeps its acceptor's statements
// compiled on the consensus database for as long as it lives, and anyone who
// reaches the port can have this node make one (a msg_join for an id it does
// not hold). A bound that the heap cannot hold does not act: a flood of
// creations within it runs the heap out first, and from then on the store
// fails the writes of every vault, the cluster's own included. Lowered to
// fit, the bound refuses the creation that would not fit instead.
namespace arbiter {

// What one state machine holds of SQLite's heap while it lives, with room
// to spare: about 18 KiB measured (its acceptor's compiled statements, the
// rows of a 1024-byte id in the caches), counted as 24 KiB.
inline constexpr std::uint64_t kStoreHeapPerStateMachine = 24 * 1024;

// What SQLite's heap must keep beside the state machines: the page caches of
// the consensus and vault databases' connections (2 MiB each at most), the
// vault store's own statements, and the values, reads and state transfers
// in flight; a few MiB at rest, counted as 32 MiB.
inline constexpr std::uint64_t kStoreHeapBeside = 32 * 1024 * 1024;

// The state machines that a heap of `heapBytes` holds beside what it keeps
// for the rest. Pure.
std::uint64_t stateMachinesHeld(std::uint64_t heapBytes);

struct StateMachineFit {
  std::uint64_t bound = 0;
  // One line saying what bound is used and why: at warn level when it was
  // lowered, else at info.
  std::string line;
  bool lowered = false;
};

// The smallest heap that SQLite is given (a "/Sqlite/MemorySlabSizeMB"
// below it counts as it).
inline constexpr std::uint64_t kSmallestStoreHeap = 128 * 1024 * 1024;

// `configured` when the heap holds it (always for `heapBytes` 0, a heap
// without a bound), else the number of state machines the heap holds.
// REQUIRES: `configured` >= 1; `heapBytes` 0 or at least kSmallestStoreHeap.
// Pure.
StateMachineFit fitToStoreHeap(std::uint64_t configured, std::uint64_t heapBytes);

}  // namespace arbiter
