#include "raru/paxos/roles/callbackmanager.h"

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/log4cxxlogger.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"
#include "raru/paxos/roles/errorcode.h"
#include "raru/paxos/roles/testing/roleenv.h"

namespace raru {
namespace paxos {
namespace {

using testing::nodeAddress;
using testing::nodeGuid;
using testing::weightedConfiguration;

// The local node is node 1.
ProposalId command(std::int64_t id, std::uint8_t node = 1) {
  return makeProposalId(toBinaryString(nodeGuid(node)), id);
}

// Every run of a callback: "<id> <error value> <result>".
using Runs = std::vector<std::string>;

class CallbackManagerTest : public ::testing::Test {
 protected:
  CallbackManagerTest() { log4cxx().setLevel(LogLevel::debug); }
  ~CallbackManagerTest() override { log4cxx().setLevel(LogLevel::info); }

  static Log4CxxLogger& log4cxx() {
    static const auto logger = getLogger("paxos.callbackmanager");
    return dynamic_cast<Log4CxxLogger&>(*logger);
  }

  ProposalCallback recorder(std::int64_t id) {
    return [this, id](const boost::system::error_code& error, const std::string& result) {
      runs_.push_back(std::to_string(id) + " " + std::to_string(error.value()) + " " + result);
    };
  }
  void registerCommand(std::int64_t id, bool quorum) {
    manager_->register_callback(recorder(id), command(id), quorum ? 1 : 0);
  }
  // Node `node` announced `slot` as its last executed slot.
  void announce(std::uint8_t node, std::int64_t slot) {
    last_executed_[nodeAddress(node)] = slot;
    manager_->performed_remotely_upto(nodeAddress(node));
  }

