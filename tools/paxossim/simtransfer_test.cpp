#include "tools/paxossim/simtransfer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/testing/test_instance.h"
#include "raru/paxos/roles/testing/configscope.h"

namespace raru {
namespace paxos {
namespace sim {
namespace {

constexpr std::uint64_t kSecond = 1000000;

// Commands 0 .. count-1 applied at slots 1, 6, 11 ... with `resultSize`-byte
// results, executed through `last`; `diverging` (if >= 0) carries another
// command id at its slot.
void fill(testing::MemoryStore& store, int count, std::int64_t last, std::size_t resultSize,
          int diverging = -1) {
  auto& app = store.apps["sm"];
  for (int i = 0; i < count; ++i)
    app.log.push_back({makeProposalId(std::string(16, 'c'), i == diverging ? 1000 + i : i),
                       5 * i + 1, std::string(resultSize, static_cast<char>('a' + i % 26))});
  app.lastExecuted = last;
}

class TransferGroupTest : public ::testing::Test {
 protected:
  TestInstance& instance_ = TestInstance::get();
  // Gives the test instance's own configuration back after the group set
  // the fragment size in it.
  testing::ConfigScope config_{""};
};

// A lagging node asks a replica for its state over links of 8 KiB a second
// in 1 KiB fragments, so that a transfer takes longer than the 3 s retry
// interval and succeeds only because each fragment restarts it. Messages
// are lost, duplicated and delayed by chance (a fragment every 125 ms or
// so, the delay below 0.1 s); a series with a gap is asked for again after
// 3 s without fragments. A series longer than twice the interval finds the
// link still busy with the rest of a broken one when it is asked for.
TEST_F(TransferGroupTest, LaggingNodeCatchesUpByTransferUnderLossAndReordering) {
  struct Case {
    const char* name;
    int entries;  // of 500 bytes each
    double loss;
    std::vector<std::uint64_t> seeds;
  };
  const Case cases[] = {
      {"about 36 KiB, 4.5 s a series", 60, 0.03, {1, 2, 3, 4, 5, 6}},
      {"about 80 KiB, 10.5 s a series", 150, 0.01, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    std::uint64_t retried = 0;
    for (const std::uint64_t seed : c.seeds) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      TransferGroup::Options options;
      options.seed = seed;
      options.faults = {c.loss, 0.05, true};
      options.bytesPerSecond = 8192;
      options.maxFragmentSize = 1024;
      TransferGroup group(options);
      const std::int64_t last = 5 * c.entries + 10;
      fill(group.store(0), c.entries, last, 500);
      fill(group.store(1), c.entries, last, 500);
      fill(group.store(2), 8, 40, 500);
      group.requestSync(2);
      std::uint64_t requests = 0;
      std::uint64_t requestedAt = 0;
      const bool caughtUp = group.runUntil(
          [&] {
            if (group.syncRequests(2) != requests) {
              requests = group.syncRequests(2);
              requestedAt = group.clock().nowMicros();
            }
            return group.syncCompletes(2) > 0;
          },
          600 * kSecond);
      ASSERT_TRUE(caughtUp);
      EXPECT_GT(group.clock().nowMicros() - requestedAt, 3 * kSecond);
      EXPECT_FALSE(group.expectingResponse(2));
      const auto& installed = group.store(2).apps["sm"];
      const auto& source = group.store(0).apps["sm"];
      EXPECT_EQ(installed.lastExecuted, last);
      ASSERT_EQ(installed.log.size(), source.log.size());
      for (std::size_t i = 0; i < source.log.size(); ++i) {
        EXPECT_EQ(installed.log[i].slot, source.log[i].slot);
        EXPECT_EQ(installed.log[i].result, source.log[i].result);
      }
      EXPECT_TRUE(group.checker().violations().empty())
          << group.checker().violations()[0].invariant << ": "
          << group.checker().violations()[0].detail;
      retried += requests - 1;
    }
    EXPECT_GT(retried, 0u) << c.name;  // some series broke and were asked for again
  }
}

TEST_F(TransferGroupTest, AnInstalledSnapshotThatRewritesAppliedSlotsIsReported) {
  TransferGroup::Options options;
  options.maxFragmentSize = 1024;
  TransferGroup group(options);
  fill(group.store(0), 20, 100, 100);
  fill(group.store(2), 8, 40, 100, 3);  // slot 16 applied another command
  group.requestSync(2);
  ASSERT_TRUE(group.runUntil([&] { return group.syncCompletes(2) > 0; }, 60 * kSecond));
  ASSERT_EQ(group.checker().violations().size(), 1u);
  EXPECT_EQ(group.checker().violations()[0].invariant, "snapshot-extends");
}

TEST_F(TransferGroupTest, QuorumReadsReturnTheHighestSlotOfAQuorumOrTheOwnOneOnTheTimeOut) {
  TransferGroup::Options options;
  options.featureLevel = 1130;
  TransferGroup group(options);
  group.store(0).apps["sm"].lastExecuted = 10;
  group.store(1).apps["sm"].lastExecuted = 30;
  group.store(2).apps["sm"].lastExecuted = 20;
  group.reads().writeAcknowledged(1, "sm", 1, 30);

  // Its own answer comes first, through its loop; node 1's next.
  const auto quorum = group.read(0, kSecond);
  ASSERT_TRUE(group.runUntil([&] { return quorum->done; }, 10 * kSecond));
  EXPECT_TRUE(quorum->success);
  EXPECT_EQ(quorum->slot, 30);

  // Cut off from the others: the time-out completes with its own answer,
  // which need not reflect the other nodes' writes.
  group.network().partition({0, 1, 1});
  const auto alone = group.read(0, kSecond);
  ASSERT_TRUE(group.runUntil([&] { return alone->done; }, 10 * kSecond));
  EXPECT_TRUE(alone->success);
  EXPECT_EQ(alone->slot, 10);
  EXPECT_TRUE(group.checker().violations().empty());
}

// Nodes 1 and 2 are a quorum, but behind a write node 0 acknowledged: a
// read at node 0 that misses its own answer must not complete on theirs.
TEST_F(TransferGroupTest, AReadWithoutItsOwnAnswerTimesOutRatherThanMissItsOwnWrites) {
  TransferGroup::Options options;
  TransferGroup group(options);
  group.store(0).apps["sm"].lastExecuted = 30;
  group.store(1).apps["sm"].lastExecuted = 20;
  group.store(2).apps["sm"].lastExecuted = 20;
  group.reads().writeAcknowledged(0, "sm", 1, 30);
  group.stateMachine(0).readThrows = true;
  const auto read = group.read(0, kSecond);
  ASSERT_TRUE(group.runUntil([&] { return read->done; }, 10 * kSecond));
  EXPECT_FALSE(read->success);
  EXPECT_TRUE(group.checker().violations().empty());
}

}  // namespace
}  // namespace sim
}  // namespace paxos
}  // namespace raru
