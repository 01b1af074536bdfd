#include "raru/paxos/roles/invariant.h"

#include <atomic>

namespace raru {
namespace paxos {

namespace {

// Set before the roles are made and read by them on their loop threads.
std::atomic<bool> invariant_records{false};

}  // namespace

void keep_invariant_records(bool keep) {
  invariant_records.store(keep, std::memory_order_relaxed);
}

bool invariant_records_kept() {
  return invariant_records.load(std::memory_order_relaxed);
}

}  // namespace paxos
}  // namespace raru
