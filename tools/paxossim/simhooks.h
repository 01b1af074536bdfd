#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "raru/paxos/roles/testing/memorystore.h"
#include "raru/paxos/roles/types.h"
#include "tools/paxossim/checker.h"
#include "tools/paxossim/simrandom.h"

namespace raru {
namespace paxos {
namespace sim {

class ReadChecker;

// What the roles of one node report to and draw from. The pointers belong
// to the scheduler and outlive every life of the node.
struct SimHooks {
  int node = 0;
  InvariantChecker* checker = nullptr;
  SimRandom* random = nullptr;
  // The node's durable state: once a write crashed, the process is dead and
  // nothing it does counts any more.
  testing::MemoryStore* store = nullptr;
  // When set: the nodes whose Leader learned a decision of its own
  // Commander, collected for the scheduler.
  std::set<int>* deciders = nullptr;
  // The decisions this node learned and has not performed yet, one-slot
  // form by slot (the real Replica).
  std::map<std::int64_t, Proposal>* learned = nullptr;
  // The ids of the client commands the node placed or queued, appended as
  // they are (the real Replica).
  std::vector<ProposalId>* submitted = nullptr;
  // Told of every configuration change the node's state machine accepted,
  // as it performs it (the real Replica).
  std::function<void(const Configuration&)> configured;
  // Told of every snapshot the node's state machine installs (the real
  // Replica); may be null.
  ReadChecker* reads = nullptr;
  // The shared state's garbage-collection batch; 0 leaves its default.
  std::int64_t batchSize = 0;
  // The index of the node at a replica address of the checked state
  // machine, -1 for none (the real Replica's client reads).
  std::function<int(const Address&)> nodeOf;

  bool alive() const { return !store->crashed(); }
};

}  // namespace sim
}  // namespace paxos
}  // namespace raru