  TestInstance& instance_ = TestInstance::get();
  CaptureGuard capture_{log4cxx().log4cxxLogger()};
  std::map<Address, std::int64_t> last_executed_;
  std::unique_ptr<CallbackManager> manager_ =
      std::make_unique<CallbackManager>(nodeAddress(1), &last_executed_);
  Runs runs_;
  const Configuration three_ = weightedConfiguration(1, {{1, 1}, {2, 1}, {3, 1}});
};

TEST_F(CallbackManagerTest, LocalModeCompletesAtTheLocalPerform) {
  registerCommand(7, false);
  manager_->performed_remotely(nodeAddress(2), command(7), 5);  // no matter in local mode
  EXPECT_TRUE(runs_.empty());
  manager_->performed_locally(command(7), 5, "r7", weightedConfiguration(1, {{1, 1}}));
  EXPECT_EQ(runs_, (Runs{"7 0 r7"}));
  EXPECT_EQ(capture_.count("Invoked callback for"), 1);
  manager_->performed_remotely(nodeAddress(2), command(7), 5);
  manager_->performed_locally(command(7), 5, "again", three_);
  EXPECT_EQ(runs_.size(), 1u);
  EXPECT_TRUE(manager_->is_empty());

  // Another node's command: nothing changes, nothing is logged.
  const auto records = capture_.records().size();
  manager_->performed_locally(command(7, 2), 6, "x", three_);
  EXPECT_EQ(capture_.records().size(), records);
}

// Quorum mode over three replicas of weight 1 (and one of one replica):
// each row a script of reports, with the callback runs expected after each.
TEST_F(CallbackManagerTest, QuorumModeWaitsForTheLocalResultAndAMajority) {
  struct Step {
    std::string event;  // "local", "remote <node> [slot]", "announce <node> <slot>"
    std::size_t runs;
  };
  struct Case {
    const char* name;
    Configuration configuration;
    std::vector<Step> steps;
  };
  const Configuration single = weightedConfiguration(1, {{1, 1}});
  const std::vector<Case> cases = {
      {"a peer's msg_performed before the local perform",
       three_,
       {{"remote 2", 0}, {"local", 1}, {"remote 3", 1}}},
      {"a peer's announcement before the local perform",
       three_,
       {{"announce 3 10", 0}, {"local", 1}}},
      {"an announcement below the slot does not count",
       three_,
       {{"announce 3 9", 0}, {"local", 0}, {"announce 3 10", 1}}},
      {"nothing before: the first report after completes",
       three_,
       {{"local", 0}, {"remote 3", 1}, {"remote 2", 1}}},
      {"every peer before the local perform: it still waits for it",
       three_,
       {{"remote 2", 0}, {"remote 3", 0}, {"announce 2 50", 0}, {"local", 1}}},
      {"a configuration of this node alone", single, {{"local", 1}}},
      {"reports from outside the configuration do not count",
       three_,
       {{"remote 4", 0}, {"local", 0}, {"remote 5", 0}, {"announce 6 99", 0}, {"remote 2", 1}}},
      {"a repeated report counts once",
       weightedConfiguration(1, {{1, 1}, {2, 1}, {3, 1}, {4, 1}}),
       {{"local", 0}, {"remote 2", 0}, {"remote 2", 0}, {"announce 2 10", 0}, {"remote 3", 1}}},
      {"a report for another slot does not count",
       three_,
       {{"local", 0}, {"remote 2 11", 0}, {"remote 2", 1}}},
  };
  for (const Case& c : cases) {
    last_executed_.clear();
    manager_ = std::make_unique<CallbackManager>(nodeAddress(1), &last_executed_);
    runs_.clear();
    registerCommand(7, true);
    for (const Step& step : c.steps) {
      std::istringstream words(step.event);
      std::string kind;
      int node = 0;
      std::int64_t slot = 10;
      words >> kind >> node >> slot;
      if (kind == "local") {
        manager_->performed_locally(command(7), 10, "r7", c.configuration);
      } else if (kind == "remote") {
        manager_->performed_remotely(nodeAddress(static_cast<std::uint8_t>(node)), command(7),
                                     slot);
      } else {
        announce(static_cast<std::uint8_t>(node), slot);
      }
      manager_->checkInvariants();
      ASSERT_EQ(runs_.size(), step.runs) << c.name << ": " << step.event;
    }
    if (!runs_.empty()) {
      EXPECT_EQ(runs_[0], "7 0 r7") << c.name;
    }
    EXPECT_EQ(manager_->is_empty(), !runs_.empty()) << c.name;
  }
}

TEST_F(CallbackManagerTest, ClearingRunsCallbacksWithTheErrorAndAnEmptyResult) {
  const auto destroyed = makeErrorCode(err_state_machine_destroyed);
  manager_->clear_callbacks(destroyed);
  EXPECT_EQ(capture_.count("Clearing 0 callbacks with error 'state machine has been destroyed'"),
            1);
  EXPECT_TRUE(runs_.empty());

  registerCommand(3, false);
  registerCommand(1, true);
  registerCommand(2, true);
  manager_->performed_remotely(nodeAddress(2), command(2), 20);  // now awaiting at slot 20
  manager_->clear_callback(command(9), makeErrorCode(err_no_local_replica));  // unknown: nothing
  // An awaited command is not cleared one by one.
  manager_->clear_callback(command(2), makeErrorCode(err_no_local_replica));
  manager_->clear_callback(command(3), makeErrorCode(err_no_local_replica));
  EXPECT_EQ(runs_, (Runs{"3 5 "}));
  EXPECT_EQ(capture_.count("Clearing callback for"), 1);
  // A destroy is never performed: only the erasure completes it.
  registerCommand(4, true);
  manager_->clear_callbacks(destroyed);
  EXPECT_EQ(runs_, (Runs{"3 5 ", "1 8 ", "4 8 ", "2 8 "}));
  EXPECT_EQ(capture_.count("Clearing 3 callbacks"), 1);
  EXPECT_TRUE(manager_->is_empty());
}

// A state machine stopped at a request no replica can perform answers the
// commands it can never perform; those performed here wait for their
// quorum as before, and one performed whose report waits for the commit
// hears it then.
TEST_F(CallbackManagerTest, ClearingTheRegisteredLeavesTheAwaitedAndThePerformed) {
  registerCommand(3, false);
  registerCommand(1, true);
  registerCommand(2, true);
  registerCommand(4, false);
  manager_->performed_locally(command(2), 20, "r2", three_);  // awaits its quorum
  manager_->performing(command(4));                           // its report is held
  manager_->performing(command(5));                           // not registered: nothing
  manager_->clear_registered(makeErrorCode(err_state_machine_destroyed));
  EXPECT_EQ(runs_, (Runs{"1 8 ", "3 8 "}));
  EXPECT_EQ(capture_.count("Clearing 2 registered callbacks"), 1);
  manager_->checkInvariants();
  manager_->performed_locally(command(4), 21, "r4", three_);
  announce(2, 20);
  EXPECT_EQ(runs_, (Runs{"1 8 ", "3 8 ", "4 0 r4", "2 0 r2"}));
  EXPECT_TRUE(manager_->is_empty());
}

// Callbacks that call back into the manager, or end it, while it completes
// several at once: each callback runs exactly once and nothing is lost.
TEST_F(CallbackManagerTest, CallbacksMayReenterOrDestroyTheManager) {
  const auto destroyed = makeErrorCode(err_state_machine_destroyed);
  // A callback that clears everything in the middle of a clear.
  manager_->register_callback(
      [&](const boost::system::error_code& error, const std::string&) {
        runs_.push_back("1 " + std::to_string(error.value()));
        manager_->clear_callbacks(makeErrorCode(err_no_local_replica));
        registerCommand(10, false);  // registered meanwhile: stays
      },
      command(1), 0);
  registerCommand(2, false);
  registerCommand(3, true);
  manager_->performed_remotely(nodeAddress(2), command(3), 30);
  manager_->clear_callbacks(destroyed);
  EXPECT_EQ(runs_, (Runs{"1 8", "2 8 ", "3 8 "}));
  EXPECT_EQ(manager_->pending_count(), 1u);
  manager_->performed_locally(command(10), 31, "r10", three_);
  EXPECT_EQ(runs_.back(), "10 0 r10");
  EXPECT_TRUE(manager_->is_empty());

  // Three commands complete on one announcement; the first destroys the
  // manager, as erasing the state machine does.
  runs_.clear();
  manager_->register_callback(
      [&](const boost::system::error_code&, const std::string& result) {
        runs_.push_back(result);
        manager_.reset();
      },
      command(4), 1);
  registerCommand(5, true);
  registerCommand(6, true);
  manager_->performed_locally(command(4), 40, "r4", three_);
  manager_->performed_locally(command(5), 41, "r5", three_);
  manager_->performed_locally(command(6), 42, "r6", three_);
  announce(2, 45);
  EXPECT_EQ(runs_, (Runs{"r4", "5 0 r5", "6 0 r6"}));
  EXPECT_FALSE(manager_);

  // A callback that submits again while its own perform completes it.
  manager_ = std::make_unique<CallbackManager>(nodeAddress(1), &last_executed_);
  runs_.clear();
  manager_->register_callback(
      [&](const boost::system::error_code&, const std::string&) { registerCommand(8, false); },
      command(7), 0);
  manager_->performed_locally(command(7), 50, "r7", three_);
  manager_->performed_locally(command(8), 51, "r8", three_);
  EXPECT_EQ(runs_, (Runs{"8 0 r8"}));
}

TEST_F(CallbackManagerTest, AnIdInUseCompletesTheSecondCallbackAtOnce) {
  registerCommand(7, true);
  manager_->register_callback(recorder(70), command(7), 0);
  EXPECT_EQ(runs_, (Runs{"70 1 "}));
  // Also once the first has moved on to await its quorum.
  manager_->performed_remotely(nodeAddress(2), command(7), 12);
  manager_->register_callback(recorder(71), command(7), 1);
  EXPECT_EQ(runs_, (Runs{"70 1 ", "71 1 "}));
  // The first still completes, once.
  manager_->performed_locally(command(7), 12, "r7", three_);
  EXPECT_EQ(runs_, (Runs{"70 1 ", "71 1 ", "7 0 r7"}));
  EXPECT_TRUE(manager_->is_empty());
}

// A report names one command at one slot: it never takes the entry of
// another command awaiting its quorum there, and a local perform puts a
// command misplaced by a report back where its own perform finds it.
TEST_F(CallbackManagerTest, AReportNeverTakesAnotherCommandsSlot) {
  registerCommand(1, true);
  registerCommand(2, true);
  manager_->performed_remotely(nodeAddress(2), command(1), 5);  // 1 awaits at 5
  manager_->performed_remotely(nodeAddress(3), command(2), 5);  // not 2's to take
  manager_->checkInvariants();
  EXPECT_EQ(manager_->pending_count(), 1u);
  EXPECT_EQ(manager_->awaiting_count(), 1u);
  manager_->performed_locally(command(1), 5, "r1", three_);  // 2 of 3 with node 2
  manager_->performed_locally(command(2), 6, "r2", three_);
  manager_->performed_remotely(nodeAddress(3), command(2), 6);
  EXPECT_EQ(runs_, (Runs{"1 0 r1", "2 0 r2"}));

  // Node 2 claims command 3 was at slot 8; this node performs command 4
  // there. Command 3 goes back to wait for its own perform.
  runs_.clear();
  registerCommand(3, true);
  registerCommand(4, true);
  manager_->performed_remotely(nodeAddress(2), command(3), 8);
  manager_->performed_locally(command(4), 8, "r4", three_);
  manager_->checkInvariants();
  EXPECT_TRUE(runs_.empty());
  manager_->performed_remotely(nodeAddress(3), command(4), 8);
  EXPECT_EQ(runs_, (Runs{"4 0 r4"}));
  manager_->performed_locally(command(3), 9, "r3", three_);
  manager_->performed_remotely(nodeAddress(3), command(3), 9);
  EXPECT_EQ(runs_, (Runs{"4 0 r4", "3 0 r3"}));
  EXPECT_TRUE(manager_->is_empty());
}

// A node left out of every newer configuration releases what it performed
// itself short of a quorum (no report reaches it any more); what it did not
// perform, and what is only registered, stays.
TEST_F(CallbackManagerTest, ReleasingPerformedCommandsLeavesTheRest) {
  const Configuration five = weightedConfiguration(1, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}});
  registerCommand(1, true);
  registerCommand(2, true);
  registerCommand(3, true);
  registerCommand(4, false);
  manager_->performed_locally(command(1), 5, "r1", five);
  manager_->performed_remotely(nodeAddress(2), command(1), 5);  // 2 of 3
  manager_->performed_remotely(nodeAddress(2), command(2), 6);  // not performed here
  manager_->performed_locally(command(3), 7, "r3", five);       // 1 of 3
  EXPECT_TRUE(runs_.empty());

  manager_->release_performed();
  EXPECT_EQ(runs_, (Runs{"1 0 r1", "3 0 r3"}));
  manager_->checkInvariants();
  EXPECT_EQ(manager_->pending_count(), 1u);   // command 4
  EXPECT_EQ(manager_->awaiting_count(), 1u);  // command 2
  manager_->release_performed();
  EXPECT_EQ(runs_.size(), 2u);
  EXPECT_FALSE(manager_->is_empty());
}

}  // namespace
}  // namespace paxos
}  // namespace raru
