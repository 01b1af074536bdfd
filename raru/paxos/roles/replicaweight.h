#pragma once

#include <cstdint>

#include "raru/paxos/roles/types.h"

// Weights of the replicas of a configuration as the counting roles take
// them. Configured weights are 32-bit and come from a peer's configuration:
// summed in 32 bits they wrap, and a negative weight would subtract from the
// votes of the others. So sums are 64-bit and a negative weight counts as 0.
// Pure functions: any thread.
namespace raru {
namespace paxos {

// What one replica's vote weighs: its weight, or 0 when that is negative.
inline std::int64_t countedWeight(std::int32_t weight) {
  return weight < 0 ? 0 : static_cast<std::int64_t>(weight);
}

// The counted weights of every replica of `configuration`, summed in 64 bits.
inline std::int64_t totalWeight(const Configuration& configuration) {
  std::int64_t total = 0;
  for (const WeightedReplica& replica : configuration.replicas)
    total += countedWeight(replica.weight);
  return total;
}

}  // namespace paxos
}  // namespace raru
