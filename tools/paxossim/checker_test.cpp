#include "tools/paxossim/checker.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/guid.h"

namespace raru {
namespace paxos {
namespace sim {
namespace {

Guid guid(std::uint8_t n) {
  Guid::Bytes bytes{};
  bytes[15] = n;
  return Guid(bytes);
}

BallotNumber ballot(std::int64_t number, std::uint8_t leader = 1) {
  return makeBallotNumber(number, makeAddress(guid(leader), "sim"));
}

Proposal command(std::int64_t n) {
  return makeProposal(guid(0xc1), n, ProposalType::MODIFY, "op" + std::to_string(n));
}

Proposal noop(std::int64_t n, const std::string& count = "1") {
  return makeProposal(guid(1), 1000 + n, ProposalType::NOOP, count);
}

PValue pvalue(const BallotNumber& b, std::int64_t slot, const Proposal& p) {
  PValue v;
  v.ballot_number = b;
  v.slot_number = slot;
  v.proposal = p;
  return v;
}

// Three nodes of weight 1 (quorum 2) that proposed commands 1..3 and a
// NOOP, as every history below starts.
InvariantChecker threeNodes() {
  InvariantChecker checker({{0, 1}, {1, 1}, {2, 1}});
  for (int n = 1; n <= 3; ++n) checker.proposed(command(n));
  checker.proposed(noop(1, "2"));
  return checker;
}

struct BrokenHistory {
  const char* name;
  const char* invariant;
  std::function<void(InvariantChecker&)> history;
};

class CheckerHistories : public ::testing::TestWithParam<BrokenHistory> {};

TEST_P(CheckerHistories, TheBrokenInvariantIsReportedOnceAtItsStep) {
  auto checker = threeNodes();
  checker.setStep(7);
  GetParam().history(checker);
  ASSERT_EQ(checker.violations().size(), 1u);
  EXPECT_EQ(checker.violations()[0].invariant, GetParam().invariant);
  EXPECT_EQ(checker.violations()[0].step, 7u);
  EXPECT_FALSE(checker.violations()[0].detail.empty());
}

INSTANTIATE_TEST_SUITE_P(
    EachInvariant, CheckerHistories,
    ::testing::Values(BrokenHistory{"TwoValuesDecidedForASlot", "agreement",
                                    [](InvariantChecker& c) {
                                      c.decided(0, 1, command(1));
                                      c.decided(1, 1, command(1));
                                      c.decided(2, 1, command(2));
                                    }},
                      // A NOOP run decided at slot 4 covers slot 5, where a command was
                      // decided.
                      BrokenHistory{"NoopRunOverADecidedSlot", "agreement",
                                    [](InvariantChecker& c) {
                                      c.decided(0, 5, command(1));
                                      c.decided(1, 4, noop(1, "2"));
                                    }},
                      BrokenHistory{"DecidedButNeverProposed", "validity",
                                    [](InvariantChecker& c) { c.decided(0, 1, command(9)); }},
                      BrokenHistory{"DecidedWithAnotherOperation", "validity",
                                    [](InvariantChecker& c) {
                                      Proposal changed = command(1);
                                      changed.operation = "forged";
                                      c.decided(0, 1, changed);
                                    }},
                      // One acceptor stored the value; a second stored it at another
                      // ballot: no quorum stored exactly the chosen PValue (a quorum of
                      // mixed ballots).
                      BrokenHistory{"ChosenWithMixedBallots", "decision-certificate",
                                    [](InvariantChecker& c) {
                                      c.accepted(0, ballot(1), pvalue(ballot(1), 1, command(1)));
                                      c.accepted(1, ballot(3), pvalue(ballot(3), 1, command(1)));
                                      c.chosen(0, pvalue(ballot(3), 1, command(1)));
                                    }},
                      BrokenHistory{"ChosenNoopRunMissingASlot", "decision-certificate",
                                    [](InvariantChecker& c) {
                                      const BallotNumber b = ballot(2);
                                      c.accepted(0, b, pvalue(b, 4, noop(1)));
                                      c.accepted(1, b, pvalue(b, 4, noop(1)));
                                      c.accepted(0, b, pvalue(b, 5, noop(1)));
                                      c.chosen(0, pvalue(b, 4, noop(1, "2")));
                                    }},
                      BrokenHistory{"TwoValuesAskedForOneBallotAndSlot", "p2a-two-values",
                                    [](InvariantChecker& c) {
                                      c.p2aSent(1, pvalue(ballot(2), 3, command(1)));
                                      c.p2aSent(1, pvalue(ballot(2), 3, command(1)));
                                      c.p2aSent(1, pvalue(ballot(2), 3, command(2)));
                                    }},
                      BrokenHistory{"NoopRunOverlapsAnotherValue", "p2a-two-values",
                                    [](InvariantChecker& c) {
                                      c.p2aSent(1, pvalue(ballot(2), 3, noop(1, "2")));
                                      c.p2aSent(1, pvalue(ballot(2), 4, command(2)));
                                    }},
                      // Node 1's promise goes down across a restart of it (the checker
                      // outlives the node's objects).
                      BrokenHistory{"PromiseGoesDown", "promise-monotonic",
                                    [](InvariantChecker& c) {
                                      c.promised(1, 1, ballot(4));
                                      c.restarted(1, 0);
                                      c.promised(1, 1, ballot(3, 2));
                                    }},
                      BrokenHistory{"AcceptBelowPromise", "accept-below-promise",
                                    [](InvariantChecker& c) {
                                      c.accepted(2, ballot(5), pvalue(ballot(4), 1, command(1)));
                                    }},
                      BrokenHistory{"ApplyGap", "apply-order",
                                    [](InvariantChecker& c) {
                                      c.applied(0, 1, command(1));
                                      c.applied(0, 3, command(3));
                                    }},
                      BrokenHistory{"AGapLeavesTheOtherSequencesAligned", "apply-order",
                                    [](InvariantChecker& c) {
                                      c.applied(0, 1, command(1));
                                      c.applied(0, 3, command(3));
                                      c.applied(1, 1, command(1));
                                      c.applied(1, 2, command(2));
                                      c.applied(1, 3, command(3));
                                      c.applied(2, 1, command(1));
                                      c.applied(2, 2, command(2));
                                    }},
                      BrokenHistory{"ApplyRepeat", "apply-order",
                                    [](InvariantChecker& c) {
                                      c.applied(0, 1, command(1));
                                      c.applied(0, 2, command(2));
                                      c.applied(0, 2, command(2));
                                    }},
                      BrokenHistory{"ApplicationLostAtRestart", "apply-order",
                                    [](InvariantChecker& c) {
                                      c.applied(0, 1, command(1));
                                      c.applied(0, 2, command(2));
                                      c.restarted(0, 1);
                                    }},
                      BrokenHistory{"AppliedSequencesDiverge", "apply-prefix",
                                    [](InvariantChecker& c) {
                                      c.applied(0, 1, command(1));
                                      c.applied(0, 2, command(2));
                                      c.applied(1, 1, command(1));
                                      c.applied(1, 2, command(3));
                                    }},
                      BrokenHistory{"AppliedAfterASnapshotDiverges", "apply-prefix",
                                    [](InvariantChecker& c) {
                                      c.applied(0, 1, command(1));
                                      c.applied(0, 2, command(2));
                                      c.applied(0, 3, command(3));
                                      c.installed(1, 2);
                                      c.applied(1, 3, command(2));
                                    }},
                      BrokenHistory{"SentDecisionWithMixedBallots", "decision-certificate",
                                    [](InvariantChecker& c) {
                                      c.accepted(0, ballot(1), pvalue(ballot(1), 1, command(1)));
                                      c.accepted(1, ballot(3), pvalue(ballot(3), 1, command(1)));
                                      c.decisionSent(0, 1, command(1));
                                    }},
                      // From slot 10 node 0 weighs 2 of 4: with node 1 it has 3, the
                      // quorum; alone it has 2. Slot 9 still belongs to the first
                      // configuration, where nodes 0 and 1 make a quorum.
                      BrokenHistory{"SentDecisionUnderTheNewWeights", "decision-certificate",
                                    [](InvariantChecker& c) {
                                      c.setConfiguration(10, {{0, 2}, {1, 1}, {2, 1}});
                                      for (const std::int64_t slot : {9, 10, 11}) {
                                        c.accepted(0, ballot(1), pvalue(ballot(1), slot, noop(1)));
                                        if (slot != 11)
                                          c.accepted(1, ballot(1),
                                                     pvalue(ballot(1), slot, noop(1)));
                                      }
                                      c.decisionSent(2, 9, noop(1, "3"));
                                    }},
                      // A command decided again in a later slot (its proposer placed it
                      // twice): two slots, no agreement broken.
                      BrokenHistory{"CommandDecidedInTwoSlots", "command-twice",
                                    [](InvariantChecker& c) {
                                      c.decided(0, 1, command(1));
                                      c.decided(1, 1, command(1));
                                      c.decided(1, 4, command(1));
                                    }},
                      BrokenHistory{"StateMachineStopped", "decision-conflict",
                                    [](InvariantChecker& c) { c.decisionConflict(2, "slot 4"); }},
                      BrokenHistory{
                          "OldReplicaNotDefunct", "hand-over",
                          [](InvariantChecker& c) { c.handOver("node 1 configuration 1"); }},
                      // Either order: the answer before the perform, or after it, at
                      // another node.
                      BrokenHistory{"PerformedAfterItsCallerHeardDestroyed", "destroyed-performed",
                                    [](InvariantChecker& c) {
                                      c.answeredDestroyed(0, "v1", command(1).id);
                                      c.commandPerformed(1, "v1", command(1).id, 4);
                                      c.commandPerformed(2, "v1", command(1).id, 4);
                                    }},
                      BrokenHistory{"CallerHeardDestroyedAfterThePerform", "destroyed-performed",
                                    [](InvariantChecker& c) {
                                      c.commandPerformed(0, "v1", command(1).id, 4);
                                      c.answeredDestroyed(0, "v1", command(1).id);
                                      c.answeredDestroyed(0, "v1", command(1).id);
                                    }},
                      BrokenHistory{"ProposedCommandNeverDecided", "liveness",
                                    [](InvariantChecker& c) {
                                      c.decided(0, 1, command(1));
                                      c.checkLiveness({command(1).id, command(2).id});
                                    }}),
    [](const ::testing::TestParamInfo<BrokenHistory>& info) { return info.param.name; });

// The invariants that a store's failure taken for something else breaks.
INSTANTIATE_TEST_SUITE_P(
    StoreFailures, CheckerHistories,
    ::testing::Values(
        // A node took a failure of its own store for the command's and
        // stopped where another performed it: in either order, reported once
        // for the slot.
        BrokenHistory{"StoppedUnperformableWhereAnotherPerformed", "unperformable-performed",
                      [](InvariantChecker& c) {
                        c.commandPerformed(1, "sim", command(1).id, 4);
                        c.stoppedAt(0, "sim", 4, "unperformable");
                        c.stoppedAt(2, "sim", 4, "unperformable");
                      }},
        BrokenHistory{"PerformedWhereAnotherStoppedUnperformable", "unperformable-performed",
                      [](InvariantChecker& c) {
                        c.stoppedAt(0, "v1", 4, "unperformable");
                        c.commandPerformed(1, "v1", command(1).id, 4);
                        c.commandPerformed(2, "v1", command(1).id, 4);
                      }},
        BrokenHistory{"DestroyedWhereAnotherPerformed", "unperformable-performed",
                      [](InvariantChecker& c) {
                        c.stoppedAt(2, "sim", 5, "destroyed");
                        c.commandPerformed(0, "sim", command(2).id, 5);
                      }},
        // Its caller heard success; no replica of its state machine ever
        // performed it (another vault's command of the id does not count).
        BrokenHistory{"AcknowledgedWriteNeverPerformed", "acknowledged-lost",
                      [](InvariantChecker& c) {
                        c.writeAcknowledged(0, "v1", command(1).id);
                        c.writeAcknowledged(1, "v1", command(1).id);
                        c.commandPerformed(1, "v1", command(2).id, 1);
                        c.commandPerformed(1, "v2", command(1).id, 1);
                        c.checkAcknowledged();
                      }},
        // The perform's commit failed after the slot was set in memory: seen
        // after every step until the node restarts, reported once.
        BrokenHistory{"MemoryAheadOfItsStore", "memory-ahead-of-store",
                      [](InvariantChecker& c) {
                        c.executedSlots(0, "sim", 132, 132);
                        c.executedSlots(0, "sim", 133, 132);
                        c.executedSlots(0, "sim", 133, 132);
                      }},
        // A snapshot committed, then the read of its slot failed.
        BrokenHistory{"MemoryBehindItsStore", "memory-behind-store",
                      [](InvariantChecker& c) {
                        c.executedSlots(1, "v1", 1, 10);
                        c.executedSlots(2, "v1", 10, 10);
                      }}),
    [](const ::testing::TestParamInfo<BrokenHistory>& info) { return info.param.name; });

// A history of a correct run: re-proposals, duplicate decisions, a NOOP run
// applied slot by slot, promises raised and kept across a restart, values
// replaced under higher ballots, and a quorum that stored exactly the chosen
// value.
TEST(Checker, ACorrectHistoryBreaksNothing) {
  auto c = threeNodes();
  const BallotNumber b1 = ballot(1), b2 = ballot(2, 2);
  c.promised(0, 1, b1);
  c.promised(1, 1, b1);
  c.p2aSent(1, pvalue(b1, 1, command(1)));
  c.p2aSent(1, pvalue(b1, 1, command(1)));
  c.accepted(0, b1, pvalue(b1, 1, command(1)));
  c.accepted(1, b1, pvalue(b1, 1, command(1)));
  c.chosen(0, pvalue(b1, 1, command(1)));
  c.decisionSent(0, 1, command(1));
  c.decided(0, 1, command(1));
  c.decided(1, 1, command(1));
  c.promised(1, 1, b2);
  c.restarted(1, 0);
  c.promised(1, 1, b2);
  c.promised(2, 1, b2);
  c.p2aSent(1, pvalue(b2, 2, noop(1, "2")));
  c.p2aSent(1, pvalue(b2, 1, command(1)));
  for (int node : {1, 2}) {
    c.accepted(node, b2, pvalue(b2, 2, noop(1)));
    c.accepted(node, b2, pvalue(b2, 3, noop(1)));
  }
  c.chosen(1, pvalue(b2, 2, noop(1, "2")));
  c.decisionSent(2, 2, noop(1, "2"));  // relayed
  c.decided(2, 2, noop(1, "2"));
  c.decided(0, 3, noop(1));
  c.applied(0, 1, command(1));
  c.applied(1, 1, command(1));
  c.applied(0, 2, noop(1, "2"));
  c.applied(0, 3, noop(1));
  c.restarted(0, 3);
  c.applied(1, 2, noop(1));
  c.checkLiveness({command(1).id});
  // The caller of command 2 heard its vault destroyed, and no replica of
  // that vault performs it; another vault's command of the same id counts
  // for that vault only.
  c.commandPerformed(0, "v1", command(1).id, 1);
  c.answeredDestroyed(1, "v1", command(2).id);
  c.commandPerformed(2, "v2", command(2).id, 1);
  // Vault v2 stops at slot 2 as unperformable on every replica, and
  // another vault performs its own slot 2; the write acknowledged was
  // performed; memory and store agree after every step, also at 0.
  c.stoppedAt(0, "v2", 2, "unperformable");
  c.stoppedAt(1, "v2", 2, "unperformable");
  c.commandPerformed(1, "v1", command(3).id, 2);
  c.writeAcknowledged(0, "v1", command(1).id);
  c.checkAcknowledged();
  c.executedSlots(0, "sim", 3, 3);
  c.executedSlots(1, "sim", 0, 0);
  EXPECT_TRUE(c.violations().empty())
      << c.violations()[0].invariant << ": " << c.violations()[0].detail;
  EXPECT_EQ(c.decisions(), 3u);
}

// The operation log's key: a node that applied a command in one slot has
// it elsewhere for any other slot, and for no other node.
TEST(Checker, AppliedElsewhereIsPerNodeAndSlot) {
  auto c = threeNodes();
  c.applied(0, 1, command(1));
  c.applied(0, 2, noop(1));
  EXPECT_FALSE(c.appliedElsewhere(0, command(1).id, 1));
  EXPECT_TRUE(c.appliedElsewhere(0, command(1).id, 5));
  EXPECT_FALSE(c.appliedElsewhere(1, command(1).id, 5));
  EXPECT_FALSE(c.appliedElsewhere(0, noop(1).id, 5));
  EXPECT_TRUE(c.violations().empty());
}

// A node that erased its state machine (left out, it cleaned up) and made
// it again applies from slot 1 and may restart below what it applied
// before; without the erasure the same restart is a lost application.
TEST(Checker, AnErasedStateMachineAppliesFromTheStartAgain) {
  for (const bool erased : {true, false}) {
    SCOPED_TRACE(erased ? "erased" : "not erased");
    auto c = threeNodes();
    c.applied(0, 1, command(1));
    c.applied(0, 2, command(2));
    EXPECT_FALSE(c.appliedElsewhere(0, command(2).id, 2));
    if (erased) c.erased(0);
    c.restarted(0, 0);
    c.applied(0, 1, command(1));
    // The operation log went with the erasure.
    EXPECT_EQ(c.appliedElsewhere(0, command(2).id, 5), !erased);
    EXPECT_EQ(c.violations().empty(), erased);
  }
}

// A snapshot carries the node's applied sequence on with what the others
// applied there: the next slot follows it, and the commands it holds count
// as applied by the node, and as known decided to it (liveness asks that a
// live node knows each command; one that has it from a snapshot does).
TEST(Checker, AnInstalledSnapshotCarriesTheAppliedSequenceOn) {
  auto c = threeNodes();
  c.applied(0, 1, command(1));
  c.applied(0, 2, command(2));
  c.applied(0, 3, command(3));
  c.applied(1, 1, command(1));
  c.installed(1, 2);
  c.installed(1, 1);  // behind what it applied: nothing changes
  c.applied(1, 3, command(3));
  EXPECT_TRUE(c.appliedElsewhere(1, command(2).id, 5));
  EXPECT_TRUE(c.isDecidedAt(command(2).id, {1}));
  EXPECT_FALSE(c.isDecidedAt(command(2).id, {2}));
  EXPECT_TRUE(c.violations().empty());
}

// Liveness after permanent crashes: node 2 crashed for good, nodes 0 and 1
// live. A command counts when a live node learned its decision, or holds it
// applied: a snapshot installed from another node carries the commands that
// node applied, and no decision message for them ever needs to reach the
// installing node.
TEST(Checker, LivenessCountsWhatLiveNodesHold) {
  struct Case {
    const char* name;
    std::function<void(InvariantChecker&)> history;
    bool lost;
  };
  const Case cases[] = {
      {"decided by a live node",
       [](InvariantChecker& c) {
         c.decided(2, 1, command(1));
         c.decided(1, 1, command(1));
       },
       false},
      {"decided only by the node gone",
       [](InvariantChecker& c) {
         c.decided(2, 1, command(1));
         c.applied(2, 1, command(1));
       },
       true},
      {"a live node installed a snapshot through its slot",
       [](InvariantChecker& c) {
         c.decided(2, 1, command(1));
         c.applied(2, 1, command(1));
         c.applied(2, 2, command(2));
         c.installed(0, 2);
       },
       false},
      {"a live node installed a snapshot short of its slot",
       [](InvariantChecker& c) {
         c.decided(2, 2, command(1));
         c.applied(2, 1, command(2));
         c.applied(2, 2, command(1));
         c.installed(0, 1);
       },
       true},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    auto c = threeNodes();
    one.history(c);
    EXPECT_EQ(c.isDecidedAt(command(1).id, {0, 1}), !one.lost);
    c.checkLiveness({command(1).id}, {0, 1});
    ASSERT_EQ(c.violations().size(), one.lost ? 1u : 0u);
    if (one.lost) {
      EXPECT_EQ(c.violations()[0].invariant, "liveness");
      EXPECT_NE(c.violations()[0].detail.find("decided only by nodes that crashed for good"),
                std::string::npos);
    }
  }
}

// Weights: a heavy node and one light one make the quorum; a negative
// weight adds nothing.
TEST(Checker, CertificateWeighsVotes) {
  InvariantChecker c({{0, 2}, {1, 1}, {2, 1}, {3, -5}});
  const PValue v = pvalue(ballot(1), 1, command(1));
  c.accepted(0, ballot(1), v);
  c.accepted(3, ballot(1), v);
  c.chosen(0, v);
  ASSERT_EQ(c.violations().size(), 1u);  // 2 of quorum 3
  c.accepted(1, ballot(1), v);
  c.chosen(0, v);
  EXPECT_EQ(c.violations().size(), 1u);
}

}  // namespace
}  // namespace sim
}  // namespace paxos
}  // namespace raru
