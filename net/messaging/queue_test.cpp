/*
 * Follows messages from Queue::enqueue through a pool node to dequeue and release, with a TestRoot
 * as the queue's consumer. An accepted message takes one pool node and one count from the
 * session's semaphore and from the destination's share, where those exist. The tests then read the
 * pool, the semaphores and the named counters to see that refusals, releases and destruction leave
 * them balanced. Counters are found by a name built from the session id and are shared by queues
 * of one session, so the tests use different ids. A pool is declared before the queues that use
 * it, because a dying queue still returns its nodes to it.
 */
#include "net/messaging/queue.h"

#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/testing/test_instance.h"
#include "net/messaging/internalqueue.h"
#include "net/messaging/invariants.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/testing/testmessages.h"
#include "net/messaging/testing/testroot.h"

namespace net {
namespace messaging {
namespace {

using testing::TestRoot;

using testing::counterValue;
using testing::messageOf;

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override { TestInstance::get(); }

  // A queue of `session` attached directly to a root over `pool`.
  boost::intrusive_ptr<Queue> attachedQueue(QueueNodePool& pool, int session,
                                            boost::intrusive_ptr<Semaphore> semaphore,
                                            bool allowUnverified = false, bool enabled = true,
                                            bool verified = true,
                                            boost::intrusive_ptr<Semaphore> share = nullptr) {
    // A second call overwrites root_, so a test that still has to dequeue from the first root must
    // copy the pointer before it.
    root_ = new TestRoot(&pool, enabled, verified, std::move(share));
    // The last argument is the priority, the same for all queues made here.
    boost::intrusive_ptr<Queue> queue(new Queue(session, allowUnverified, semaphore, 2));
    root_->attachProducer(queue.get());
    return queue;
  }

