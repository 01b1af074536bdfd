/*
 * Checks that commands proposed on either of two nodes are performed by both in one order, and
 * that a destroy proposed on one ends the state machine on both. Posted work runs when settle()
 * steps the shared loop, and what a node sends waits in its fake session until settle() hands it
 * to the destination's dispatcher. So each stage proposes first, settles next, and then reads the
 * stores and the collected callback results.
 */
#include "raru/paxos/host/testing/sequencingreplica.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/testing/loop_thread.h"
#include "common/classlib/testing/test_instance.h"
#include "raru/paxos/host/replicator.h"
#include "raru/paxos/host/testing/fakesession.h"
#include "raru/paxos/host/testing/testroles.h"
#include "raru/paxos/roles/testing/memorystore.h"

namespace raru {
namespace paxos {
namespace testing {
namespace {

// Two nodes in one process on one stepped loop; the test carries what each
// sends to the other.
class TwoNodes : public ::testing::Test {
 protected:
  struct Node {
    explicit Node(kelda::EventLoop& loop)
        : app(boost::make_shared<MemoryStateMachineFactory>(store)),
          roles(boost::make_shared<TestRoleFactory>(&store)) {
      roles->sequencing = true;
      replicator =
          Replicator::create(id, app, roles, boost::make_shared<MemoryStorageProvider>(store),
                             sessions, 15, loop, true);
    }
    const Guid id = Guid::generate();
    // Declared before app and roles because their initializers take this store; moving it below
    // them would hand out an object not yet constructed.
    MemoryStore store;
    boost::shared_ptr<MemoryStateMachineFactory> app;
    boost::shared_ptr<TestRoleFactory> roles;
    FakeSessionProvider sessions;
    boost::shared_ptr<Replicator> replicator;
  };

  // Carries messages between the nodes until none is left.
  void settle() {
    for (bool moved = true; moved;) {
      loop_.runUntilIdle();
      moved = false;
      for (auto* from : {&a_, &b_}) {
        // The batch is taken out before delivery, so a message sent while one is being handled
        // lands in the emptied list and is carried in the next round instead of changing the list
        // being walked.
        auto sent = std::move(from->sessions.session->sent);
        from->sessions.session->sent.clear();
        for (const auto& message : sent) {
          Node* to = message.destination == a_.id ? &a_ : &b_;
          to->replicator->dispatcher().callback()->handle(message.message, from->id,
                                                          message.mflags);
          moved = true;
        }
      }
    }
  }

  boost::shared_ptr<ReplicatedStateMachineImpl> rsm(Node& node) {
    return boost::dynamic_pointer_cast<ReplicatedStateMachineImpl>(
        node.replicator->getStateMachine("v"));
  }

  TestInstance& instance_ = TestInstance::get();
  kelda::ManualClock clock_;
  // Keep this order: the loop needs the clock and the nodes need the loop, and destruction in
  // reverse releases both nodes first.
  kelda::EventLoop loop_{"seqtest", 20, 60, clock_};
  Node a_{loop_};
  Node b_{loop_};
};

TEST_F(TwoNodes, CommandsFromBothReachBothInOneOrderAndDestroyEndsItEverywhere) {
  {
    LoopThread thread(loop_);
    a_.replicator->createStateMachine("v", {{a_.id, 1}, {b_.id, 1}});
  }
  settle();
  ASSERT_TRUE(rsm(b_));  // joined from the sequencer's msg_join
  std::vector<std::string> results;
  const auto record = [&](const boost::system::error_code& ec, const std::string& result) {
    results.push_back(std::to_string(ec.value()) + " " + result);
  };
  for (int i = 0; i < 3; ++i) {
    loop_.post([&, i] {
      EXPECT_EQ(rsm(a_)->propose_modification("a" + std::to_string(i), record), err_success);
      EXPECT_EQ(rsm(b_)->propose_modification("b" + std::to_string(i), record), err_success);
    });
    settle();
  }
  EXPECT_EQ(results.size(), 6u);
  // These references point into the apps entries that the destroy below removes, so they must not
  // be read after it.
  const auto& logA = a_.store.apps["v"].log;
  const auto& logB = b_.store.apps["v"].log;
  ASSERT_EQ(logA.size(), 6u);
  ASSERT_EQ(logB.size(), 6u);
  for (std::size_t i = 0; i < logA.size(); ++i) {
    EXPECT_EQ(logA[i].result, logB[i].result);
    // Slots count from 1 without a gap: index 0 holds slot 1 and index 5 holds slot 6.
    EXPECT_EQ(logA[i].slot, static_cast<std::int64_t>(i + 1));
  }

  std::vector<boost::system::error_code> destroyed;
  loop_.post([&] {
    EXPECT_EQ(rsm(b_)->propose_destruction(
                  [&](const boost::system::error_code& ec, auto&&) { destroyed.push_back(ec); }),
              err_success);
  });
  settle();
  // Comparing whole vectors also proves that the callback ran exactly once.
  EXPECT_EQ(destroyed,
            std::vector<boost::system::error_code>{makeErrorCode(err_state_machine_destroyed)});
  EXPECT_FALSE(rsm(a_));
  EXPECT_FALSE(rsm(b_));
  EXPECT_TRUE(a_.store.rows.at("v").deleted);
  EXPECT_TRUE(b_.store.rows.at("v").deleted);
  // count() is used because apps["v"] would itself insert an entry.
  EXPECT_EQ(a_.store.apps.count("v"), 0u);
  EXPECT_EQ(b_.store.apps.count("v"), 0u);
  {
    LoopThread thread(loop_);
    EXPECT_THROW(a_.replicator->createStateMachine("v"), std::logic_error);
  }
}

}  // namespace
}  // namespace testing
}  // namespace paxos
}  // namespace raru
