/*
 * Tests the bundles of three levels together, through the send path of a test service. A first
 * send makes the session's queue for the destination, then the round-robin scheduler of its mode
 * and priority, then the priority scheduler of its mode, which attaches to the root that the peer
 * table keeps for that node. So a peer has to be added before a send can succeed. Messages leave
 * through the root's dequeue(), and the test itself releases each node it took, since the pool's
 * free count is among the things checked.
 */
#include "net/messaging/bundle.h"

#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/testing/test_instance.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/testing/fakepeertable.h"
#include "net/messaging/testing/testmessages.h"

namespace net {
namespace messaging {
namespace {

using testing::TestRoot;
using testing::TestSendService;

using testing::counterValue;
using testing::messageOf;

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override { TestInstance::get(); }

  // Whether each level keeps something for `destination` in mode 1 at
  // priority 2 (queue level: `session`'s bundle).
  static std::vector<bool> levels(TestSendService& service, TestSendService::Session& session,
                                  const Guid& destination, int mode = 1) {
    return {session.queues[2]->contains(destination), service.rr[mode][2]->contains(destination),
            service.prio[mode]->contains(destination)};
  }
};

TEST_F(BundleTest, FirstSendToAnUnknownPeerLeavesNothingAndASendAfterItsArrivalBuildsTheTree) {
  TestSendService service(16);
  auto session = service.join(4001, 0, 8);
  const Guid destination = Guid::generate();
  // The attach fails at the top, and each get() on the way back down drops the object it had just
  // made, so no level keeps a half-built tree.
  EXPECT_EQ(session->send(destination, 2, 0, messageOf(1)), makeErrorCode(unknown_peer));
  EXPECT_EQ(levels(service, *session, destination), (std::vector<bool>{false, false, false}));
  // The refused send has given back what it took: the session's depth is at 8 again and all 16
  // nodes are free.
  EXPECT_EQ(session->semaphore->count(), 8);
  EXPECT_EQ(service.pool.available(), 16u);

  auto feeder = service.peers->addPeer(destination);
  EXPECT_FALSE(session->send(destination, 2, 0, messageOf(1)));
  EXPECT_EQ(levels(service, *session, destination), (std::vector<bool>{true, true, true}));
  EXPECT_NE(feeder->producer(1), nullptr);  // secure mode: the session has no 0x20
  EXPECT_EQ(feeder->producer(0), nullptr);
  QueueNode* node = feeder->dequeue();
  ASSERT_NE(node, nullptr);
  service.pool.release(node);
}

TEST_F(BundleTest, SessionsOfOneModeShareTheSchedulersAndClearSessionsUseTheirOwn) {
  TestSendService service(16);
  auto a = service.join(4002, 0, 8);
  auto b = service.join(4003, 0, 8);
  auto clear = service.join(4004, 0x20, 8);
  const Guid destination = Guid::generate();
  auto feeder = service.peers->addPeer(destination);
  for (int i = 1; i <= 2; ++i) {
    // The flags serve as tags that name sender and sequence: 'a' is 97, so a's messages carry 1553
    // and 1554, while b's start at 1569 and c's at 1585.
    EXPECT_FALSE(a->send(destination, 2, 'a' * 16 + i, messageOf(1)));
    EXPECT_FALSE(b->send(destination, 2, 'b' * 16 + i, messageOf(1)));
  }
  EXPECT_FALSE(clear->send(destination, 2, 'c' * 16 + 1, messageOf(1)));
  // Two secure sessions sent to the destination, yet each scheduler bundle keeps one object,
  // because they are keyed by destination and not by session.
  EXPECT_EQ(service.rr[1][2]->size(), 1u);
  EXPECT_EQ(service.prio[1]->size(), 1u);
  EXPECT_EQ(service.rr[0][2]->size(), 1u);
  EXPECT_EQ(service.prio[0]->size(), 1u);
  EXPECT_EQ(service.peers->attachCalls.load(), 2);  // one priority scheduler per mode
  EXPECT_NE(feeder->producer(0), feeder->producer(1));
  // The two secure sessions' queues are producers of one round-robin scheduler.
  std::vector<std::uint32_t> order;
  while (QueueNode* node = feeder->dequeue()) {
    order.push_back(node->flags);
    service.pool.release(node);
  }
  // The clear message was sent last but comes out first. The secure ones take turns between the
  // two queues, which here is also the order in which they were sent.
  const std::vector<std::uint32_t> expected = {'c' * 16 + 1, 'a' * 16 + 1, 'b' * 16 + 1,
                                               'a' * 16 + 2, 'b' * 16 + 2};
  EXPECT_EQ(order, expected);
}

TEST_F(BundleTest, UnverifiedPeersTakeMessagesOnlyFromSessionsThatAllowThem) {
  TestSendService service(16);
  auto strict = service.join(4005, 0, 8);
  auto lenient = service.join(4006, 0x01, 8);
  const Guid destination = Guid::generate();
  service.peers->addPeer(destination, /*verified=*/false);
  // The sessions differ in flag 0x01 alone, so the refusal comes from the session's flags and not
  // from the peer's absence.
  EXPECT_EQ(strict->send(destination, 1, 0, messageOf(1)), makeErrorCode(unverified_peer));
  EXPECT_FALSE(lenient->send(destination, 1, 0, messageOf(1)));
  // A refused enqueue keeps its queue: the tree stays.
  EXPECT_TRUE(strict->queues[1]->contains(destination));
}

TEST_F(BundleTest, PeerRemovalDestroysEveryQueueAndSchedulerOfThatNodeOnly) {
  TestSendService service(32);
  auto secure = service.join(4007, 0, 20);
  auto clear = service.join(4008, 0x20, 20);
  const Guid gone = Guid::generate();
  const Guid stays = Guid::generate();
  auto goneFeeder = service.peers->addPeer(gone);
  auto staysFeeder = service.peers->addPeer(stays);
  for (int priority = 1; priority <= 3; ++priority) {
    EXPECT_FALSE(secure->send(gone, priority, 0, messageOf(10)));
    EXPECT_FALSE(clear->send(gone, priority, 0, messageOf(10)));
  }
  EXPECT_FALSE(secure->send(stays, 2, 77, messageOf(5)));
  // Three priorities times two sessions make 6 messages for `gone`, and one more goes to `stays`:
  // 7 nodes in use. The secure session holds 3 + 1 = 4 of them.
  EXPECT_EQ(service.pool.available(), 32u - 7u);
  EXPECT_EQ(counterValue("session-4007-queued-messages"), 4u);

  // One call has to clear all three levels in both modes; the loops below look at each of them.
  service.peers->removePeer(gone);
  for (int mode = 0; mode < 2; ++mode) {
    EXPECT_FALSE(service.prio[mode]->contains(gone));
    for (int priority = 1; priority <= 3; ++priority) {
      EXPECT_FALSE(service.rr[mode][priority]->contains(gone));
      EXPECT_FALSE(secure->queues[priority]->contains(gone));
      EXPECT_FALSE(clear->queues[priority]->contains(gone));
    }
  }
  // Every queue and scheduler of the node is gone: the root has no producer.
  EXPECT_EQ(goneFeeder->producer(0), nullptr);
  EXPECT_EQ(goneFeeder->producer(1), nullptr);
  // Destroying the queues returned the 6 nodes of `gone` and their share of each session's depth.
  // What is still out is the message for `stays`: one node of 32 and one unit of the secure
  // session's 20.
  EXPECT_EQ(service.pool.available(), 31u);
  EXPECT_EQ(secure->semaphore->count(), 19);
  EXPECT_EQ(clear->semaphore->count(), 20);
  EXPECT_EQ(counterValue("session-4007-queued-messages"), 1u);
  EXPECT_EQ(counterValue("session-4008-queued-bytes"), 0u);

  // The other destination is untouched.
  QueueNode* node = staysFeeder->dequeue();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->flags, 77u);
  service.pool.release(node);

