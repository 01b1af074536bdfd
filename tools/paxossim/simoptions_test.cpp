/*
 * Checks parseSimOptions from both sides: accepted command lines are parsed into a fresh
 * SimOptions and the stored fields compared, and a table of refused ones must each give a
 * non-empty error. Flags that exclude one another cannot share one command line, which is why
 * several have a test of their own. Accepted limits such as 65536 filler bytes have their refused
 * neighbour, 65537, in the table.
 */
#include "tools/paxossim/simoptions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace raru {
namespace paxos {
namespace sim {
namespace {

// Uses values at the edge where there is one: the seed is the largest 64-bit number, 8 is the
// highest vault count, and ".05" has no digit before its dot. The unperformable schedule passes
// only because two or more vaults are given, which in turn need the raru app.
TEST(SimOptions, ReadsEveryFlag) {
  SimOptions o;
  ASSERT_EQ(parseSimOptions({"--seed",      "18446744073709551615",
                             "--schedules", "300",
                             "--nodes",     "5",
                             "--clients",   "4",
                             "--steps",     "900",
                             "--loss",      "0.1",
                             "--dup",       ".05",
                             "--reorder",   "--partitions",
                             "--crashes",   "--store",
                             "sqlite",      "--app",
                             "raru",        "--permanent-crashes",
                             "--vaults",    "8",
                             "--schedule",  "unperformable",
                             "--trace"},
                            o),
            "");
  EXPECT_EQ(o.seed, 18446744073709551615ull);
  EXPECT_EQ(o.schedules, 300u);
  EXPECT_EQ(o.nodes, 5);
  EXPECT_EQ(o.clients, 4);
  EXPECT_EQ(o.steps, 900u);
  // 0.1 has no exact binary form, so the chances are compared with the tolerance of
  // EXPECT_DOUBLE_EQ.
  EXPECT_DOUBLE_EQ(o.loss, 0.1);
  EXPECT_DOUBLE_EQ(o.dup, 0.05);
  EXPECT_TRUE(o.reorder && o.partitions && o.crashes && o.permanentCrashes);
  EXPECT_TRUE(o.trace);
  EXPECT_EQ(o.store, "sqlite");
  EXPECT_EQ(o.app, "raru");
  EXPECT_EQ(o.vaults, 8);
  EXPECT_EQ(o.fixed, "unperformable");
}

TEST(SimOptions, DefaultsWithOnlyTheRequiredFlags) {
  SimOptions o;
  // The schedules come before the seed to show that order is free, and a seed of 0 must count as
  // given although it equals the default.
  ASSERT_EQ(parseSimOptions({"--schedules", "1", "--seed", "0"}, o), "");
  EXPECT_EQ(o.nodes, 3);
  EXPECT_EQ(o.loss, 0);
  EXPECT_FALSE(o.reorder || o.partitions || o.crashes || o.permanentCrashes || o.trace);
  EXPECT_EQ(o.store, "memory");
  EXPECT_EQ(o.app, "memory");
  EXPECT_EQ(o.vaults, 1);
  EXPECT_EQ(o.fixed, "");
  EXPECT_EQ(o.commandBytes, 0u);
  EXPECT_FALSE(o.destroys);
  EXPECT_FALSE(o.joins);
}

// Apart from the flags above: the filler only goes with the memory app and
// the real Replica.
TEST(SimOptions, ReadsCommandBytes) {
  SimOptions o;
  // The app is left at its default, memory, since any filler above 0 is refused with raru.
  ASSERT_EQ(parseSimOptions({"--seed", "1", "--schedules", "1", "--command-bytes", "65536"}, o),
            "");
  EXPECT_EQ(o.commandBytes, 65536u);
}

// Apart from the flags above as well: random schedules that destroy.
TEST(SimOptions, ReadsDestroys) {
  SimOptions o;
  ASSERT_EQ(parseSimOptions({"--seed", "1", "--schedules", "1", "--app", "raru", "--destroys"}, o),
            "");
  EXPECT_TRUE(o.destroys);
}

// Apart from the flags above as well: store failures, in the production
// configuration only.
TEST(SimOptions, ReadsStoreFaults) {
  SimOptions o;
  ASSERT_EQ(parseSimOptions({"--seed", "1", "--schedules", "1", "--app", "raru", "--store",
                             "sqlite", "--store-faults", "0.02"},
                            o),
            "");
  EXPECT_DOUBLE_EQ(o.storeFaults, 0.02);
  // A second SimOptions is needed because the parser does not reset fields: the first would still
  // hold 0.02.
  SimOptions defaults;
  ASSERT_EQ(parseSimOptions({"--seed", "1", "--schedules", "1"}, defaults), "");
  EXPECT_EQ(defaults.storeFaults, 0);
}

// Apart from the flags above too: joins that no node may act on, in
// random schedules and in fixed ones.
TEST(SimOptions, ReadsJoins) {
  // Unlike --destroys, which the table below shows refused beside a fixed schedule, --joins must
  // pass with one. The empty entry covers random schedules.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--schedule", "tombstone"}}) {
    std::vector<std::string> args = {"--seed", "1", "--schedules", "1", "--joins"};
    args.insert(args.end(), extra.begin(), extra.end());
    SimOptions o;
    ASSERT_EQ(parseSimOptions(args, o), "");
    EXPECT_TRUE(o.joins);
  }
}

TEST(SimOptions, ReadsALogFile) {
  SimOptions o;
  ASSERT_EQ(parseSimOptions({"--seed", "1", "--schedules", "1", "--log", "/tmp/sim.log"}, o), "");
  EXPECT_EQ(o.logFile, "/tmp/sim.log");
  // With --log last there is no value to step onto. Reusing the options does no harm, as only the
  // returned text is checked here.
  EXPECT_EQ(parseSimOptions({"--seed", "1", "--schedules", "1", "--log"}, o),
            "--log needs a value");
}

// Apart from the rows that lack a required flag, a row is meant to break a single rule, with the
// rest of its arguments valid. For example, "--store-faults 0.01" appears once without the sqlite
// store, once without the raru app, and once with both but beside a fixed schedule. Keep new rows
// that narrow, or an earlier error could hide the rule they are for.
TEST(SimOptions, RefusesBadArguments) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--seed", "1"},
      {"--schedules", "1"},
      {"--seed", "1", "--schedules", "0"},
      {"--seed", "-1", "--schedules", "1"},
      {"--seed", "0x10", "--schedules", "1"},
      {"--seed", "18446744073709551616", "--schedules", "1"},
      {"--seed", "1", "--schedules", "1", "--nodes", "4"},
      {"--seed", "1", "--schedules", "1", "--clients", "65"},
      {"--seed", "1", "--schedules", "1", "--steps", "0"},
      {"--seed", "1", "--schedules", "1", "--loss", "1"},
      {"--seed", "1", "--schedules", "1", "--dup", "-0.1"},
      {"--seed", "1", "--schedules", "1", "--loss", "0.1.2"},
      {"--seed", "1", "--schedules", "1", "--loss", "."},
      {"--seed", "1", "--schedules", "1", "--loss"},
      {"--seed", "1", "--schedules", "1", "--bogus"},
      {"--seed", "1", "--schedules", "1", "extra"},
      {"--seed", "1", "--schedules", "1", "--store"},
      {"--seed", "1", "--schedules", "1", "--store", "disk"},
      {"--seed", "1", "--schedules", "1", "--store", "SQLITE"},
      {"--seed", "1", "--schedules", "1", "--app"},
      {"--seed", "1", "--schedules", "1", "--app", "sqlite"},
      {"--seed", "1", "--schedules", "1", "--vaults", "0"},
      {"--seed", "1", "--schedules", "1", "--vaults", "9"},
      {"--seed", "1", "--schedules", "1", "--schedule"},
      {"--seed", "1", "--schedules", "1", "--schedule", "random"},
      {"--seed", "1", "--schedules", "1", "--vaults", "2"},
      {"--seed", "1", "--schedules", "1", "--app", "raru", "--schedule", "unperformable"},
      {"--seed", "1", "--schedules", "1", "--app", "raru", "--schedule", "unperformable-lagging"},
      {"--seed", "1", "--schedules", "1", "--command-bytes"},
      {"--seed", "1", "--schedules", "1", "--command-bytes", "65537"},
      {"--seed", "1", "--schedules", "1", "--command-bytes", "-1"},
      {"--seed", "1", "--schedules", "1", "--command-bytes", "1", "--app", "raru"},
      {"--seed", "1", "--schedules", "1", "--destroys", "--schedule", "tombstone"},
      {"--seed", "1", "--schedules", "1", "--app", "raru", "--store", "sqlite", "--store-faults"},
      {"--seed", "1", "--schedules", "1", "--app", "raru", "--store", "sqlite", "--store-faults",
       "1"},
      {"--seed", "1", "--schedules", "1", "--app", "raru", "--store-faults", "0.01"},
      {"--seed", "1", "--schedules", "1", "--store", "sqlite", "--store-faults", "0.01"},
      {"--seed", "1", "--schedules", "1", "--app", "raru", "--store", "sqlite", "--vaults", "2",
       "--schedule", "unperformable", "--store-faults", "0.01"},
  };
  // Only the presence of an error is checked, not its wording. EXPECT lets the remaining rows run
  // after a failure, and the joined arguments tell which row it was; the first row, with no
  // arguments, prints as nothing.
  for (const auto& args : bad) {
    SimOptions o;
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_NE(parseSimOptions(args, o), "") << joined;
  }
}

}  // namespace
}  // namespace sim
}  // namespace paxos
}  // namespace raru
