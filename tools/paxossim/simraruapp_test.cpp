#include "tools/paxossim/simraruapp.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace raru {
namespace paxos {
namespace sim {
namespace {

// Node states as `SimApp::state` writes them, fed to the end-of-schedule
// comparison. "0a01" and "0a24" stand for two newest configurations.
TEST(CompareStates, NodesAtOneSlotHoldTheSameState) {
  const auto state = [](std::int64_t executed, const std::string& values,
                        const std::string& configuration) {
    return std::make_pair(executed, "executed " + std::to_string(executed) + " values " + values +
                                        " configuration " + configuration);
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, std::string>> states;
    std::size_t violations;
  };
  const std::vector<Case> cases = {
      {"the same state", {state(2, "0d01", "0a01"), state(2, "0d01", "0a01")}, 0},
      {"other slots, other states", {state(2, "0d01", "0a01"), state(36, "0d02", "0a24")}, 0},
      // A node left out of the new configuration dropped the old one on a
      // peer's msg_defunct before it performed the reconfiguration.
      {"one node holds no configuration any more",
       {state(2, "0d01", "0a01"), state(2, "0d01", ""), state(2, "0d01", "0a01")},
       0},
      {"other values, one node without configuration",
       {state(2, "0d01", ""), state(2, "0d02", "0a01")},
       1},
      {"other values", {state(2, "0d01", "0a01"), state(2, "0d02", "0a01")}, 1},
      {"other newest configurations", {state(2, "0d01", "0a01"), state(2, "0d01", "0a24")}, 1},
      {"a third node differs from the first two",
       {state(2, "0d01", "0a01"), state(2, "0d01", ""), state(2, "0d01", "0a24")},
       1},
      {"a node without state is skipped", {state(2, "0d01", "0a01"), {2, ""}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InvariantChecker checker({{0, 1}, {1, 1}, {2, 1}});
    compareStates(checker, c.states, "v1");
    ASSERT_EQ(checker.violations().size(), c.violations);
    for (const auto& violation : checker.violations()) {
      EXPECT_EQ(violation.invariant, "state-divergence");
      EXPECT_EQ(violation.detail.rfind("v1 at slot 2 one node holds executed 2", 0), 0u)
          << violation.detail;
    }
  }
}

}  // namespace
}  // namespace sim
}  // namespace paxos
}  // namespace raru
