#include "raru/paxos/roles/defaultrolefactory.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/guid.h"
#include "common/classlib/testing/loop_thread.h"
#include "common/classlib/testing/test_instance.h"
#include "common/classlib/waitable.h"
#include "raru/paxos/host/replicator.h"
#include "raru/paxos/host/testing/fakesession.h"
#include "raru/paxos/roles/testing/memorystore.h"

namespace raru {
namespace paxos {
namespace {

using testing::FakeSessionProvider;
using testing::MemoryStateMachineFactory;
using testing::MemoryStore;

// Nodes running the real roles over private in-memory SQLite consensus
// storage, each on its own loop stepped by the test on one virtual clock.
// The test carries every message a node sends to its destination's
// dispatcher, as the message service would.
class DefaultRoleFactoryTest : public ::testing::Test {
 protected:
  struct Node {
    explicit Node(kelda::ManualClock& clock) : loop("rolestest", 20, 60, clock) {}
    kelda::EventLoop loop;
    const Guid id = Guid::generate();
    MemoryStore store;
    boost::shared_ptr<MemoryStateMachineFactory> app =
        boost::make_shared<MemoryStateMachineFactory>(store);
    FakeSessionProvider sessions;
    boost::shared_ptr<Replicator> replicator;
  };

  ~DefaultRoleFactoryTest() override {
    for (auto& node : nodes_) node->replicator.reset();
    for (auto& node : nodes_) node->loop.runUntilIdle();
  }

  void startNodes(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) nodes_.push_back(std::make_unique<Node>(clock_));
    for (auto& node : nodes_) {
      for (auto& other : nodes_)
        if (other != node) node->sessions.connected.insert(other->id);
      node->replicator =
          Replicator::create(node->id, node->app, boost::make_shared<DefaultRoleFactory>(),
                             ":memory:", node->sessions, 15, node->loop, true);
    }
    pump();
  }

  // Runs every loop and carries every message until all are idle and no
  // message is under way; returns whether a message was carried.
  bool pump() {
    bool any = false;
    for (bool moved = true; moved;) {
      moved = false;
      for (auto& node : nodes_) node->loop.runUntilIdle();
      for (auto& node : nodes_) {
        auto sent = std::move(node->sessions.session->sent);
        node->sessions.session->sent.clear();
        for (const auto& s : sent) {
          moved = true;
          for (auto& to : nodes_)
            if (to->id == s.destination)
              to->replicator->dispatcher().callback()->handle(s.message, node->id, s.mflags);
        }
      }
      any |= moved;
    }
    return any;
  }

  // Pumps, moving virtual time on in 10 ms steps, until `done` holds or a
  // virtual minute has passed.
  bool settle(const std::function<bool()>& done) {
    for (int step = 0; step < 6000; ++step) {
      pump();
      if (done()) return true;
      clock_.advance(boost::posix_time::milliseconds(10));
    }
    return done();
  }

  // Runs `call`, which waits for node `i`'s loop, with that loop on a thread
  // of its own. Stopping the thread drops the work queued behind the stop
  // and the armed timers, so first the loop runs what the call set off: a
  // round of posts to its own node (local delivery) per flush, far more
  // rounds than one exchange needs. The tests rely on no timer armed then.
  void on(std::size_t i, const std::function<void()>& call) {
    LoopThread thread(nodes_[i]->loop);
    call();
    for (int round = 0; round < 100; ++round) {
      kelda::Waitable flush([] {});
      flush.postTo(nodes_[i]->loop);
      flush.wait();
    }
  }

  TestInstance& instance_ = TestInstance::get();  // first: the process set-up
  kelda::ManualClock clock_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

// The callbacks of executed commands: result by request.
struct Results {
  std::map<std::string, std::string> byRequest;
  std::map<std::string, boost::system::error_code> errors;
  ReplicatedStateMachine::ResultCallback callback(const std::string& request) {
    return [this, request](const boost::system::error_code& ec, const std::string& result) {
      errors[request] = ec;
      byRequest[request] = result;
    };
  }
};

TEST_F(DefaultRoleFactoryTest, OneNodeDecidesAndPerformsInOrder) {
  startNodes(1);
  boost::shared_ptr<ReplicatedStateMachine> rsm;
  on(0, [&] { rsm = nodes_[0]->replicator->createStateMachine("v"); });
  ASSERT_TRUE(rsm);
  Results results;
  const std::vector<std::string> requests = {"a", "b", "c"};
  on(0, [&] {
    for (const auto& r : requests) {
      boost::system::error_code ec;
      rsm->execute(r, results.callback(r), ec);
      ASSERT_FALSE(ec) << r;
    }
  });
  ASSERT_TRUE(settle([&] { return results.byRequest.size() == requests.size(); }));
  for (const auto& r : requests) {
    EXPECT_FALSE(results.errors[r]) << r;
    EXPECT_EQ(results.byRequest[r], "done:" + r);
  }
  const auto& app = nodes_[0]->store.apps.at("v");
  ASSERT_EQ(app.log.size(), requests.size());
  EXPECT_GE(app.lastExecuted, static_cast<std::int64_t>(requests.size()));
  nodes_[0]->replicator->checkInvariants();
}

TEST_F(DefaultRoleFactoryTest, ThreeNodesPerformTheSameCommandsEverywhere) {
  startNodes(3);
  std::map<Guid, std::int32_t> view;
  for (const auto& node : nodes_) view[node->id] = 1;
  boost::shared_ptr<ReplicatedStateMachine> rsm;
  on(0, [&] { rsm = nodes_[0]->replicator->createStateMachine("v", view); });
  ASSERT_TRUE(rsm);
  // The others learn of the state machine from the creator's msg_join.
  ASSERT_TRUE(settle([&] {
    for (const auto& node : nodes_)
      if (!node->replicator->getStateMachine("v")) return false;
    return true;
  }));
  // Commands submitted on different nodes.
  Results results;
  const std::vector<std::string> requests = {"a", "b", "c", "d", "e", "f"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto on_node = nodes_[i % nodes_.size()]->replicator->getStateMachine("v");
    on(i % nodes_.size(), [&] {
      boost::system::error_code ec;
      on_node->execute(requests[i], results.callback(requests[i]), ec);
      ASSERT_FALSE(ec) << requests[i];
    });
  }
  ASSERT_TRUE(settle([&] {
    if (results.byRequest.size() != requests.size()) return false;
    for (const auto& node : nodes_)
      if (node->store.apps["v"].log.size() != requests.size()) return false;
    return true;
  }));
  for (const auto& r : requests) {
    EXPECT_FALSE(results.errors[r]) << r;
    EXPECT_EQ(results.byRequest[r], "done:" + r);
  }
  // The same commands in the same slots on every node.
  const auto slots = [](const MemoryStore& store) {
    std::map<std::int64_t, ProposalId> out;
    for (const auto& entry : store.apps.at("v").log) out[entry.slot] = entry.id;
    return out;
  };
  EXPECT_EQ(slots(nodes_[1]->store), slots(nodes_[0]->store));
  EXPECT_EQ(slots(nodes_[2]->store), slots(nodes_[0]->store));
  for (const auto& node : nodes_) node->replicator->checkInvariants();
}

}  // namespace
}  // namespace paxos
}  // namespace raru
