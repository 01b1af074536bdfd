/*
 * Compares a configured number of state machines with what SQLite's heap has room for, and returns
 * the bound to use with a line that explains it. fitToStoreHeap takes the capacity from
 * stateMachinesHeld, which rounds down; only when that falls short does mebibytesNeeded, which
 * rounds up, give the heap size to suggest. The opposite roundings make a suggested size large
 * enough for the configured bound.
 */
#include "arbiter/statemachinefit.h"

#include <boost/format.hpp>

#include "common/classlib/settings.h"

namespace arbiter {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// What the heap needs for `count` state machines beside the rest, in MiB,
// rounded up. Exact for every count: the product of count and the bytes of
// one would overflow 64 bits near the setting's top.
std::uint64_t mebibytesNeeded(std::uint64_t count) {
  const std::uint64_t whole = count / kMiB;
  const std::uint64_t rest = count % kMiB;
  // kMiB state machines of N bytes take exactly N MiB, so `whole` needs no division. For 4097,
  // `whole` is 0 and the rest rounds up from just over 96 to 97, giving 129 with the 32 beside.
  return kStoreHeapBeside / kMiB + whole * kStoreHeapPerStateMachine +
         (rest * kStoreHeapPerStateMachine + kMiB - 1) / kMiB;
}

}  // namespace

static_assert(kStoreHeapBeside % kMiB == 0, "mebibytesNeeded counts the rest in whole MiB");
// Keeps a lowered bound from ever being 0 for heaps that meet fitToStoreHeap's precondition.
static_assert(kStoreHeapBeside + kStoreHeapPerStateMachine <= kSmallestStoreHeap,
              "the smallest heap must hold a state machine");
// The defaults start without a warning.
static_assert(settings::kMaxStateMachines.defaultValue <=
                  (settings::kSqliteMemorySlabSizeMB.defaultValue * kMiB - kStoreHeapBeside) /
                      kStoreHeapPerStateMachine,
              "the default heap must hold the default bound on state machines");

std::uint64_t stateMachinesHeld(std::uint64_t heapBytes) {
  // The comparison keeps the unsigned subtraction from wrapping on a small heap.
  return heapBytes > kStoreHeapBeside ? (heapBytes - kStoreHeapBeside) / kStoreHeapPerStateMachine
                                      : 0;
}

StateMachineFit fitToStoreHeap(std::uint64_t configured, std::uint64_t heapBytes) {
  // Must come before stateMachinesHeld, which returns 0 for an unbounded heap and would lower the
  // bound to 0.
  if (heapBytes == 0) {
    return {configured,
            (boost::format("SQLite's heap has no bound (/Sqlite/MemorySlabSizeMB 0): "
                           "/Raru/Paxos/MaxStateMachines %1% is kept") %
             configured)
                .str(),
            false};
  }
  const std::uint64_t held = stateMachinesHeld(heapBytes);
  const std::uint64_t heapMiB = heapBytes / kMiB;
  if (configured <= held) {
    return {configured,
            (boost::format("The SQLite heap of %1% MB holds %2% state machines: "
                           "/Raru/Paxos/MaxStateMachines %3% is kept") %
             heapMiB % held % configured)
                .str(),
            false};
  }
  const std::uint64_t needed = mebibytesNeeded(configured);
  const auto largest = static_cast<std::uint64_t>(settings::kSqliteMemorySlabSizeMB.maximum);
  const std::string remedy =
      needed <= largest
          ? (boost::format("raise /Sqlite/MemorySlabSizeMB to %1% to keep it") % needed).str()
          : (boost::format("no /Sqlite/MemorySlabSizeMB up to %1% holds it") % largest).str();
  return {held,
          (boost::format("The SQLite heap of %1% MB holds %2% state machines (%3% KB each, %4% "
                         "MB kept for the rest), fewer than /Raru/Paxos/MaxStateMachines %5%: "
                         "using %2%; %6%") %
           heapMiB % held % (kStoreHeapPerStateMachine / 1024) % (kStoreHeapBeside / kMiB) %
           configured % remedy)
              .str(),
          true};
}

}  // namespace arbiter
