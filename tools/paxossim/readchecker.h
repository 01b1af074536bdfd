#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "tools/paxossim/checker.h"

namespace raru {
namespace paxos {
namespace sim {

// Watches what clients read and what state transfers install in one
// simulated schedule, beside the InvariantChecker, and reports broken
// invariants through it (so that they print with the others). Nodes are
// named by index, configurations by id; a read's answer and a write are
// both an executed slot (the test state machine answers a read with its
// executed slot, and a write is reflected once a node executed its slot).
//
// Invariants, by the name a violation carries:
//   read-stale         a read completed successfully reflects every write
//                      acknowledged on its own node before it began, and,
//                      at feature level 256 and above, when the answers
//                      delivered to it by completion form a weighted quorum
//                      of the configuration it asked with its own node
//                      among them, every write acknowledged in that
//                      configuration before it began. A write acknowledged
//                      by another configuration (during a hand-over) is not
//                      compared: a read asks one configuration.
//   catch-up           (checkCatchUp, after healing) every live replica of
//                      the newest configuration has reached the highest
//                      slot a live node executed
//   snapshot-extends   an installed snapshot reaches at least the node's
//                      last applied slot and holds exactly what the node
//                      had applied up to there
//
// Single thread: the scheduler's. Cheap per event: a read keeps two numbers
// and the set of nodes that answered it.
class ReadChecker {
 public:
  // Reports go to `violations` (not owned; outlives this checker). The
  // reads checked ask the state machine `machine`.
  ReadChecker(InvariantChecker& violations, std::string machine)
      : violations_(violations), machine_(std::move(machine)) {}

  // The feature level of reads that begin from now on.
  void setFeatureLevel(std::uint32_t level) { level_ = level; }

  // A client's write to state machine `machine`, decided at `slot`, was
  // acknowledged by node `node` running configuration `configurationId`.
  // Only a write to the state machine the reads ask counts: another one's
  // slots and configurations are of another sequence (a vault beside the
  // checked state machine numbers its slots from 1 too).
  void writeAcknowledged(int node, const std::string& machine, std::int64_t configurationId,
                         std::int64_t slot);
  // Node `node` erased the state machine (a clean-up once it was left
  // out): the writes it acknowledged went with that life of it. Made there
  // again, it starts empty, and a read that times out with its own answer
  // alone (the documented exception) may return any slot from 0; what it
  // acknowledges from then on counts again.
  void nodeErased(int node) { acknowledged_by_node_.erase(node); }

  // Read `read` (an id the caller chooses, unique in the schedule) began at
  // node `node` and asks configuration `configurationId`, whose voting
  // weights by node are `weights` (the quorum is more than half of their
  // sum, a negative weight counting 0).
  void readBegan(std::uint64_t read, int node, std::int64_t configurationId,
                 const std::map<int, std::int32_t>& weights);
  // An answer of node `from` was delivered to the read (an unknown or
  // finished read is ignored).
  void readAnswered(std::uint64_t read, int from);
  // The read ended: successfully with `slot`, or with an error (nothing to
  // check). The read is forgotten.
  void readCompleted(std::uint64_t read, bool success, std::int64_t slot);

  // Checks catch-up: `lastExecuted` holds every live node's last executed
  // slot, `newest` the replicas of the newest configuration (those not in
  // `lastExecuted` are not alive and not checked).
  void checkCatchUp(const std::map<int, std::int64_t>& lastExecuted, const std::set<int>& newest);

  // Node `node` installed a snapshot through `snapshotLast` holding the
  // entries `snapshot` (slot to what the slot applied, in any text the
  // caller compares by), where its own state was `ownLast` with `own`.
  void snapshotInstalled(int node, std::int64_t ownLast,
                         const std::map<std::int64_t, std::string>& own, std::int64_t snapshotLast,
                         const std::map<std::int64_t, std::string>& snapshot);

  // Reads begun and not yet completed.
  std::size_t openReads() const { return reads_.size(); }
  // Reads begun and completed so far: successfully, and with an error.
  std::uint64_t readsSucceeded() const { return reads_succeeded_; }
  std::uint64_t readsFailed() const { return reads_failed_; }
  // Snapshots installed so far.
  std::uint64_t installs() const { return installs_; }
  // Those of one node.
  std::uint64_t installs(int node) const {
    const auto found = installs_by_node_.find(node);
    return found == installs_by_node_.end() ? 0 : found->second;
  }

  // From this feature level on, a read completed on a quorum with its own
  // node reflects its configuration's acknowledged writes.
  static constexpr std::uint32_t kQuorumReadLevel = 256;

 private:
  struct Read {
    int node = 0;
    std::int64_t configurationId = 0;
    std::uint32_t level = 0;
    std::map<int, std::int32_t> weights;
    std::set<int> answered;
    // The highest slot acknowledged before the read began: on its node, and
    // in its configuration.
    std::int64_t ownAcknowledged = 0;
    std::int64_t configurationAcknowledged = 0;
  };

  bool quorumWithOwn(const Read& read) const;

  InvariantChecker& violations_;
  const std::string machine_;
  std::uint32_t level_ = 0;
  std::map<int, std::int64_t> acknowledged_by_node_;
  std::map<std::int64_t, std::int64_t> acknowledged_by_configuration_;
  std::map<std::uint64_t, Read> reads_;
  std::uint64_t reads_succeeded_ = 0;
  std::uint64_t reads_failed_ = 0;
  std::uint64_t installs_ = 0;
  std::map<int, std::uint64_t> installs_by_node_;
};

}  // namespace sim
}  // namespace paxos
}  // namespace raru