  // The root of the latest attachedQueue() call. As a member it is destroyed after the locals of
  // the test body.
  boost::intrusive_ptr<TestRoot> root_;
};

TEST_F(QueueTest, PoolHandsOutEachNodeOnceAndReusesTheLastReleased) {
  // A pool of zero nodes is valid: nothing is pushed, so the head word stays null and allocate()
  // returns null at once.
  QueueNodePool empty(0);
  EXPECT_EQ(empty.allocate(), nullptr);
  empty.checkInvariants();

  QueueNodePool pool(3);
  EXPECT_EQ(pool.available(), 3u);
  pool.checkInvariants();
  // A set, so that a node handed out twice would show as a size below 3.
  std::set<QueueNode*> taken;
  for (int i = 0; i < 3; ++i) {
    QueueNode* node = pool.allocate();
    ASSERT_NE(node, nullptr);
    EXPECT_FALSE(node->message);
    EXPECT_FALSE(node->semaphore);
    EXPECT_EQ(node->enqueueTime, 0u);
    taken.insert(node);
    // Free and taken nodes must add up to 3 after each step: 2 + 1, 1 + 2, 0 + 3.
    pool.checkInvariants(static_cast<std::uint32_t>(taken.size()));
  }
  EXPECT_EQ(taken.size(), 3u);
  EXPECT_EQ(pool.allocate(), nullptr);
  QueueNode* some = *taken.begin();
  some->message = messageOf(1);
  some->enqueueTime = 99;
  // The free list is empty at this point, so the released node becomes its only entry and the next
  // allocate() has to return it.
  pool.release(some);
  QueueNode* again = pool.allocate();
  EXPECT_EQ(again, some);
  EXPECT_FALSE(again->message);
  // The 99 survives release(), since reset() does not touch enqueueTime; allocate() clears it when
  // it hands the node out.
  EXPECT_EQ(again->enqueueTime, 0u);
  pool.checkInvariants(3);
  // `again` is the same node as `some` and already in the set, so the loop gives each node back
  // exactly once.
  for (QueueNode* node : taken) pool.release(node);
  EXPECT_EQ(pool.available(), 3u);
  pool.checkInvariants();
}

// A node that never came back is caught, with what the pool looked like.
TEST(QueueNodePoolDeathTest, ANodeNotReturnedBreaksTheInvariant) {
#if NET_CHECK_INVARIANTS_ENABLED
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  QueueNodePool pool(4);
  QueueNode* kept = pool.allocate();
  pool.checkInvariants(1);
  // The abort happens in a child process, so this process goes on and can release the node
  // afterwards. With one node out, 3 free + 0 expected in use is not 4. The pattern is a regular
  // expression, hence the escaped plus and parenthesis.
  EXPECT_DEATH(pool.checkInvariants(0),
               "Invariant broken: free \\+ inUse == count_ \\(3 free of 4");
  pool.release(kept);
  pool.checkInvariants();
#else
  GTEST_SKIP() << "invariant checks are compiled out";
#endif
}

TEST_F(QueueTest, SemaphoreChainTakesFromAllOrNone) {
  boost::intrusive_ptr<Semaphore> parent(new Semaphore(1, nullptr));
  boost::intrusive_ptr<Semaphore> child(new Semaphore(2, parent));
  // One wait takes a count at both levels: the parent goes from 1 to 0, the child from 2 to 1.
  EXPECT_TRUE(child->tryWait());
  EXPECT_EQ(parent->count(), 0);
  EXPECT_EQ(child->count(), 1);
  // The parent has nothing left: the child's count is given back.
  EXPECT_FALSE(child->tryWait());
  EXPECT_EQ(child->count(), 1);
  // A post on the child also reaches the parent, which brings both back to their starting counts.
  child->post();
  EXPECT_EQ(parent->count(), 1);
  EXPECT_EQ(child->count(), 2);

  EXPECT_THROW(Semaphore(-1, nullptr), std::runtime_error);
  boost::intrusive_ptr<Semaphore> full(new Semaphore(Semaphore::kMaxCount, nullptr));
  // Caught by hand because the text of the exception is checked as well as its type.
  try {
    full->post();
    ADD_FAILURE() << "posted past the maximum";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not post to semaphore");
  }
}

// Every refusal, in the order the queue checks them; none takes anything.
TEST_F(QueueTest, RefusalsTakeNothing) {
  struct Case {
    const char* what;
    bool enabled;
    bool verified;
    bool allowUnverified;
    int depth;
    std::uint32_t poolSize;
    int error;  // 0: accepted
    // Expected value of the session's queue-full counter. It counts refusals for depth or share,
    // but not those for an empty pool, although both return queue_full.
    std::uint64_t queueFull;
    int share = -1;  // the destination's share of the pool; -1: none
  };
  // Rows set one limit against the others: depth 0 with 4 nodes expects queue_full and a counter
  // of 1, while depth 5 with 0 nodes expects the same error and a counter of 0.
  const Case cases[] = {
      {"disabled tree, even verified with counts", false, true, false, 5, 4, no_channel, 0},
      {"unverified peer", true, false, false, 5, 4, unverified_peer, 0},
      {"unverified peer, queue allows it", true, false, true, 5, 4, 0, 0},
      {"depth used up", true, true, false, 0, 4, queue_full, 1},
      {"pool empty", true, true, false, 5, 0, queue_full, 0},
      {"destination's share used up", true, true, false, 5, 4, queue_full, 1, 0},
      {"pool empty within the destination's share", true, true, false, 5, 0, queue_full, 0, 3},
      {"within the destination's share", true, true, false, 5, 4, 0, 0, 1},
  };
  // Cases run as sessions 1001 and up, so that each starts with counters no earlier case has
  // touched.
  int session = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "session-" + std::to_string(++session);
    QueueNodePool pool(c.poolSize);
    boost::intrusive_ptr<Semaphore> semaphore(new Semaphore(c.depth, nullptr));
    boost::intrusive_ptr<Semaphore> share(c.share < 0 ? nullptr : new Semaphore(c.share, nullptr));
    auto queue =
        attachedQueue(pool, session, semaphore, c.allowUnverified, c.enabled, c.verified, share);
    auto error = queue->enqueue(0, messageOf(10), SendOptions());
    if (share) {
      // A share of 1 drops to 0 when the message is accepted; a refused message leaves it as it
      // was, even when the pool was what ran out.
      EXPECT_EQ(share->count(), c.error == 0 ? c.share - 1 : c.share);
    }
    if (c.error == 0) {
      EXPECT_FALSE(error) << error.message();
      EXPECT_EQ(semaphore->count(), c.depth - 1);
      EXPECT_EQ(counterValue(name + "-queued-messages"), 1u);
      EXPECT_EQ(counterValue(name + "-queued-bytes"), 10u);
      EXPECT_EQ(root_->notifications(), 1);
    } else {
      EXPECT_EQ(error, makeErrorCode(c.error));
      EXPECT_EQ(semaphore->count(), c.depth);
      EXPECT_EQ(pool.available(), c.poolSize);
      EXPECT_EQ(counterValue(name + "-queued-messages"), 0u);
      EXPECT_EQ(root_->notifications(), 0);
    }
    EXPECT_EQ(counterValue(name + "-queue-full"), c.queueFull);
    // An accepted message is still queued here, and its node must go back before this iteration's
    // pool is destroyed. Dropping the root as well keeps a pointer to that pool from lasting into
    // the next case.
    queue.reset();
    root_.reset();
  }
}

TEST_F(QueueTest, DepthTwoRefusesTheThirdAtOnceUntilTheChannelReleasesOne) {
  QueueNodePool pool(10);
  boost::intrusive_ptr<Semaphore> semaphore(new Semaphore(2, nullptr));
  auto queue = attachedQueue(pool, 2001, semaphore);
  EXPECT_FALSE(queue->enqueue(1, messageOf(1), SendOptions()));
  EXPECT_FALSE(queue->enqueue(2, messageOf(1), SendOptions()));
  EXPECT_EQ(queue->enqueue(3, messageOf(1), SendOptions()), makeErrorCode(queue_full));
  EXPECT_EQ(counterValue("session-2001-queue-full"), 1u);
  // Only the two accepted messages hold nodes; the refused one kept none.
  pool.checkInvariants(2);

  // Taken but not yet released: it still counts against the depth.
  QueueNode* node = root_->dequeue();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(queue->enqueue(4, messageOf(1), SendOptions()), makeErrorCode(queue_full));
  pool.checkInvariants(2);
  // The count comes back here and not at dequeue(): release() resets the node, which posts the
  // semaphore from 0 to 1 and makes room for the next message.
  pool.release(node);
  EXPECT_FALSE(queue->enqueue(5, messageOf(1), SendOptions()));
  // Three messages were accepted and one node released, so two are out again.
  pool.checkInvariants(2);
  queue.reset();
  pool.checkInvariants();
}

TEST_F(QueueTest, PoolExhaustionGivesTheSemaphoreCountBack) {
  // One node against a depth of 5 makes the pool the limit that is reached first.
  QueueNodePool pool(1);
  boost::intrusive_ptr<Semaphore> semaphore(new Semaphore(5, nullptr));
  auto queue = attachedQueue(pool, 2002, semaphore);
  EXPECT_FALSE(queue->enqueue(0, messageOf(1), SendOptions()));
  EXPECT_EQ(semaphore->count(), 4);
  pool.checkInvariants(1);
  EXPECT_EQ(queue->enqueue(0, messageOf(1), SendOptions()), makeErrorCode(queue_full));
  // A count of 3 would mean that the refused message had kept its place in the session's depth.
  EXPECT_EQ(semaphore->count(), 4);
  EXPECT_EQ(counterValue("session-2002-queue-full"), 0u);
  pool.checkInvariants(1);
}

TEST_F(QueueTest, NodesComeOutInOrderWithWhatWasSent) {
  QueueNodePool pool(10);
  auto queue = attachedQueue(pool, 2003, nullptr);
  // Starts as true so that the check below proves dequeue() writes false for an empty queue.
  bool more = true;
  EXPECT_EQ(queue->dequeue(more), nullptr);
  EXPECT_FALSE(more);

  std::vector<boost::intrusive_ptr<BufferVector>> sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(messageOf(i + 1));
    SendOptions options;
    // Only the middle message carries a composite id; the others must come out with the queue's
    // own session id, 2003.
    if (i == 1) options.compositeSessionId = 0x8012;
    EXPECT_FALSE(queue->enqueue(100 + i, sent.back(), options));
  }
  EXPECT_EQ(counterValue("session-2003-queued-messages"), 3u);
  EXPECT_EQ(counterValue("session-2003-queued-bytes"), 6u);
  const std::uint32_t sessionIds[] = {2003, 0x8012, 2003};
  for (int i = 0; i < 3; ++i) {
    QueueNode* node = queue->dequeue(more);
    ASSERT_NE(node, nullptr);
    // `more` tells whether messages remain behind the one returned: true, true, then false.
    EXPECT_EQ(more, i < 2);
    EXPECT_EQ(node->message, sent[i]);
    EXPECT_EQ(node->flags, 100u + i);
    EXPECT_EQ(node->size, i + 1u);
    EXPECT_EQ(node->sessionId, sessionIds[i]);
    EXPECT_FALSE(node->semaphore);
    EXPECT_NE(node->enqueueTime, 0u);
    pool.release(node);
  }
  EXPECT_EQ(counterValue("session-2003-queued-messages"), 0u);
  EXPECT_EQ(counterValue("session-2003-queued-bytes"), 0u);
}

