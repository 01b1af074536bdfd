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

}  // namespace
}  // namespace sim
}  // namespace paxos
}  // namespace raru
