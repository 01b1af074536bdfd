#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/classlib/clock.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "raru/paxos/roles/types.h"
#include "tools/paxossim/checker.h"
#include "tools/paxossim/readchecker.h"
#include "tools/paxossim/simnetwork.h"
#include "tools/paxossim/simrandom.h"
#include "upgrade/featurelevel.h"

namespace raru {
namespace paxos {
namespace sim {

// A small group of nodes that transfer state and read by quorum over the
// simulated network, without the rest of the replication: each node is a
// dispatcher on the network, an event loop on one manual clock, an
// in-memory state machine, the shared state and the real Sergeant, which
// takes the sync messages; msg_read is answered from the state machine as
// the host answers it, and msg_read_response goes to the real Spy of the
// read. The node's state machine answers a read with its executed slot (or
// throws, and the read goes unanswered, while its `readThrows` is set).
//
// Every installed snapshot is checked against what the node had applied
// (snapshot-extends), every read against the writes the test declares
// acknowledged (read-stale), through `checker()`.
//
// Needs the process set-up of the tests (singletons, static configuration):
// it sets "/Raru/Paxos/MaxSyncMessageFragmentSize" in the static
// configuration (left so) and the feature levels (set back at its end),
// which the Sergeants read. Test thread only, which must
// run no event loop; one group at a time.
class TransferGroup {
 public:
  struct Options {
    std::uint64_t seed = 1;
    int nodes = 3;
    SimNetwork::Faults faults;
    std::uint64_t latencyMicros = 1000;
    std::uint64_t bytesPerSecond = 0;  // 0: no bound
    std::uint64_t maxFragmentSize = 102400;
    std::uint32_t featureLevel = 1131;
    std::uint64_t retryMicros = 3000000;
  };

  // Builds and starts the nodes, each with an empty state machine "sm" and
  // the one configuration of every node (weight 1).
  explicit TransferGroup(const Options& options);
  ~TransferGroup();
  TransferGroup(const TransferGroup&) = delete;
  TransferGroup& operator=(const TransferGroup&) = delete;

  // The durable state of node `node`: a test fills it before asking for a
  // transfer.
  testing::MemoryStore& store(int node);
  // Its state machine (its `readThrows` makes the node answer no read).
  testing::MemoryStateMachine& stateMachine(int node);
  const Configuration& configuration() const { return configuration_; }
  Address address(int node) const;

  // Node `node`'s Sergeant asks for the state, as the host does when the
  // node lags: the source is the node with the highest executed slot.
  void requestSync(int node);
  // How often node `node` installed a snapshot; and how many requests its
  // Sergeant sent (retries included).
  int syncCompletes(int node) const;
  std::uint64_t syncRequests(int node) const;
  bool expectingResponse(int node) const;

  struct ReadResult {
    bool done = false;
    bool success = false;
    std::int64_t slot = -1;
  };
  // Node `node` reads by quorum with the time-out given; the result fills
  // in when the read completes.
  std::shared_ptr<const ReadResult> read(int node, std::uint64_t timeoutMicros);

  // Runs the group (messages, timers, the clock) until `done` holds or
  // `maxMicros` of virtual time pass; returns whether `done` held.
  bool runUntil(const std::function<bool()>& done, std::uint64_t maxMicros);

  kelda::ManualClock& clock() { return clock_; }
  SimNetwork& network() { return network_; }
  InvariantChecker& checker() { return checker_; }
  ReadChecker& reads() { return reads_; }

 private:
  struct Node;
  class Host;
  class Handler;
  class CheckedStateMachine;

  void post(int node, std::function<void()> work);
  void runNode(Node& node);

  const Options options_;
  // Held so that the settings made here live as long as the group.
  SingletonWrapper<StaticConfig> config_;
  SingletonWrapper<FeatureLevel> levels_;
  // What the feature levels were before the group: set again at its end.
  const std::uint32_t previous_level_ = levels_->current();
  const std::uint32_t previous_cluster_level_ = levels_->clusterCurrent();
  SimRandom random_;
  kelda::ManualClock clock_;
  SimNetwork network_;
  InvariantChecker checker_;
  // The reads ask the group's one state machine, "sm".
  ReadChecker reads_{checker_, "sm"};
  Configuration configuration_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::uint64_t next_read_ = 1;
};

}  // namespace sim
}  // namespace paxos
}  // namespace raru