TEST_F(QueueTest, QueuesOfOneSessionShareTheirCounters) {
  QueueNodePool pool(10);
  auto first = attachedQueue(pool, 2004, nullptr);
  // Kept because the next attachedQueue() call replaces root_, and the first queue is drained
  // through its own root below.
  auto firstRoot = root_;
  auto second = attachedQueue(pool, 2004, nullptr);
  EXPECT_FALSE(first->enqueue(0, messageOf(3), SendOptions()));
  EXPECT_FALSE(second->enqueue(0, messageOf(4), SendOptions()));
  EXPECT_EQ(counterValue("session-2004-queued-messages"), 2u);
  EXPECT_EQ(counterValue("session-2004-queued-bytes"), 7u);
  // Takes the 3-byte message of the first queue, leaving 2 - 1 = 1 message and 7 - 3 = 4 bytes in
  // the shared counters.
  pool.release(firstRoot->dequeue());
  EXPECT_EQ(counterValue("session-2004-queued-messages"), 1u);
  EXPECT_EQ(counterValue("session-2004-queued-bytes"), 4u);
}

TEST_F(QueueTest, DestroyingAQueueReturnsItsNodesCountsAndCounters) {
  QueueNodePool pool(10);
  boost::intrusive_ptr<Semaphore> semaphore(new Semaphore(8, nullptr));
  auto queue = attachedQueue(pool, 2005, semaphore);
  // These references keep both counters readable after the queue is gone.
  auto keepCounter = Counter::find("session-2005-queued-messages");
  auto keepBytes = Counter::find("session-2005-queued-bytes");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(queue->enqueue(0, messageOf(5), SendOptions()));
  EXPECT_EQ(pool.available(), 7u);
  pool.checkInvariants(3);
  EXPECT_EQ(semaphore->count(), 5);
  // Destroyed with three messages still queued: the pool must go from 7 back to 10 and the
  // semaphore from 5 back to 8.
  queue.reset();
  EXPECT_EQ(pool.available(), 10u);
  pool.checkInvariants();
  EXPECT_EQ(semaphore->count(), 8);
  EXPECT_EQ(keepCounter->get(), 0u);
  EXPECT_EQ(keepBytes->get(), 0u);
  EXPECT_EQ(root_->producer(), nullptr);  // detached
}

