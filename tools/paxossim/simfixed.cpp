#include "tools/paxossim/simfixed.h"

#include <map>
#include <set>

#include "common/thriftio/buffer.h"
#include "raru/paxos/host/replicatedstatemachineimpl.h"
#include "raru/vault/vaulttypes.h"
#include "tools/paxossim/simrandom.h"
#include "tools/paxossim/simraruapp.h"
#include "tools/paxossim/simstorefixed.h"
#include "tools/paxossim/simvaults.h"

namespace raru {
namespace paxos {
namespace sim {

const char* const kCheckedStateMachine = "sim";

namespace {

constexpr std::uint64_t kSecond = 1000000;

// A removed node cleans the state machine up, leaving its tombstone; then
// an old member that never learned of the removal restarts reaching only
// the removed node. Its msg_join (and every role message) names the old
// configuration, which the tombstone holds defunct: the removed node must
// answer msg_defunct and create nothing. Without the tombstone it would
// re-create the state machine empty and vote in a configuration that
// ended, beside a member that lost nothing.
class TombstoneSchedule : public FixedSchedule {
 public:
  explicit TombstoneSchedule(int nodes) : nodes_(static_cast<std::size_t>(nodes)) {}

  void step(SimControl& control) override {
    const std::uint64_t now = control.nowMicros();
    if (start_ == 0) start_ = now;
    switch (phase_) {
      case 0:  // a few commands are decided by all three first
        if (now < start_ + 5 * kSecond) return;
        control.crashNode(1);
        phase_at_ = now, phase_ = 1;
        return;
      case 1:  // node 0 alone weighs a quorum of the new configuration
        if (now < phase_at_ + 3 * kSecond) return;
        control.reconfigure(0, {{0, 2}, {1, 1}});
        phase_at_ = now, phase_ = 2;
        return;
      case 2:  // node 2 hands over, learns it is left out and cleans up
        if (control.stateMachine(2, kCheckedStateMachine)) return;
        {
          std::vector<int> groups(nodes_, 1);
          groups[0] = 0;
          control.partition(groups);
        }
        control.restartNode(1);
        phase_at_ = now, phase_ = 3;
        return;
      case 3:
        if (control.stateMachine(2, kCheckedStateMachine) && !recreated_) {
          recreated_ = true;
          control.checker().violated("tombstone",
                                     "node 2 re-created the state machine it cleaned up for a "
                                     "message of an old member");
        }
        if (now < phase_at_ + 30 * kSecond) return;
        {
          // Node 1 tries again and again, further apart each time; on a
          // lossy network every answer of node 2 within the 30 s may be
          // lost. The partition stays until one arrives: a node 1 never
          // told stops the schedule here.
          const auto rsm = control.stateMachine(1, kCheckedStateMachine);
          if (!rsm || rsm->highestDefunctConfiguration() < 1) return;
        }
        control.partition(std::vector<int>(nodes_, 0));
        phase_ = 4;
        return;
      default:
        return;
    }
  }

  void finish(SimControl& control) override {
    if (phase_ == 3) {
      control.checker().violated("tombstone",
                                 "node 1 was not told by node 2, by the end of the run, that "
                                 "configuration 1 is defunct");
    } else if (phase_ < 4) {
      control.checker().violated("fixed-schedule", "the tombstone schedule stopped in phase " +
                                                       std::to_string(phase_) +
                                                       ": give it more steps");
    }
  }

 private:
  const std::size_t nodes_;
  int phase_ = 0;
  std::uint64_t start_ = 0;
  std::uint64_t phase_at_ = 0;
  bool recreated_ = false;
};

// A member left out while it was away comes back long after, when the
// survivors have restarted and the whole group it knew has been replaced:
//   configuration 1 {0, 1, 2}; node 0 is left out ({1: 2, 2: 1}) and
//   cleans up; node 2 goes down, and {0, 1} follows without it (node 0
//   made again from its tombstone's join); nodes 0 and 1 restart one by
//   one; {0} follows, node 1 is left out and cleans up, and restarts.
// Node 2 restarts knowing {1: 2, 2: 1} alone, whose other member, node 1,
// serves nothing any more: only what node 1 keeps of it can tell node 2
// that it was left out. Node 2 must learn it, clean up, and install no
// snapshot on the way (it is no member of anything this node holds).
class TombstoneRestartSchedule : public FixedSchedule {
 public:
  void step(SimControl& control) override {
    const std::uint64_t now = control.nowMicros();
    if (start_ == 0) start_ = now;
    const auto rsm = [&](int node) { return control.stateMachine(node, kCheckedStateMachine); };
    const auto defunctAt = [&](int node) {
      const auto machine = rsm(node);
      return machine ? machine->highestDefunctConfiguration() : -1;
    };
    switch (phase_) {
      case 0:  // a few commands are decided by all three first
        if (now < start_ + 5 * kSecond) return;
        control.reconfigure(1, {{1, 2}, {2, 1}});
        next(now, 1);
        return;
      case 1:  // node 0 cleaned up, node 2 is past configuration 1's end
        if (rsm(0) || defunctAt(2) < 1) return;
        ended_ = control.newestConfiguration();
        control.crashNode(2);
        control.reconfigure(1, {{0, 1}, {1, 1}});
        next(now, 2);
        return;
      case 2:  // node 2's configuration ended at node 1: node 0 is back
        if (control.newestConfiguration() == ended_ || defunctAt(1) < ended_ || !rsm(0)) return;
        control.crashNode(0);
        next(now, 3);
        return;
      case 3:
      case 5:  // the survivors restart one by one
        if (now < phase_at_ + kSecond) return;
        control.restartNode(phase_ == 3 ? 0 : 1);
        next(now, phase_ + 1);
        return;
      case 4:
        if (!rsm(0)) return;
        control.crashNode(1);
        next(now, 5);
        return;
      case 6:
        if (!rsm(1)) return;
        replaced_ = control.newestConfiguration();
        control.reconfigure(0, {{0, 1}});
        next(now, 7);
        return;
      case 7:  // node 1 is left out too and cleans up; it restarts
        if (control.newestConfiguration() == replaced_ || rsm(1)) return;
        control.crashNode(1);
        control.restartNode(1);
        control.restartNode(2);
        installs_ = control.installs(2);
        next(now, 8);
        return;
      case 8:  // node 2 learns it was left out and cleans up
        if (rsm(2)) return;
        next(now, 9);
        return;
      default:
        return;
    }
  }

