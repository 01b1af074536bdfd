/*
 * Drives SimVaults with vaults simple enough that every expected state can be written down by
 * hand. The vaults are opened through route() for two nodes, requests are performed on them
 * directly, and the outcome is read from the checker's violations and from failures(). Role
 * routing takes no part here.
 */
#include "tools/paxossim/simvaults.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "raru/paxos/roles/testing/memorystore.h"
#include "tools/paxossim/simfixed.h"

namespace raru {
namespace paxos {
namespace sim {
namespace {

// A vault whose state is the last request it performed; "bad" it cannot
// perform.
class TextVault : public StateMachineWrapper {
 public:
  explicit TextVault(boost::shared_ptr<StateMachine> inner) : StateMachineWrapper(inner) {}
  std::string execute(const ProposalId&, std::int64_t slot, const std::string& request) override {
    // Thrown before anything is assigned, so a failed request leaves both the state and the
    // executed slot as they were.
    if (request == "bad") throw std::runtime_error("cannot perform bad");
    state_ = request, executed_ = slot;
    return "done";
  }
  void executeNoOps(std::int64_t slot) override { executed_ = slot; }
  // Ignores the request and answers the bare text, so the states SimVaults files are the literals
  // used in the test.
  std::string executeRead(const std::string&, std::int64_t& lastExecuted) const override {
    lastExecuted = executed_;
    return state_;
  }

 private:
  std::string state_;
  std::int64_t executed_ = 0;
};

class TextVaults : public StateMachineFactory {
 public:
  boost::shared_ptr<StateMachine> create(const std::string& id, const Configuration&) override {
    // Opening makes a new TextVault each time, with empty text at slot 0, so created and opened
    // vaults start alike.
    return open(id);
  }
  boost::shared_ptr<StateMachine> open(const std::string& id) override {
    return boost::make_shared<TextVault>(
        boost::make_shared<testing::MemoryStateMachine>(store_, id));
  }

 private:
  testing::MemoryStore store_;
};

std::vector<std::string> invariants(const InvariantChecker& checker) {
  std::vector<std::string> out;
  for (const auto& v : checker.violations()) out.push_back(v.invariant);
  return out;
}

TEST(SimVaults, RecordsStatesFailuresAndChecksReads) {
  InvariantChecker checker(std::map<int, std::int32_t>{{0, 1}, {1, 1}});
  SimVaults vaults({"v"}, checker);
  const auto checked = boost::make_shared<TextVaults>();
  const auto plain = boost::make_shared<TextVaults>();
  const auto node0 = vaults.route(checked, plain, 0)->open("v");
  const auto node1 = vaults.route(checked, plain, 1)->open("v");
  // The checked state machine passes unwrapped: nothing is recorded of it.
  vaults.route(checked, plain, 0)->open(kCheckedStateMachine)->execute({}, 1, "x");
  // Asking about an unknown vault gives 0, the same as for one with no state filed.
  EXPECT_EQ(vaults.highestPerformed(kCheckedStateMachine), 0);

  // From here the filed states are slot 0 "", 1 "a", 2 "b" and 4 "b". Node 1 repeats slot 1 with
  // the same text, which must not count as a divergence.
  node0->execute({}, 1, "a");
  node0->execute({}, 2, "b");
  node0->executeNoOps(4);
  node1->execute({}, 1, "a");
  EXPECT_TRUE(checker.violations().empty());
  EXPECT_EQ(vaults.highestPerformed("v"), 4);

  // Floor 3 has no entry of its own and falls back to slot 2, so "b" is good. Floor 2 with "a" is
  // stale because "a" was the state only at slot 1, before the search begins.
  const struct {
    std::int64_t floor;
    const char* result;
    bool stale;
  } reads[] = {
      {0, "", false},   // the state it started from
      {0, "b", false},  // a later one
      {1, "a", false}, {3, "b", false},
      {4, "b", false}, {2, "a", true},  // older than what the reading node performed
      {0, "c", true},                   // no state the vault went through
  };
  for (const auto& read : reads) {
    // A fresh checker and fresh vaults for each case keep one stale read from showing up in the
    // next, and leave the outer checker without violations for the divergence check below.
    InvariantChecker own(std::map<int, std::int32_t>{{0, 1}});
    SimVaults copy({"v"}, own);
    const auto machine = copy.route(checked, plain, 0)->open("v");
    machine->execute({}, 1, "a");
    machine->execute({}, 2, "b");
    machine->executeNoOps(4);
    copy.readDone("v", read.floor, read.result);
    EXPECT_EQ(invariants(own),
              read.stale ? std::vector<std::string>{"read-stale"} : std::vector<std::string>{})
        << read.floor << " " << read.result;
  }

  // Another state after the same slot on another node.
  node1->execute({}, 2, "c");
  // Node 0 filed "b" for slot 2 first, so node 1's "c" is the one reported.
  EXPECT_EQ(invariants(checker), std::vector<std::string>{"state-divergence"});

  // The exception must come through the recording wrapper unchanged, and the failure must carry
  // the node, slot and text of this one request.
  EXPECT_THROW(node1->execute({}, 3, "bad"), std::runtime_error);
  ASSERT_EQ(vaults.failures("v").size(), 1u);
  EXPECT_EQ(vaults.failures("v")[0].node, 1);
  EXPECT_EQ(vaults.failures("v")[0].slot, 3);
  EXPECT_EQ(vaults.failures("v")[0].cause, "cannot perform bad");
}

}  // namespace
}  // namespace sim
}  // namespace paxos
}  // namespace raru
