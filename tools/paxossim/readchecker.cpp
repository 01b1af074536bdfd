/*
 * Keeps the highest acknowledged slot per node and per configuration, copies both into a read as
 * it begins, and compares them with the slot the read returns. Events must therefore arrive in the
 * order they happened in the schedule. The catch-up and snapshot checks use none of that state:
 * they judge the maps passed in. Findings go to the shared InvariantChecker.
 */
#include "tools/paxossim/readchecker.h"

#include <algorithm>

namespace raru {
namespace paxos {
namespace sim {

namespace {

std::string text(std::int64_t value) {
  return std::to_string(value);
}

}  // namespace

void ReadChecker::writeAcknowledged(int node, const std::string& machine,
                                    std::int64_t configurationId, std::int64_t slot) {
  if (machine != machine_) return;
  auto& byNode = acknowledged_by_node_[node];
  // The maximum keeps the bound right when acknowledgements come out of slot order: 10 and then 4
  // leaves 10. A key seen for the first time starts at 0.
  byNode = std::max(byNode, slot);
  auto& byConfiguration = acknowledged_by_configuration_[configurationId];
  byConfiguration = std::max(byConfiguration, slot);
}

void ReadChecker::readBegan(std::uint64_t read, int node, std::int64_t configurationId,
                            const std::map<int, std::int32_t>& weights) {
  Read entry;
  entry.node = node;
  entry.configurationId = configurationId;
  // The level is copied, so a later setFeatureLevel does not change how an open read is judged.
  entry.level = level_;
  entry.weights = weights;
  const auto own = acknowledged_by_node_.find(node);
  // With no acknowledged write the bound stays 0, which no slot from 0 up can miss.
  if (own != acknowledged_by_node_.end()) entry.ownAcknowledged = own->second;
  const auto configuration = acknowledged_by_configuration_.find(configurationId);
  if (configuration != acknowledged_by_configuration_.end())
    entry.configurationAcknowledged = configuration->second;
  reads_[read] = std::move(entry);
}

void ReadChecker::readAnswered(std::uint64_t read, int from) {
  const auto found = reads_.find(read);
  // Answers form a set, so a message delivered twice counts its node once. Nodes outside the
  // configuration are kept too, but quorumWithOwn gives them no weight.
  if (found != reads_.end()) found->second.answered.insert(from);
}

bool ReadChecker::quorumWithOwn(const Read& read) const {
  if (read.answered.count(read.node) == 0) return false;
  // 64-bit sums, a negative weight counting 0, as the quorum tracker does:
  // the check must not be weaker than the rule it checks.
  std::int64_t total = 0;
  std::int64_t votes = 0;
  for (const auto& entry : read.weights) {
    const std::int64_t weight = std::max<std::int64_t>(entry.second, 0);
    total += weight;
    if (read.answered.count(entry.first) > 0) votes += weight;
  }
  // A strict majority without division: of three weights of 1, two votes pass (4 > 3) and one does
  // not (2 > 3). A total of 0 gives no quorum.
  return 2 * votes > total;
}

void ReadChecker::readCompleted(std::uint64_t read, bool success, std::int64_t slot) {
  const auto found = reads_.find(read);
  if (found == reads_.end()) return;
  // Moved out first, because the erase destroys the stored entry that the checks below still need.
  const Read entry = std::move(found->second);
  reads_.erase(found);
  if (!success) {
    ++reads_failed_;
    return;
  }
  ++reads_succeeded_;
  const std::string where = "read " + std::to_string(read) + " at node " + text(entry.node) +
                            " (configuration " + text(entry.configurationId) + ") returned slot " +
                            text(slot);
  if (slot < entry.ownAcknowledged) {
    violations_.violated("read-stale", where + ", below slot " + text(entry.ownAcknowledged) +
                                           " of a write its node acknowledged before it began");
    // One read reports at most one violation, even when it misses both bounds.
    return;
  }
  if (entry.level >= kQuorumReadLevel && slot < entry.configurationAcknowledged &&
      quorumWithOwn(entry))
    violations_.violated("read-stale",
                         where + " on a quorum with its own answer, below slot " +
                             text(entry.configurationAcknowledged) +
                             " of a write acknowledged in that configuration before it began");
}

void ReadChecker::checkCatchUp(const std::map<int, std::int64_t>& lastExecuted,
                               const std::set<int>& newest) {
  // The highest slot is taken over all live nodes, including those outside the newest
  // configuration.
  std::int64_t highest = 0;
  for (const auto& entry : lastExecuted) highest = std::max(highest, entry.second);
  for (const int node : newest) {
    const auto found = lastExecuted.find(node);
    if (found == lastExecuted.end() || found->second >= highest) continue;
    violations_.violated("catch-up", "node " + text(node) +
                                         " of the newest configuration stays at slot " +
                                         text(found->second) + ", below slot " + text(highest) +
                                         " executed by a live node");
  }
}

void ReadChecker::snapshotInstalled(int node, std::int64_t ownLast,
                                    const std::map<std::int64_t, std::string>& own,
                                    std::int64_t snapshotLast,
                                    const std::map<std::int64_t, std::string>& snapshot) {
  // Counted before the checks, so a snapshot that breaks the invariant is still an install.
  ++installs_;
  ++installs_by_node_[node];
  const std::string where = "node " + text(node) + " at slot " + text(ownLast) +
                            " installed a snapshot through slot " + text(snapshotLast);
  if (snapshotLast < ownLast) {
    violations_.violated("snapshot-extends", where + ": it goes back");
    return;
  }
  // Up to the node's own last slot both must hold the same entries: one
  // missing, added or different rewrites what the node already applied.
  auto mine = own.begin();
  auto theirs = snapshot.begin();
  // Both maps are sorted by slot and walked in step. With own entries 2 and 5, last slot 5 and
  // snapshot entries 2, 5 and 8, slots 2 and 5 are compared and 8 ends the walk.
  for (;;) {
    while (mine != own.end() && mine->first > ownLast) ++mine;
    const bool mineDone = mine == own.end();
    const bool theirsDone = theirs == snapshot.end() || theirs->first > ownLast;
    if (mineDone && theirsDone) return;
    // The done flags come first, so neither iterator is dereferenced at its end.
    if (mineDone || theirsDone || mine->first != theirs->first || mine->second != theirs->second) {
      // The lower slot is the one a side lacks: own 5 against snapshot 3 reports slot 3, with
      // nothing applied here.
      const std::int64_t slot =
          mineDone ? theirs->first
                   : (theirsDone ? mine->first : std::min(mine->first, theirs->first));
      const auto ownAt = own.find(slot);
      const auto snapshotAt = snapshot.find(slot);
      violations_.violated(
          "snapshot-extends",
          where + ": slot " + text(slot) + " applied " +
              (ownAt == own.end() ? std::string("nothing") : "\"" + ownAt->second + "\"") +
              " here but " +
              (snapshotAt == snapshot.end() ? std::string("nothing")
                                            : "\"" + snapshotAt->second + "\"") +
              " in the snapshot");
      // Only the first difference is reported; past it the two walks no longer line up.
      return;
    }
    ++mine;
    ++theirs;
  }
}

}  // namespace sim
}  // namespace paxos
}  // namespace raru
