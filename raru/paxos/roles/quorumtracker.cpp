#include "raru/paxos/roles/quorumtracker.h"

#include <limits>

namespace raru {
namespace paxos {

namespace {

// A negative weight is a configuration fault; counting it as 0 keeps both the
// sum and the votes from wrapping, so such a replica neither helps nor lowers
// the bar for the others.
std::uint64_t counted(std::int32_t weight) {
  return weight > 0 ? static_cast<std::uint64_t>(weight) : 0;
}

}  // namespace

QuorumTracker::QuorumTracker() : quorum_(std::numeric_limits<std::uint64_t>::max()) {}

QuorumTracker::QuorumTracker(const Configuration& configuration) {
  std::uint64_t total = 0;  // at most 2^31 per replica: no overflow in 64 bits
  for (const auto& replica : configuration.replicas) {
    total += counted(replica.weight);
    pending_.emplace(replica.address, replica.weight);
  }
  quorum_ = total / 2 + 1;
}

bool QuorumTracker::add_response(const Address& from) {
  auto it = pending_.find(from);
  if (it == pending_.end()) return false;
  votes_ += counted(it->second);
  pending_.erase(it);
  return true;
}

bool QuorumTracker::has_quorum() const {
  return votes_ >= quorum_;
}

bool QuorumTracker::has_responded(const Address& from) const {
  return pending_.find(from) == pending_.end();
}

}  // namespace paxos
}  // namespace raru