  // A later send to the removed node fails until it is back.
  EXPECT_EQ(secure->send(gone, 2, 0, messageOf(1)), makeErrorCode(unknown_peer));
  // Removal leaves no lasting mark on the identifier: once the peer is added again, a send builds
  // a new tree.
  service.peers->addPeer(gone);
  EXPECT_FALSE(secure->send(gone, 2, 0, messageOf(1)));
}

TEST_F(BundleTest, ConcurrentFirstSendsToOneDestinationBuildExactlyOneTree) {
  // Pool and depths are large enough that no send can be refused for space: 8 threads times 10
  // messages is 80 nodes of 256, and 40 of each session's 128. A failure below therefore points to
  // the building of the tree.
  TestSendService service(256);
  auto first = service.join(4009, 0, 128);
  auto second = service.join(4010, 0, 128);
  const Guid destination = Guid::generate();
  auto feeder = service.peers->addPeer(destination);
  // Holds the threads back until all have been created, so that their first lookups are likely to
  // collide.
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto& session = t % 2 == 0 ? first : second;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 10; ++i) {
        if (session->send(destination, 2, 0, messageOf(1))) ++failures;
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Threads that miss under the reader lock look again under the writer lock and find the winner's
  // object, so the root sees one attach for both sessions.
  EXPECT_EQ(service.peers->attachCalls.load(), 1);
  EXPECT_EQ(service.prio[1]->size(), 1u);
  EXPECT_EQ(service.rr[1][2]->size(), 1u);
  EXPECT_EQ(first->queues[2]->size(), 1u);
  EXPECT_EQ(second->queues[2]->size(), 1u);
  int received = 0;
  while (QueueNode* node = feeder->dequeue()) {
    ++received;
    service.pool.release(node);
  }
  EXPECT_EQ(received, 80);
}

TEST_F(BundleTest, RegistriesFollowTheBundlesLifetimes) {
  TestSendService service(4);
  // The counts follow the construction of the bundles; no peer or message is needed. The peer
  // table has one priority bundle per mode, and each of those has one round-robin bundle per
  // priority, 1 to 3.
  EXPECT_EQ(service.peers->registeredCount(), 2u);
  EXPECT_EQ(service.prio[0]->registeredCount(), 3u);
  EXPECT_EQ(service.rr[1][3]->registeredCount(), 0u);
  {
    // Flags 0 mean secure mode, so the session's queue bundles register under mode 1 and leave
    // mode 0 at 0. Leaving the block destroys the session, which unregisters them.
    auto session = service.join(4011, 0, 1);
    EXPECT_EQ(service.rr[1][3]->registeredCount(), 1u);
    EXPECT_EQ(service.rr[0][3]->registeredCount(), 0u);
  }
  EXPECT_EQ(service.rr[1][3]->registeredCount(), 0u);
}

// Eight senders and one consumer through the whole send path, with a depth
// and a pool small enough that both run out: nothing is lost or duplicated,
// each sender's messages come out in order, and every count returns.
TEST_F(BundleTest, StressEightSendersOneConsumer) {
  constexpr int kSenders = 8;
  constexpr int kMessages = 20000;
  // The four sessions may hold 4 * 32 = 128 messages between them, more than the 96 nodes, so the
  // pool can run out before the depths do.
  TestSendService service(96);
  std::vector<std::unique_ptr<TestSendService::Session>> sessions;
  for (int s = 0; s < 4; ++s) sessions.push_back(service.join(4100 + s, s == 3 ? 0x20 : 0, 32));
  const Guid destinations[2] = {Guid::generate(), Guid::generate()};
  boost::intrusive_ptr<TestRoot> feeders[2];
  for (int d = 0; d < 2; ++d) feeders[d] = service.peers->addPeer(destinations[d]);

  std::atomic<int> sendersDone{0};
  std::atomic<long> refusals{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      // Senders 2k and 2k+1 share session k % 4; each has its own priority
      // and destination mix, so queues are shared by two threads at times.
      auto& session = *sessions[t % 4];
      // Threads t and t + 4 share a session and its depth but send to different destinations:
      // thread 1 uses priority 2 and destination 0, thread 5 priority 3 and destination 1. Each
      // queue thus has one sender, which is what lets the consumer check order per sender.
      const int priority = 1 + t % 3;
      const Guid& destination = destinations[t / 4];
      for (int i = 0; i < kMessages; ++i) {
        auto message = messageOf(1 + i % 7);
        // Sender in the top 8 bits, sequence in the low 24: t = 3, i = 5 gives 0x03000005.
        // kMessages must stay below 2^24, or the sequence would run into the sender.
        const std::uint32_t flags = (static_cast<std::uint32_t>(t) << 24) | i;
        for (;;) {
          auto error = session.send(destination, priority, flags, message);
          if (!error) break;
          // A full queue or pool is expected and the same message is tried again, so the sequence
          // gets no gap. Any other error ends this sender.
          if (error != makeErrorCode(queue_full)) {
            ADD_FAILURE() << error.message();
            // Counted on this path too, as the consumer waits for all senders and would otherwise
            // never return.
            ++sendersDone;
            return;
          }
          ++refusals;
          std::this_thread::yield();
        }
      }
      ++sendersDone;
    });
  }
  std::vector<int> next(kSenders, 0);
  long received = 0;
  bool inOrder = true;
  std::thread consumer([&] {
    for (;;) {
      // Read before draining. Read afterwards, it could miss messages: a sender might enqueue its
      // last one after the empty dequeue and finish before the check.
      const bool finished = sendersDone.load() == kSenders;
      bool any = false;
      for (auto& feeder : feeders) {
        while (QueueNode* node = feeder->dequeue()) {
          any = true;
          const int t = static_cast<int>(node->flags >> 24);
          const int i = static_cast<int>(node->flags & 0xFFFFFF);
          // A lost, repeated or overtaken message shows up as a mismatch with the expected
          // sequence number.
          if (i != next[t]) inOrder = false;
          next[t] = i + 1;
          ++received;
          service.pool.release(node);
        }
      }
      if (finished && !any) return;
      if (!any) std::this_thread::yield();
    }
  });
  // The consumer must run while the senders are joined, since they need the nodes it releases.
  // Joining it next makes its plain variables `next`, `received` and `inOrder` readable here.
  for (auto& sender : senders) sender.join();
  consumer.join();

  EXPECT_TRUE(inOrder);
  EXPECT_EQ(received, static_cast<long>(kSenders) * kMessages);
  for (int t = 0; t < kSenders; ++t) EXPECT_EQ(next[t], kMessages) << t;
  // Without a single refusal the retry path would not have been exercised, and the run would prove
  // less than it claims.
  EXPECT_GT(refusals.load(), 0);
  EXPECT_EQ(service.pool.available(), service.pool.size());
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(sessions[s]->semaphore->count(), 32);
    const std::string name = "session-" + std::to_string(4100 + s);
    EXPECT_EQ(counterValue(name + "-queued-messages"), 0u) << name;
    EXPECT_EQ(counterValue(name + "-queued-bytes"), 0u) << name;
  }
}

}  // namespace
}  // namespace messaging
}  // namespace net
