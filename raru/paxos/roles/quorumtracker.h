#pragma once

#include <cstdint>
#include <map>

#include "raru/paxos/roles/types.h"

namespace raru {
namespace paxos {

// Counts the answers of the replicas of one configuration towards a weighted
// majority: more than half of the configuration's total weight. Scouts count
// promises with it, Commanders acceptances, a Replica the readiness of its
// successor, the callback manager performs and a Spy read answers.
//
// A value: copy and assign it whole. A role that starts counting over
// assigns a freshly built tracker; nothing resets one.
//
// Weights are summed in 64 bits and a negative weight counts as 0, so that
// no configuration, however odd its weights, lets fewer than a true majority
// of the positive weight decide, and no sum wraps.
//
// Thread-safety: none; the roles use it on their event loop only.
class QuorumTracker {
 public:
  // Never reaches a quorum: nothing pending, the threshold above any sum.
  QuorumTracker();
  // Every replica of `configuration` pending with its weight; the threshold
  // is (sum of the weights, negative ones as 0) / 2 + 1. A second replica
  // entry with an Address already pending adds no entry, but its weight
  // still counts in the sum (the threshold only gets harder to reach).
  explicit QuorumTracker(const Configuration& configuration);

  // Counts `from` when it is pending: adds its weight and removes it, then
  // returns true. Returns false, changing nothing, for an Address outside
  // the configuration or one already counted.
  bool add_response(const Address& from);
  // Whether the counted weight has reached the threshold. Once true it
  // stays true.
  bool has_quorum() const;
  // True unless `from` is pending: it has answered, or it is no replica.
  bool has_responded(const Address& from) const;

  // The counted weight and the threshold, for tests and logs.
  std::uint64_t votes() const { return votes_; }
  std::uint64_t quorum() const { return quorum_; }

 private:
  std::map<Address, std::int32_t> pending_;
  std::uint64_t votes_ = 0;
  std::uint64_t quorum_;
};

}  // namespace paxos
}  // namespace raru
