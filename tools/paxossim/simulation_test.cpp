#include "tools/paxossim/simulation.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/classlib/testing/test_instance.h"
#include "tools/paxossim/simoptions.h"

namespace raru {
namespace paxos {
namespace sim {
namespace {

// A failing seed explains itself with --trace: every kind of event shows,
// each line names its seed and step, and the schedule does what it does
// untraced.
TEST(RunSchedule, ATraceExplainsTheScheduleAndChangesNothing) {
  TestInstance::get();
  SimOptions options;
  ASSERT_EQ(parseSimOptions({"--seed", "77", "--schedules", "1", "--nodes", "3", "--loss", "0.1",
                             "--dup", "0.05", "--reorder", "--partitions", "--crashes"},
                            options),
            "");
  const ScheduleResult plain = runSchedule(options, 77);
  std::ostringstream untraced;
  EXPECT_EQ(runSchedule(options, 77, &untraced).decisions, plain.decisions);
  EXPECT_EQ(untraced.str(), "") << "a trace without --trace";

  options.trace = true;
  std::ostringstream trace;
  const ScheduleResult traced = runSchedule(options, 77, &trace);
  EXPECT_EQ(traced.decisions, plain.decisions);
  EXPECT_EQ(traced.commands, plain.commands);
  EXPECT_EQ(traced.transfers, plain.transfers);
  EXPECT_EQ(traced.reads, plain.reads);
  EXPECT_EQ(traced.violations.size(), plain.violations.size());
  const std::string text = trace.str();
  for (const char* kind :
       {" deliver msg_p2a 0->1\n", " drop (lost) ", " drop (cut off", " duplicate ",
        " partition groups ", " heal\n", " clock +", " runs its timers due\n", " crash node ",
        " start node ", " learned ", " sends the decision "}) {
    EXPECT_NE(text.find(kind), std::string::npos) << kind;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) ASSERT_EQ(line.rfind("TRACE seed=77 step=", 0), 0u) << line;
}

// With --destroys, about half the schedules propose the destruction of the
// checked state machine; each such destroy is decided and ends the state
// machine on every node, and the checks that expect it to live on know
// that it is done (no violation). Without the flag no schedule proposes
// one.
TEST(RunSchedule, DestroysEndTheCheckedStateMachine) {
  TestInstance::get();
  SimOptions options;
  ASSERT_EQ(parseSimOptions(
                {"--seed", "0", "--schedules", "1", "--nodes", "3", "--clients", "3", "--destroys"},
                options),
            "");
  int proposed = 0, decided = 0;
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    SCOPED_TRACE(seed);
    const ScheduleResult result = runSchedule(options, seed);
    for (const Violation& v : result.violations) ADD_FAILURE() << v.invariant << ": " << v.detail;
    proposed += result.destroyProposed ? 1 : 0;
    decided += result.destroyDecided ? 1 : 0;
  }
  EXPECT_EQ(proposed, 5);  // the draws of the destroys' own stream
  EXPECT_EQ(decided, proposed);
  options.destroys = false;
  const ScheduleResult plain = runSchedule(options, 0);
  EXPECT_FALSE(plain.destroyProposed);
  EXPECT_TRUE(plain.violations.empty());
}

// With --store-faults the nodes' stores fail by chance: a seed fails the
// same calls and ends the same nodes each time, and every end of a node for
// its store follows a failure drawn (a node started again from its files
// does not fail for a crash that struck before). Without the flag nothing
// fails.
TEST(RunSchedule, StoreFaultsRepeatWithTheSeedAndEachRestartFollowsAFailure) {
  TestInstance::get();
  SimOptions options;
  ASSERT_EQ(parseSimOptions({"--seed",      "0",
                             "--schedules", "1",
                             "--nodes",     "3",
                             "--clients",   "3",
                             "--loss",      "0.1",
                             "--dup",       "0.05",
                             "--reorder",   "--partitions",
                             "--crashes",   "--app",
                             "raru",        "--store",
                             "sqlite",      "--store-faults",
                             "0.005"},
                            options),
            "");
  std::uint64_t faults = 0, restarts = 0;
  for (std::uint64_t seed = 200001; seed <= 200002; ++seed) {
    SCOPED_TRACE(seed);
    const ScheduleResult result = runSchedule(options, seed);
    const ScheduleResult again = runSchedule(options, seed);
    EXPECT_EQ(again.storeFaults, result.storeFaults);
    EXPECT_EQ(again.storeRestarts, result.storeRestarts);
    EXPECT_EQ(again.decisions, result.decisions);
    EXPECT_EQ(again.violations.size(), result.violations.size());
    EXPECT_LE(result.storeRestarts, result.storeFaults);
    faults += result.storeFaults;
    restarts += result.storeRestarts;
  }
  EXPECT_GT(faults, 0u);
  EXPECT_GT(restarts, 0u);
  options.storeFaults = 0;
  const ScheduleResult plain = runSchedule(options, 200001);
  EXPECT_EQ(plain.storeFaults, 0u);
  EXPECT_EQ(plain.storeRestarts, 0u);
}

// With --joins, members tell each other of configurations that were never
// decided, and a stranger joins one of its own naming a member, asks it for
// the state and sends it a decision, a vote and a heartbeat: no node acts
// on any of it (no violation, join-replica and stranger-served among the
// checks), and the trace names each join.
TEST(RunSchedule, JoinsOfConfigurationsNeverDecidedChangeNothing) {
  TestInstance::get();
  SimOptions options;
  ASSERT_EQ(parseSimOptions({"--seed", "0", "--schedules", "1", "--nodes", "3", "--clients", "3",
                             "--loss", "0.1", "--dup", "0.05", "--reorder", "--partitions",
                             "--crashes", "--joins", "--trace"},
                            options),
            "");
  std::uint64_t members = 0, strangers = 0;
  std::ostringstream trace;
  for (std::uint64_t seed = 0; seed < 6; ++seed) {
    SCOPED_TRACE(seed);
    const ScheduleResult result = runSchedule(options, seed, &trace);
    for (const Violation& v : result.violations) ADD_FAILURE() << v.invariant << ": " << v.detail;
    members += result.memberJoins;
    strangers += result.strangerJoins;
  }
  EXPECT_GT(members, 0u);
  EXPECT_GT(strangers, 0u);
  EXPECT_NE(trace.str().find(", never decided, to nodes"), std::string::npos);
  EXPECT_NE(trace.str().find(" the stranger joins "), std::string::npos);
  options.joins = false;
  const ScheduleResult plain = runSchedule(options, 0, &trace);
  EXPECT_EQ(plain.memberJoins + plain.strangerJoins, 0u);
}

}  // namespace
}  // namespace sim
}  // namespace paxos
}  // namespace raru