  // Node 2 comes back in the last phase, which a lossy run may reach just
  // before the faults end: the quiet period gives it the time to learn and
  // clean up that the fault phase did not.
  bool settled(SimControl& control) override {
    return phase_ != 8 || !control.stateMachine(2, kCheckedStateMachine);
  }

  void finish(SimControl& control) override {
    if (phase_ == 8 && control.stateMachine(2, kCheckedStateMachine)) {
      control.checker().violated("tombstone",
                                 "node 2, left out while it was away, still holds the state "
                                 "machine at the end of the run: nobody told it it was left out");
    } else if (phase_ < 8) {
      control.checker().violated("fixed-schedule",
                                 "the tombstone-restart schedule stopped in "
                                 "phase " +
                                     std::to_string(phase_) + ": give it more steps");
    }
    if (phase_ >= 8 && control.installs(2) != installs_)
      control.checker().violated("tombstone", "node 2, left out while it was away, installed " +
                                                  std::to_string(control.installs(2) - installs_) +
                                                  " snapshot(s) after it came back");
  }

 private:
  void next(std::uint64_t now, int phase) { phase_at_ = now, phase_ = phase; }

  int phase_ = 0;
  std::uint64_t start_ = 0;
  std::uint64_t phase_at_ = 0;
  // The configuration node 2 knows last, and the one that node 1's removal
  // replaces.
  std::int64_t ended_ = 0;
  std::int64_t replaced_ = 0;
  std::uint64_t installs_ = 0;
};

// One request no vault can perform (a header type no node knows) is
// decided in the first extra vault. Every replica must fail it at the same
// slot with the same cause and perform nothing of that vault after it
// (a replica that moved on alone would diverge from those that stop), and
// the other vaults on the same nodes and store go on: a request submitted
// to each of them after the failure is performed.
//
// Lagging: the last node is down while the vault performs requests enough
// for its acceptors to prune what that node lacks, and restarts once a
// replica failed. No replica that stopped leads again, and phase 1 finds
// nothing of what was pruned: the node must catch up by state transfer from
// a replica that stopped, then learn the unperformable request and fail it
// too.
class UnperformableSchedule : public FixedSchedule {
 public:
  // Past the first garbage collection of an extra vault, whose roles keep
  // the production batch (100 slots) beside the drawn history (8 at most).
  static constexpr int kRequestsWhileDown = 120;

  UnperformableSchedule(int nodes, std::vector<std::string> vaults, bool lagging)
      : nodes_(nodes), vaults_(std::move(vaults)), lagging_(lagging) {}

  void step(SimControl& control) override {
    const std::uint64_t now = control.nowMicros();
    if (start_ == 0) start_ = now;
    SimVaults& vaults = *control.vaults();
    switch (phase_) {
      case 0:
        if (now < start_ + 5 * kSecond) return;
        if (lagging_ && before_.empty()) {
          control.crashNode(laggingNode());
          SimRandom random(start_);
          for (int i = 0; i < kRequestsWhileDown; ++i) {
            before_.push_back(std::make_shared<bool>(false));
            control.submit(0, poisoned(), simCommand("raru", random, 0, i), before_.back());
          }
          return;
        }
        for (const auto& answered : before_)
          if (!*answered) return;
        control.submit(0, poisoned(), unperformable(), std::make_shared<bool>(false));
        phase_ = 1;
        return;
      case 1: {
        const auto& failures = vaults.failures(poisoned());
        if (failures.empty()) return;
        slot_ = failures.front().slot;
        if (lagging_) control.restartNode(laggingNode());
        // After the failure: one request to every vault, through the nodes
        // that stayed up in turn; the one to the stopped vault must never
        // be performed.
        const int through = lagging_ ? nodes_ - 1 : nodes_;
        SimRandom random(static_cast<std::uint64_t>(slot_));
        std::vector<std::string> all = vaults_;
        all.push_back(kCheckedStateMachine);
        for (std::size_t i = 0; i < all.size(); ++i) {
          after_[all[i]] = std::make_shared<bool>(false);
          control.submit(static_cast<int>(i) % through, all[i],
                         simCommand("raru", random, 0, static_cast<std::int64_t>(i)),
                         after_[all[i]]);
        }
        phase_ = 2;
        return;
      }
      case 2:
        for (const auto& entry : after_)
          if (entry.first != poisoned() && !*entry.second) return;
        phase_ = 3;
        return;
      default:
        return;
    }
  }

