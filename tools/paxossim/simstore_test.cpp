#include "tools/paxossim/simstore.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/classlib/testing/test_instance.h"
#include "raru/paxos/roles/types.h"

namespace raru {
namespace paxos {
namespace sim {
namespace {

BallotNumber promisedBallot(std::int64_t number) {
  BallotNumber b;
  b.__set_number(number);
  b.__set_leader_address(makeAddress(std::string("leader-guid-0001"), "sm"));
  return b;
}

// A node raising its promise and writing its state machine until the armed
// crash strikes, whichever file call or write it falls on: the crash reads
// as a MemoryStore crash, and the next life finds every promise whose call
// returned, and nothing above the one that was under way. A planned read
// may never come (one connection keeps its pages cached), so a node may
// live through all its handlers.
TEST(SimStore, SqliteCrashKeepsWhatReturnedAndNoMore) {
  TestInstance::get();
  int crashes = 0;
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    testing::MemoryStore store;
    SimStore storage("sqlite", store, 0, "sm");
    SimRandom random(seed);
    std::int64_t returned = 0;
    {
      auto replicator = storage.provider()->makeReplicatorStorage();
      auto acceptor = replicator->makeAcceptorStorage("sm");
      acceptor->set_ballot_number(1, promisedBallot(++returned));
      storage.armCrash(random);
      try {
        for (int i = 0; i < 50; ++i) {
          acceptor->set_ballot_number(1, promisedBallot(returned + 1));
          ++returned;
          store.write();  // the state machine's write of the same handler
        }
        EXPECT_FALSE(store.crashed());
      } catch (const testing::SimulatedCrash&) {
        EXPECT_TRUE(store.crashed());
        ++crashes;
      }
    }  // the node's objects go, and the connection with them
    store.restart();
    auto acceptor = storage.provider()->makeReplicatorStorage()->makeAcceptorStorage("sm");
    const std::int64_t stored = acceptor->get_ballot_number(1).number;
    EXPECT_GE(stored, returned);
    EXPECT_LE(stored, returned + 1);
    acceptor->set_ballot_number(1, promisedBallot(stored + 1));  // the new life writes
    EXPECT_FALSE(store.crashed());
  }
  EXPECT_GE(crashes, 20);  // 29 of these 40: the rest planned a read
}

// In memory the crash is the MemoryStore's, drawn as it always was, and
// the storage is the MemoryStore's own.
TEST(SimStore, MemoryCrashIsTheMemoryStoresWrite) {
  TestInstance::get();
  testing::MemoryStore store;
  store.rows["sm"];
  SimStore storage("memory", store, 0, "sm");
  auto acceptor = storage.provider()->makeReplicatorStorage()->makeAcceptorStorage("sm");
  SimRandom random(7), same(7);
  storage.armCrash(random);
  const std::uint64_t k = same.between(1, 4);
  EXPECT_EQ(random.next(), same.next()) << "one draw only";
  for (std::uint64_t i = 1; i < k; ++i) acceptor->set_ballot_number(1, promisedBallot(i));
  EXPECT_THROW(acceptor->set_ballot_number(1, promisedBallot(k)), testing::SimulatedCrash);
  EXPECT_EQ(store.acceptorState["sm"].promises[1].number, static_cast<std::int64_t>(k - 1));
}

}  // namespace
}  // namespace sim
}  // namespace paxos
}  // namespace raru
