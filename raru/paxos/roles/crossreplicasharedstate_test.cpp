#include "raru/paxos/roles/crossreplicasharedstate.h"

#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "raru/paxos/roles/errorcode.h"
#include "raru/paxos/roles/testing/roleenv.h"

namespace raru {
namespace paxos {
namespace {

using testing::nodeAddress;
using testing::nodeGuid;
using testing::weightedConfiguration;

constexpr std::int32_t kMaxWeight = std::numeric_limits<std::int32_t>::max();

class CrossReplicaSharedStateTest : public ::testing::Test {
 protected:
  // Node n announced `slot` as its last executed slot.
  void executed(std::uint8_t node, std::int64_t slot) {
    shared().set_peer_last_executed(nodeAddress(node), slot);
  }
  CrossReplicaSharedState& shared() { return env_.shared; }

  testing::RoleEnvironment env_;
};

TEST_F(CrossReplicaSharedStateTest, MajorityLastExecutedHoldsHalfTheWeight) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, std::int32_t>> weights;
    std::map<std::uint8_t, std::int64_t> executed;  // nodes missing: never heard from
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"empty configuration", {}, {}, 0},
      {"three of weight 1", {{1, 1}, {2, 1}, {3, 1}}, {{1, 10}, {2, 7}, {3, 3}}, 7},
      {"one never heard from", {{1, 1}, {2, 1}, {3, 1}}, {{1, 10}, {2, 7}}, 7},
      {"four of weight 1: half is enough",
       {{1, 1}, {2, 1}, {3, 1}, {4, 1}},
       {{1, 10}, {2, 9}, {3, 2}, {4, 1}},
       9},
      {"weights 3 and 1", {{1, 3}, {2, 1}}, {{1, 5}, {2, 9}}, 5},
      {"weights 2, 1, 1", {{1, 2}, {2, 1}, {3, 1}}, {{1, 4}, {2, 8}, {3, 6}}, 6},
      {"nobody heard from", {{1, 1}, {2, 1}, {3, 1}}, {}, 0},
      // No weight at all: nobody holds half of it.
      {"weights 0", {{1, 0}, {2, 0}}, {{1, 10}, {2, 20}}, 0},
      // A negative weight counts 0; it does not cancel the weight of others.
      {"a negative weight", {{1, 1}, {2, -5}, {3, 1}}, {{1, 10}, {2, 20}, {3, 3}}, 10},
      {"only negative weights", {{1, -1}, {2, -2}}, {{1, 10}, {2, 20}}, 0},
      // Beyond 32 bits the sum wrapped and one replica of weight 1 decided.
      {"weights summing past 32 bits",
       {{1, kMaxWeight}, {2, kMaxWeight}, {3, 1}},
       {{1, 5}, {2, 9}, {3, 100}},
       9},
  };
  for (const Case& c : cases) {
    testing::RoleEnvironment env;
    for (const auto& entry : c.executed)
      env.shared.set_peer_last_executed(nodeAddress(entry.first), entry.second);
    EXPECT_EQ(env.shared.majority_last_executed(weightedConfiguration(1, c.weights)), c.expected)
        << c.name;
  }
}

TEST_F(CrossReplicaSharedStateTest, LaggingReplicasAreThoseBehindTheMajority) {
  executed(1, 10);
  executed(2, 7);
  executed(3, 3);
  std::map<Guid, std::int64_t> lagging = {{nodeGuid(9), 1}};  // kept
  const Configuration configuration = weightedConfiguration(50, {{1, 1}, {2, 1}, {3, 1}, {4, 1}});
  EXPECT_EQ(shared().lagging_replicas(configuration, lagging), 7);
  // Node 3 at its slot; node 4, never heard from, at the first slot although
  // that is above the majority.
  EXPECT_EQ(lagging,
            (std::map<Guid, std::int64_t>{{nodeGuid(3), 3}, {nodeGuid(4), 50}, {nodeGuid(9), 1}}));

  std::map<Guid, std::int64_t> none;
  EXPECT_EQ(shared().lagging_replicas(Configuration(), none), 0);
  EXPECT_TRUE(none.empty());
}