  // Once the other vaults went on, every replica of the stopped one must
  // reach its slot, also one that learns it late: finish() checks them
  // after that, not when the checked state machine alone has settled.
  bool settled(SimControl& control) override {
    if (phase_ < 3) return true;  // finish() reports the phase
    std::set<int> failed;
    for (const auto& failure : control.vaults()->failures(poisoned())) failed.insert(failure.node);
    return static_cast<int>(failed.size()) == nodes_;
  }

  void finish(SimControl& control) override {
    InvariantChecker& checker = control.checker();
    if (phase_ < 3) {
      checker.violated("fixed-schedule", "the unperformable schedule stopped in phase " +
                                             std::to_string(phase_) + ": give it more steps");
      return;
    }
    SimVaults& vaults = *control.vaults();
    const auto& failures = vaults.failures(poisoned());
    const std::string& cause = failures.front().cause;
    std::map<int, int> perNode;
    for (const auto& failure : failures) {
      ++perNode[failure.node];
      if (failure.slot != slot_ || failure.cause != cause)
        checker.violated("unperformable", "node " + std::to_string(failure.node) +
                                              " failed vault " + poisoned() + " at slot " +
                                              std::to_string(failure.slot) + " (" + failure.cause +
                                              "), the first failure was at slot " +
                                              std::to_string(slot_) + " (" + cause + ")");
    }
    for (int node = 0; node < nodes_; ++node) {
      const std::int64_t executed = control.lastExecuted(node, poisoned());
      if (perNode[node] != 1)
        checker.violated("unperformable", "node " + std::to_string(node) + " failed slot " +
                                              std::to_string(slot_) + " of vault " + poisoned() +
                                              " " + std::to_string(perNode[node]) +
                                              " times, not once");
      if (executed != slot_ - 1)
        checker.violated("unperformable", "node " + std::to_string(node) + " stands at slot " +
                                              std::to_string(executed) + " of vault " + poisoned() +
                                              ", which stopped at slot " + std::to_string(slot_));
    }
    if (*after_[poisoned()])
      checker.violated("unperformable",
                       "a request to vault " + poisoned() + " was performed after it stopped");
    for (std::size_t i = 1; i < vaults_.size(); ++i)
      for (const auto& failure : vaults.failures(vaults_[i]))
        checker.violated("unperformable", "vault " + vaults_[i] + " failed at node " +
                                              std::to_string(failure.node) + " slot " +
                                              std::to_string(failure.slot) + ": " + failure.cause);
  }

 private:
  const std::string& poisoned() const { return vaults_.front(); }
  int laggingNode() const { return nodes_ - 1; }

  // A compare-and-execute under header type 7, which no node knows.
  static std::string unperformable() {
    msg::StateMachineRequestHeader header;
    header.type = static_cast<msg::StateMachineRequestType::type>(7);
    return net::messaging::serializeAll(header, msg::CompareAndExecuteRequest());
  }

  const int nodes_;
  const std::vector<std::string> vaults_;
  const bool lagging_;
  int phase_ = 0;
  // Lagging: whether each request made while the last node was down was
  // answered.
  std::vector<std::shared_ptr<bool>> before_;
  std::uint64_t start_ = 0;
  std::int64_t slot_ = 0;
  std::map<std::string, std::shared_ptr<bool>> after_;
};

}  // namespace

bool isFixedSchedule(const std::string& name) {
  return name == "tombstone" || name == "tombstone-restart" || name == "unperformable" ||
         name == "unperformable-lagging" || plansStoreFaults(name);
}

bool plansStoreFaults(const std::string& name) {
  return isStoreFaultSchedule(name);
}

std::unique_ptr<FixedSchedule> makeFixedSchedule(const std::string& name, int nodes,
                                                 const std::vector<std::string>& vaults) {
  if (name == "tombstone") return std::make_unique<TombstoneSchedule>(nodes);
  if (name == "tombstone-restart") return std::make_unique<TombstoneRestartSchedule>();
  if ((name == "unperformable" || name == "unperformable-lagging") && !vaults.empty())
    return std::make_unique<UnperformableSchedule>(nodes, vaults, name != "unperformable");
  return makeStoreFaultSchedule(name, nodes);
}

}  // namespace sim
}  // namespace paxos
}  // namespace raru
