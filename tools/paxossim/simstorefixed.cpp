#include "tools/paxossim/simstorefixed.h"

#include <cstdint>
#include <vector>

#include "tools/paxossim/simrandom.h"
#include "tools/paxossim/simraruapp.h"
#include "tools/paxossim/simstorefaults.h"

namespace raru {
namespace paxos {
namespace sim {
namespace simstorefixed {
namespace {

constexpr std::uint64_t kSecond = 1000000;
// Writes while the lagging node is down: past the first garbage collection
// of the checked state machine, whose batch (10 at most) and history (8
// at most) the schedule draws.
constexpr int kWritesWhileDown = 40;

const char* const kPruneCommitFails = "prune-commit-fails";
const char* const kInstallCommitFails = "install-commit-fails";

// One planned failure at one node (see makeStoreFaultSchedule). The
// failure's step ends with the node's program ended, as quorumd's ends
// at a fatal storage failure (status 244), or the node went on.
class StoreFaultSchedule : public FixedSchedule {
 public:
  StoreFaultSchedule(std::string name, int node, SimStoreFaults::Place place, bool lagging)
      : name_(std::move(name)), node_(node), place_(place), lagging_(lagging) {}

  void step(SimControl& control) override {
    const std::uint64_t now = control.nowMicros();
    if (start_ == 0) start_ = now;
    switch (phase_) {
      case 0:
        if (!lagging_) {
          plan(control);
          return;
        }
        if (now < start_ + 5 * kSecond) return;
        control.crashNode(node_);
        {
          SimRandom random(start_);
          for (int i = 0; i < kWritesWhileDown; ++i) {
            written_.push_back(std::make_shared<bool>(false));
            control.submit(0, kCheckedStateMachine, simCommand("raru", random, 0, i),
                           written_.back());
          }
        }
        phase_ = 1;
        return;
      case 1:  // the others moved on past what their acceptors keep
        for (const auto& answered : written_)
          if (!*answered) return;
        plan(control);
        control.restartNode(node_);
        return;
      case 2:
        checkExit(control);
        return;
      default:
        return;
    }
  }

  void finish(SimControl& control) override {
    checkExit(control);
    if (phase_ < 3)
      control.checker().violated("fixed-schedule", "the " + name_ + " schedule stopped in phase " +
                                                       std::to_string(phase_) +
                                                       ": give it more steps");
  }

 private:
  void plan(SimControl& control) {
    control.storeFaults().plan(node_, place_);
    exits_ = control.storeExits(node_);
    phase_ = 2;
  }

  // Once the failure struck, and the step it struck in ended: the node's
  // program must have ended in that step.
  void checkExit(SimControl& control) {
    if (phase_ != 2 || !control.storeFaults().struck(node_)) return;
    phase_ = 3;
    if (control.storeExits(node_) == exits_)
      control.checker().violated(
          "store-failure-exit",
          "node " + std::to_string(node_) + "'s vault store failed " +
              (place_ == SimStoreFaults::Place::prune ? "in the partner commit of a perform "
                                                        "while its acceptor pruned"
                                                      : "in the commit of a snapshot's install") +
              ", and the node went on: its program did not end at its own store's failure");
  }

  const std::string name_;
  const int node_;
  const SimStoreFaults::Place place_;
  const bool lagging_;
  int phase_ = 0;
  std::uint64_t start_ = 0;
  std::uint64_t exits_ = 0;
  std::vector<std::shared_ptr<bool>> written_;
};

}  // namespace
}  // namespace simstorefixed

bool isStoreFaultSchedule(const std::string& name) {
  return name == simstorefixed::kPruneCommitFails || name == simstorefixed::kInstallCommitFails;
}

std::unique_ptr<FixedSchedule> makeStoreFaultSchedule(const std::string& name, int nodes) {
  using simstorefixed::StoreFaultSchedule;
  if (name == simstorefixed::kPruneCommitFails)
    return std::make_unique<StoreFaultSchedule>(name, 0, SimStoreFaults::Place::prune, false);
  if (name == simstorefixed::kInstallCommitFails)
    return std::make_unique<StoreFaultSchedule>(name, nodes - 1, SimStoreFaults::Place::install,
                                                true);
  return nullptr;
}

}  // namespace sim
}  // namespace paxos
}  // namespace raru