// A channel's own queue holds at most its capacity, whatever the process's
// pool has left: a node taken and not yet given back counts until it is.
TEST_F(QueueTest, InternalQueueHoldsAtMostItsOwnNodes) {
  // This counter belongs to no single session, so the test compares against its starting value
  // instead of expecting 0.
  const std::uint64_t fullBefore = counterValue("net-messaging-queue-full");
  InternalQueue queue(2);
  EXPECT_EQ(queue.capacity(), 2u);
  auto first = messageOf(1);
  auto second = messageOf(2);
  EXPECT_TRUE(queue.empty());
  // The arguments are session id, flags and message, as the node taken out below shows.
  EXPECT_FALSE(queue.enqueue(0, 1, first));
  EXPECT_FALSE(queue.enqueue(7, 3, second));
  EXPECT_EQ(queue.enqueue(0, 1, first), makeErrorCode(queue_full));
  EXPECT_EQ(counterValue("net-messaging-queue-full"), fullBefore + 1);
  EXPECT_EQ(queue.available(), 0u);

  QueueNode* node = queue.dequeue();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->message, first);
  EXPECT_EQ(node->sessionId, 0u);
  EXPECT_EQ(node->flags, 1u);
  EXPECT_FALSE(node->semaphore);
  EXPECT_NE(node->enqueueTime, 0u);
  // Taken, not yet given back: still no room.
  EXPECT_EQ(queue.enqueue(0, 1, first), makeErrorCode(queue_full));
  EXPECT_EQ(counterValue("net-messaging-queue-full"), fullBefore + 2);
  // Frees one of the two places; the second message still occupies the other.
  queue.release(node);
  EXPECT_EQ(queue.available(), 1u);
  EXPECT_FALSE(queue.enqueue(9, 1, first));
  EXPECT_EQ(queue.available(), 0u);
}

