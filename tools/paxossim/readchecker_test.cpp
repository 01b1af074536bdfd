/*
 * Runs a table of short event histories, each against a fresh ReadChecker and InvariantChecker,
 * and demands either no violation or exactly one with the expected name. Most rows differ from a
 * neighbour in one condition, such as who answered, the level or the weights, so a failing row
 * points at the rule that moved. Every read a row begins must also be completed in it, because the
 * loop at the end expects no open reads.
 */
#include "tools/paxossim/readchecker.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace raru {
namespace paxos {
namespace sim {
namespace {

// Configuration 1: nodes 0, 1, 2 of weight 1 (quorum 2). Configuration 50
// (after a hand-over): nodes 1, 2, 3. Every history runs at level 256
// unless it sets another.
const std::map<int, std::int32_t> kFirstConfiguration{{0, 1}, {1, 1}, {2, 1}};
// Nodes 1 and 2 are in both configurations; node 0 has no weight here, so its own answer adds no
// vote.
const std::map<int, std::int32_t> kSecondConfiguration{{1, 1}, {2, 1}, {3, 1}};
// The state machine the reads ask; "v1" is a vault beside it.
const char* const kReadMachine = "sim";

struct History {
  const char* name;
  const char* invariant;  // empty: nothing may be reported
  std::function<void(ReadChecker&)> events;
};

TEST(ReadCheckerTest, HistoriesReportExactlyTheBrokenInvariant) {
  const History histories[] = {
      // --- reads -----------------------------------------------------------
      {"a quorum with its own answer sees the configuration's writes", "",
       [](ReadChecker& c) {
         c.writeAcknowledged(1, kReadMachine, 1, 10);
         c.readBegan(7, 0, 1, kFirstConfiguration);
         c.readAnswered(7, 0);
         c.readAnswered(7, 1);
         // Slot 10 equals the bound and passes; only a lower slot is stale.
         c.readCompleted(7, true, 10);
       }},
      {"a quorum with its own answer misses a write of another node", "read-stale",
       [](ReadChecker& c) {
         c.writeAcknowledged(1, kReadMachine, 1, 10);
         c.readBegan(7, 0, 1, kFirstConfiguration);
         c.readAnswered(7, 0);
         c.readAnswered(7, 2);
         // Nodes 0 and 2 hold 2 of 3 votes. Node 0 acknowledged nothing itself, so only the
         // configuration's bound of 10 can catch slot 9.
         c.readCompleted(7, true, 9);
       }},
      // Seed 184300327 (vaults on SQLite): a vault's write acknowledged on
      // node 1 carried the id of a command that the checked state machine
      // had performed at slot 5 on node 1 alone, and was taken for that
      // command's acknowledgement; a read at node 0 answered by nodes 0 and
      // 2 at slot 3 was then called stale.
      {"a write to another state machine counts for no read, on its node or beside it", "",
       [](ReadChecker& c) {
         // If this write counted, 5 would be the bound of both node 1 and configuration 1. Read 7
         // would then fail through its quorum and read 8 through its own node.
         c.writeAcknowledged(1, "v1", 1, 5);
         c.readBegan(7, 0, 1, kFirstConfiguration);
         c.readAnswered(7, 0);
         c.readAnswered(7, 2);
         c.readCompleted(7, true, 3);
         c.readBegan(8, 1, 1, kFirstConfiguration);
         c.readAnswered(8, 1);
         c.readCompleted(8, true, 3);
       }},
      {"beside a vault's write the read's own state machine's write still counts", "read-stale",
       [](ReadChecker& c) {
         c.writeAcknowledged(1, "v1", 1, 2);
         c.writeAcknowledged(1, kReadMachine, 1, 5);
         c.writeAcknowledged(1, "v1", 1, 9);
         c.readBegan(7, 0, 1, kFirstConfiguration);
         c.readAnswered(7, 0);
         c.readAnswered(7, 2);
         // Slot 4 is below the read machine's 5, which neither vault write, the one before or the
         // one after, may hide.
         c.readCompleted(7, true, 4);
       }},
      {"below level 256 only the own node's writes count", "",
       [](ReadChecker& c) {
         // Set before the read begins, since the read takes its level then. 255 is the last level
         // without the quorum rule; otherwise the events match the stale quorum read above.
         c.setFeatureLevel(255);
         c.writeAcknowledged(1, kReadMachine, 1, 10);
         c.readBegan(7, 0, 1, kFirstConfiguration);
         c.readAnswered(7, 0);
         c.readAnswered(7, 2);
         c.readCompleted(7, true, 9);
       }},
      {"completed on the time-out with its own answer alone: only its own writes", "",
       [](ReadChecker& c) {
         c.writeAcknowledged(1, kReadMachine, 1, 10);
         c.writeAcknowledged(0, kReadMachine, 1, 4);
         c.readBegan(7, 0, 1, kFirstConfiguration);
         c.readAnswered(7, 0);
         // One vote of 3 is no quorum, so the write at 10 is not required, and node 0's own bound
         // of 4 is met exactly.
         c.readCompleted(7, true, 4);
       }},
      {"on the time-out at a node made again after its clean-up: nothing of before", "",
       [](ReadChecker& c) {
         c.writeAcknowledged(0, kReadMachine, 1, 4);
         // This drops node 0's bound but not configuration 1's, which stays at 4. The read asks
         // configuration 50, which has no bound, so slot 0 passes.
         c.nodeErased(0);
         c.readBegan(7, 0, 50, kSecondConfiguration);
         c.readAnswered(7, 0);
         c.readCompleted(7, true, 0);
       }},
      {"on the time-out at a node made again: what it acknowledged since", "read-stale",
       [](ReadChecker& c) {
         c.writeAcknowledged(0, kReadMachine, 1, 4);
         c.nodeErased(0);
         c.writeAcknowledged(0, kReadMachine, 50, 60);
         c.readBegan(7, 0, 50, kSecondConfiguration);
         c.readAnswered(7, 0);
         // Node 0 has no weight in configuration 50, so only its own new bound of 60 can catch
         // slot 59.
         c.readCompleted(7, true, 59);
       }},
      {"a quorum without its own answer is not held to the configuration", "",
       [](ReadChecker& c) {
         c.writeAcknowledged(1, kReadMachine, 1, 10);
         c.readBegan(7, 0, 1, kFirstConfiguration);
         c.readAnswered(7, 1);
         c.readAnswered(7, 2);
         // Nodes 1 and 2 are a majority, but without node 0's answer the votes are not even
         // counted.
         c.readCompleted(7, true, 9);
       }},
      {"answers from outside the configuration make no quorum", "",
       [](ReadChecker& c) {
         c.writeAcknowledged(1, kReadMachine, 1, 10);
         c.readBegan(7, 0, 1, kFirstConfiguration);
         c.readAnswered(7, 0);
         // Node 3 is not among the weights, so the votes stay at 1 of 3. Counting answers instead
         // of weights would make a quorum here and report slot 9.
         c.readAnswered(7, 3);
         c.readCompleted(7, true, 9);
       }},
      {"any successful read misses a write its own node acknowledged", "read-stale",
       [](ReadChecker& c) {
         c.setFeatureLevel(1);
         c.writeAcknowledged(0, kReadMachine, 1, 10);
         c.readBegan(7, 0, 1, kFirstConfiguration);
         c.readAnswered(7, 0);
         // Neither the low level nor the missing quorum matters: the bound of the read's own node
         // holds for every successful read.
         c.readCompleted(7, true, 9);
       }},
      {"a failed read returns nothing to check", "",
       [](ReadChecker& c) {
         c.writeAcknowledged(0, kReadMachine, 1, 10);
         c.readBegan(7, 0, 1, kFirstConfiguration);
         // Slot 0 is below the bound of 10, but a failed read ends before any comparison. It is
         // still removed, so no read stays open.
         c.readCompleted(7, false, 0);
       }},
      {"a write acknowledged after the read began is not required", "",
       [](ReadChecker& c) {
         c.readBegan(7, 0, 1, kFirstConfiguration);
         // The read copied its bounds before this write, so both stay 0 and slot 3 passes despite
         // the quorum.
         c.writeAcknowledged(0, kReadMachine, 1, 10);
         c.readAnswered(7, 0);
         c.readAnswered(7, 1);
         c.readCompleted(7, true, 3);
       }},
      {"a write acknowledged by the other configuration of a hand-over is out of scope", "",
       [](ReadChecker& c) {
         // This raises the bounds of node 3 and configuration 50 only; the read uses node 0 and
         // configuration 1.
         c.writeAcknowledged(3, kReadMachine, 50, 60);
         c.readBegan(7, 0, 1, kFirstConfiguration);
         c.readAnswered(7, 0);
         c.readAnswered(7, 1);
         c.readCompleted(7, true, 49);
       }},
      {"the new configuration's read misses its write", "read-stale",
       [](ReadChecker& c) {
         c.writeAcknowledged(3, kReadMachine, 50, 60);
         c.readBegan(7, 1, 50, kSecondConfiguration);
         c.readAnswered(7, 1);
         c.readAnswered(7, 2);
         // Node 1 has no bound of its own, but nodes 1 and 2 hold 2 of 3 votes, so configuration
         // 50's bound of 60 applies.
         c.readCompleted(7, true, 59);
       }},
      {"weights decide the quorum: a heavy own node alone is one", "read-stale",
       [](ReadChecker& c) {
         c.writeAcknowledged(1, kReadMachine, 1, 10);
         // Node 0 alone has 3 of 5 votes, and 6 > 5 makes a quorum from a single answer.
         c.readBegan(7, 0, 1, {{0, 3}, {1, 1}, {2, 1}});
         c.readAnswered(7, 0);
         c.readCompleted(7, true, 9);
       }},
      {"a negative weight adds nothing to the quorum", "",
       [](ReadChecker& c) {
         c.writeAcknowledged(1, kReadMachine, 1, 10);
         // The -5 counts as 0, so the total is 3 and the votes are 1: no quorum, and slot 9
         // passes.
         c.readBegan(7, 0, 1, {{0, 1}, {1, 2}, {2, -5}});
         c.readAnswered(7, 0);
         c.readAnswered(7, 2);
         c.readCompleted(7, true, 9);
       }},
      // --- catch-up --------------------------------------------------------
      {"every live replica of the newest configuration reached the highest slot", "",
       [](ReadChecker& c) {
         // Node 3 has no executed slot in the map, so it is taken as not alive and skipped.
         c.checkCatchUp({{1, 80}, {2, 80}, {0, 80}}, {1, 2, 3});
       }},
      {"a live replica of the newest configuration stays behind", "catch-up",
       [](ReadChecker& c) {
         // The highest slot is 90. Node 1 has reached it and node 3 is not alive, which leaves
         // node 2 as the single violation.
         c.checkCatchUp({{0, 90}, {1, 90}, {2, 70}}, {1, 2, 3});
       }},
      {"a node outside the newest configuration may stay behind", "",
       [](ReadChecker& c) {
         c.checkCatchUp({{0, 10}, {1, 90}, {2, 90}}, {1, 2, 3});
       }},
      // --- snapshots -------------------------------------------------------
      {"a snapshot holding the own entries and more", "",
       [](ReadChecker& c) {
         c.snapshotInstalled(2, 5, {{2, "a"}, {5, "b"}}, 9, {{2, "a"}, {5, "b"}, {8, "c"}});
       }},
      {"a snapshot below the own last slot", "snapshot-extends",
       [](ReadChecker& c) {
         // Going back is reported before the entries are compared, so the missing slot 5 adds no
         // second violation.
         c.snapshotInstalled(2, 5, {{2, "a"}, {5, "b"}}, 4, {{2, "a"}});
       }},
      {"a snapshot with another entry at an applied slot", "snapshot-extends",
       [](ReadChecker& c) {
         c.snapshotInstalled(2, 5, {{2, "a"}, {5, "b"}}, 9, {{2, "a"}, {5, "x"}, {8, "c"}});
       }},
      {"a snapshot without an applied entry", "snapshot-extends",
       [](ReadChecker& c) {
         // The walk meets own slot 2 against snapshot slot 5 and reports 2, the entry the snapshot
         // lacks.
         c.snapshotInstalled(2, 5, {{2, "a"}, {5, "b"}}, 9, {{5, "b"}, {8, "c"}});
       }},
      {"a snapshot with an entry where the node applied none", "snapshot-extends",
       [](ReadChecker& c) {
         c.snapshotInstalled(2, 5, {{5, "b"}}, 9, {{3, "z"}, {5, "b"}, {8, "c"}});
       }},
  };
  for (const auto& h : histories) {
    SCOPED_TRACE(h.name);
    // Declared before the ReadChecker, which keeps a reference to it.
    InvariantChecker violations({{0, 1}, {1, 1}, {2, 1}});
    violations.setStep(11);
    ReadChecker checker(violations, kReadMachine);
    // Set before the events, so a history can still choose another level.
    checker.setFeatureLevel(256);
    h.events(checker);
    EXPECT_EQ(checker.openReads(), 0u);
    if (std::string(h.invariant).empty()) {
      // The message is evaluated only when the expectation fails, so element 0 exists whenever it
      // is read.
      EXPECT_TRUE(violations.violations().empty()) << violations.violations()[0].detail;
      continue;
    }
    // An ASSERT, because the lines below read element 0. A failure here ends the whole test,
    // including the histories still to come.
    ASSERT_EQ(violations.violations().size(), 1u);
    EXPECT_EQ(violations.violations()[0].invariant, h.invariant);
    EXPECT_EQ(violations.violations()[0].step, 11u);
    EXPECT_FALSE(violations.violations()[0].detail.empty());
  }
}

}  // namespace
}  // namespace sim
}  // namespace paxos
}  // namespace raru