TEST_F(CrossReplicaSharedStateTest, NeedToKnowListsConnectedReplicasBehindTheSlot) {
  executed(1, 5);  // has it (and is the local node: not left out for that)
  executed(2, 2);  // behind but not connected
  executed(4, 4);  // behind and connected
  // Node 3 never heard from, connected.
  env_.provider.connected = {nodeGuid(1), nodeGuid(3), nodeGuid(4)};
  std::list<Address> out = {nodeAddress(9)};
  shared().need_to_know(5, weightedConfiguration(1, {{1, 1}, {2, 1}, {3, 1}, {4, 1}}), out);
  EXPECT_EQ(out, (std::list<Address>{nodeAddress(9), nodeAddress(3), nodeAddress(4)}));

  executed(1, 4);
  std::list<Address> local;
  shared().need_to_know(5, weightedConfiguration(1, {{1, 1}}), local);
  EXPECT_EQ(local, (std::list<Address>{nodeAddress(1)}));

  std::list<Address> empty;
  shared().need_to_know(5, Configuration(), empty);
  EXPECT_TRUE(empty.empty());
}

// A replica that reported performing a slot has every decision up to it:
// re-sends skip it, while what it announced (and the majority built on
// that) stays as announced.
TEST_F(CrossReplicaSharedStateTest, AReportedPerformSparesTheReplicaEarlierDecisions) {
  const Configuration configuration = weightedConfiguration(1, {{1, 1}, {2, 1}, {3, 1}});
  env_.provider.connected = {nodeGuid(1), nodeGuid(2), nodeGuid(3)};
  executed(2, 3);
  executed(3, 3);
  shared().notePeerPerformed(nodeAddress(2), 9);
  shared().notePeerPerformed(nodeAddress(2), 7);  // an older report lowers nothing
  struct Case {
    std::int64_t slot;
    std::list<Address> needers;
  };
  const Case cases[] = {
      {3, {nodeAddress(1)}},
      {9, {nodeAddress(1), nodeAddress(3)}},
      {10, {nodeAddress(1), nodeAddress(2), nodeAddress(3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    std::list<Address> out;
    shared().need_to_know(c.slot, configuration, out);
    EXPECT_EQ(out, c.needers);
  }
  EXPECT_EQ(shared().peer_last_executed(nodeAddress(2)), 3);
  EXPECT_EQ(shared().majority_last_executed(configuration), 3);
}

TEST_F(CrossReplicaSharedStateTest, PeerKnowledgeOnlyRisesAndReadsZeroWhenUnknown) {
  const Configuration configuration = weightedConfiguration(1, {{1, 1}, {2, 1}, {3, 1}});
  EXPECT_EQ(shared().peer_last_executed(nodeAddress(2)), 0);
  EXPECT_EQ(shared().peer_knows_my_last_executed(nodeAddress(2)), 0);
  EXPECT_EQ(shared().min_peer_knows_my_last_executed(Configuration()), 0);

  shared().update_peer_knows_my_last_executed(nodeAddress(2), 8);
  shared().update_peer_knows_my_last_executed(nodeAddress(2), 5);  // lower: unchanged
  shared().update_peer_knows_my_last_executed(nodeAddress(3), 6);
  EXPECT_EQ(shared().peer_knows_my_last_executed(nodeAddress(2)), 8);
  // Node 1 never told us: it counts 0.
  EXPECT_EQ(shared().min_peer_knows_my_last_executed(configuration), 0);
  shared().update_peer_knows_my_last_executed(nodeAddress(1), 7);
  EXPECT_EQ(shared().min_peer_knows_my_last_executed(configuration), 6);

  // The last executed slot is stored as given, lower or not.
  executed(2, 9);
  executed(2, 4);
  EXPECT_EQ(shared().peer_last_executed(nodeAddress(2)), 4);
  EXPECT_EQ(shared().lastExecutedByPeer().at(nodeAddress(2)), 4);
}

TEST_F(CrossReplicaSharedStateTest, GarbageCollectionMarksNeverGoDown) {
  EXPECT_EQ(shared().gc_out(), 0);
  EXPECT_EQ(shared().raise_gc_out(7), 7);
  EXPECT_EQ(shared().raise_gc_out(3), 7);
  EXPECT_EQ(shared().gc_out(), 7);
  EXPECT_EQ(shared().raise_max_gc_out(-4), 0);
  EXPECT_EQ(shared().raise_max_gc_out(7), 7);
  EXPECT_EQ(shared().raise_max_gc_out(3), 7);
  EXPECT_EQ(shared().max_gc_out(), 7);
}

TEST_F(CrossReplicaSharedStateTest, ConstructionAndTheHostsSetters) {
  EXPECT_EQ(shared().batch_size, 100);
  EXPECT_EQ(shared().history_preservation_length, 32);
  EXPECT_FALSE(shared().sergeant);
  EXPECT_EQ(shared().local_address, nodeAddress(1));
  shared().setHistoryPreservationLength(64);
  EXPECT_EQ(shared().history_preservation_length, 64);
  EXPECT_EQ(shared().id_generator->next(), 1);
  shared().repropose(makeProposal(nodeGuid(1), 5, ProposalType::MODIFY, "x"));
  ASSERT_EQ(env_.reproposed.size(), 1u);
  EXPECT_TRUE(shared().callbackManager().is_empty());
}

TEST_F(CrossReplicaSharedStateTest, TheProposalQueueHolds256AndRefusesTheNext) {
  ProposalQueue& queue = shared().proposal_queue;
  EXPECT_EQ(queue.capacity(), 256u);
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(queue.push(makeProposal(nodeGuid(1), i, ProposalType::MODIFY, "x")));
  EXPECT_FALSE(queue.push(makeProposal(nodeGuid(1), 999, ProposalType::MODIFY, "x")));
  EXPECT_EQ(queue.size(), 256u);
  EXPECT_EQ(queue.front().id.client_command_id, 0);
  queue.pop();
  EXPECT_EQ(queue.front().id.client_command_id, 1);
  EXPECT_TRUE(queue.push(makeProposal(nodeGuid(1), 999, ProposalType::MODIFY, "x")));
}

// A node with no replica left to place what waits in the proposal queue
// answers those callers with the error; a command placed in a slot keeps its
// callback, and the queue takes proposals again.
TEST_F(CrossReplicaSharedStateTest, DroppingTheQueueCompletesOnlyTheQueuedCallbacks) {
  std::map<std::int64_t, boost::system::error_code> completed;
  for (std::int64_t n = 1; n <= 3; ++n)
    shared().callback_manager.register_callback(
        [&completed, n](const boost::system::error_code& error, const std::string& result) {
          EXPECT_TRUE(result.empty());
          completed[n] = error;
        },
        makeProposal(nodeGuid(1), n, ProposalType::MODIFY, "x").id, 0);
  for (std::int64_t n : {1, 3})
    ASSERT_TRUE(
        shared().proposal_queue.push(makeProposal(nodeGuid(1), n, ProposalType::MODIFY, "x")));
  const auto error = makeErrorCode(err_no_local_replica);
  shared().dropQueuedProposals(error);
  EXPECT_EQ(completed, (std::map<std::int64_t, boost::system::error_code>{{1, error}, {3, error}}));
  EXPECT_EQ(shared().proposal_queue.size(), 0u);
  EXPECT_FALSE(shared().callbackManager().is_empty());  // command 2, placed
  EXPECT_TRUE(
      shared().proposal_queue.push(makeProposal(nodeGuid(1), 4, ProposalType::MODIFY, "x")));
}

}  // namespace
}  // namespace paxos
}  // namespace raru