// Each node a message takes holds its session's count and its
// destination's share until it is given back; with no share of its own, a
// destination is bounded by the pool alone. Another destination over the
// same pool is not held back by a destination whose share is used up.
TEST_F(QueueTest, ADestinationHoldsNoMoreThanItsShareOfThePool) {
  // Of pool 10, depth 8 and share 3, the share is the tightest limit, so it is what refuses the
  // fourth message.
  QueueNodePool pool(10);
  boost::intrusive_ptr<Semaphore> share(new Semaphore(3, nullptr));
  boost::intrusive_ptr<Semaphore> depth(new Semaphore(8, nullptr));
  auto stuck = attachedQueue(pool, 2010, depth, false, true, true, share);
  auto stuckRoot = root_;
  // Uses the same pool and session semaphore but has no share.
  auto other = attachedQueue(pool, 2011, depth);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(stuck->enqueue(0, messageOf(1), SendOptions()));
  EXPECT_EQ(stuck->enqueue(0, messageOf(1), SendOptions()), makeErrorCode(queue_full));
  EXPECT_EQ(counterValue("session-2010-queue-full"), 1u);
  EXPECT_EQ(share->count(), 0);
  EXPECT_EQ(depth->count(), 5);  // the refused message gave its count back
  EXPECT_EQ(pool.available(), 7u);
  // The other destination takes the session's remaining depth.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(other->enqueue(0, messageOf(1), SendOptions()));

  QueueNode* node = stuckRoot->dequeue();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->share, share);
  EXPECT_EQ(share->count(), 0);  // taken, not yet sent
  pool.release(node);
  EXPECT_EQ(share->count(), 1);
  // The other destination had used the last 5 counts, so this 1 comes from the released node
  // alone.
  EXPECT_EQ(depth->count(), 1);
  EXPECT_FALSE(stuck->enqueue(0, messageOf(1), SendOptions()));
  // Three nodes are queued here again, two old and one new, so the share returns from 0 to 3 and
  // the depth from 0 to 3.
  stuck.reset();
  EXPECT_EQ(share->count(), 3);
  // Its five messages bring the depth from 3 back to 8.
  other.reset();
  EXPECT_EQ(depth->count(), 8);
  pool.checkInvariants();
}

}  // namespace
}  // namespace messaging
}  // namespace net
