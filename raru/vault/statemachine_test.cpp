#include "raru/vault/statemachine.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/log4cxxlogger.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"

namespace {

class ToyMachine;

// A toy family: every hook records what it saw.
class ToyState : public State {
 public:
  explicit ToyState(const std::string& name) : State(name) {}
  void onEntry(BaseStateMachine& machine, State& previous) override;
  void onExit(BaseStateMachine& machine, State& next) override;
};

ToyState red("Red");
ToyState green("Green");

class ToyMachine : public StateMachine<ToyState, 1> {
 public:
  explicit ToyMachine(const std::string& name) : StateMachine<ToyState, 1>(name, red) {}
  std::vector<std::string> seen;
};

void ToyState::onEntry(BaseStateMachine& machine, State& previous) {
  auto& toy = static_cast<ToyMachine&>(machine);
  toy.seen.push_back("enter " + name() + " from " + previous.name() + " while " +
                     toy.currentState().name());
}

void ToyState::onExit(BaseStateMachine& machine, State& next) {
  auto& toy = static_cast<ToyMachine&>(machine);
  toy.seen.push_back("exit " + name() + " to " + next.name() + " while " +
                     toy.currentState().name());
}

TEST(StateMachineTest, EdgeCases) {
  TestInstance::get();
  CaptureGuard log(log4cxx::Logger::getLogger("toy.machine"));
  const auto held = getLogger("toy.machine");
  auto& logger = dynamic_cast<Log4CxxLogger&>(*held);
  logger.setLevel(LogLevel::debug);
  ToyMachine one("Toy.Machine");
  ToyMachine two("Toy.Machine");

  // Built in its initial state, without its onEntry.
  EXPECT_EQ(&one.currentState(), &red);
  EXPECT_TRUE(one.seen.empty());
  EXPECT_EQ(one.toString(), "SM=\"Toy.Machine\", curState=\"Red\"");

  // Hooks in order: onExit with the old state current, onEntry with the new.
  one.transition(green);
  EXPECT_EQ(one.seen, (std::vector<std::string>{"exit Red to Green while Red",
                                                "enter Green from Red while Green"}));
  EXPECT_EQ(log.count("Toy.Machine changed state from Red to Green"), 1);
  // Shared states: the other machine is untouched.
  EXPECT_EQ(two.currentState(), red);
  EXPECT_TRUE(two.currentState() != one.currentState());

  // A self transition warns and runs no hook.
  one.seen.clear();
  one.transition(green);
  EXPECT_TRUE(one.seen.empty());
  EXPECT_EQ(log.count("Toy.Machine is ignoring a self transition in state Green"), 1);

  // Above debug: no line, both hooks still run.
  logger.setLevel(LogLevel::info);
  one.transition(red);
  EXPECT_EQ(one.seen.size(), 2u);
  EXPECT_EQ(log.count("changed state from Green to Red"), 0);
}

}  // namespace
