#include "raru/paxos/roles/quorumtracker.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/testing/test_instance.h"
#include "common/classlib/timerqueue.h"
#include "raru/paxos/roles/defaulttimermgmt.h"

namespace raru {
namespace paxos {
namespace {

Address replica(std::uint8_t n) {
  Guid::Bytes bytes{};
  bytes[15] = n;
  return makeAddress(Guid(bytes), "sm");
}

// Replicas 1, 2, ... with the given weights.
Configuration weighted(const std::vector<std::int32_t>& weights) {
  std::set<WeightedReplica> replicas;
  for (std::size_t i = 0; i < weights.size(); ++i)
    replicas.insert(makeWeightedReplica(replica(static_cast<std::uint8_t>(i + 1)), weights[i]));
  return makeConfiguration(1, replicas);
}

TEST(QuorumTrackerTest, AnEmptyTrackerNeverHasAQuorum) {
  QuorumTracker tracker;
  EXPECT_FALSE(tracker.has_quorum());
  EXPECT_FALSE(tracker.add_response(replica(1)));
  EXPECT_TRUE(tracker.has_responded(replica(1)));
  EXPECT_FALSE(tracker.has_quorum());
}

// Which sets of answers reach the threshold, for weights that matter: equal
// weights, a heavy replica, weight 0, negative weights (counted as 0: they
// must neither wrap the votes past the threshold nor lower it) and weights
// whose sum needs more than 32 bits.
TEST(QuorumTrackerTest, WeightedMajorities) {
  const std::int32_t big = 2147483647;
  struct Case {
    const char* name;
    std::vector<std::int32_t> weights;
    std::uint64_t quorum;
    std::vector<std::uint8_t> answers;  // in order
    bool quorumAfter;
  };
  const Case cases[] = {
      {"1,1,1 one answer", {1, 1, 1}, 2, {1}, false},
      {"1,1,1 repeated answer", {1, 1, 1}, 2, {1, 1}, false},
      {"1,1,1 two answers", {1, 1, 1}, 2, {1, 3}, true},
      {"1,1 needs both", {1, 1}, 2, {2}, false},
      {"single replica", {1}, 1, {1}, true},
      {"2,1,1 heavy and one", {2, 1, 1}, 3, {1, 3}, true},
      {"2,1,1 two light ones", {2, 1, 1}, 3, {2, 3}, false},
      {"all weight 0", {0, 0}, 1, {1, 2}, false},
      {"0 weight does not help", {0, 1, 1}, 2, {1, 2}, false},
      {"negative alone", {-5, 1, 1, 1}, 2, {1}, false},
      {"negative does not lower the bar", {-5, 1, 1, 1}, 2, {1, 2}, false},
      {"negative and two", {-5, 1, 1, 1}, 2, {2, 3}, true},
      {"negative cannot wrap", {-2147483647 - 1, 1, 1, 1}, 2, {1, 2}, false},
      {"sum above 32 bits", {big, big, big}, 3221225471, {1, 2}, true},
      {"sum above 32 bits, one", {big, big, big}, 3221225471, {3}, false},
  };
  for (const auto& c : cases) {
    const Configuration configuration = weighted(c.weights);
    QuorumTracker tracker(configuration);
    EXPECT_EQ(tracker.quorum(), c.quorum) << c.name;
    // The replicas sort by weight first: find each by its own Address.
    for (std::uint8_t n : c.answers) {
      tracker.add_response(replica(n));
      EXPECT_TRUE(tracker.has_responded(replica(n))) << c.name;
    }
    EXPECT_EQ(tracker.has_quorum(), c.quorumAfter) << c.name;
  }
}

TEST(QuorumTrackerTest, AnswersCountOnceAndOutsidersNotAtAll) {
  QuorumTracker tracker(weighted({1, 1, 1}));
  EXPECT_FALSE(tracker.has_responded(replica(2)));
  EXPECT_TRUE(tracker.add_response(replica(2)));
  EXPECT_FALSE(tracker.add_response(replica(2)));
  EXPECT_FALSE(tracker.add_response(replica(9)));
  EXPECT_TRUE(tracker.has_responded(replica(9)));
  EXPECT_EQ(tracker.votes(), 1u);
  // Another state machine's Address on the same node is not the replica.
  EXPECT_FALSE(tracker.add_response(makeAddress(hostGuid(replica(1)), "other")));
  EXPECT_EQ(tracker.votes(), 1u);
  // A copy counts on its own.
  QuorumTracker copy = tracker;
  EXPECT_TRUE(copy.add_response(replica(1)));
  EXPECT_TRUE(copy.has_quorum());
  EXPECT_FALSE(tracker.has_quorum());
}

TEST(QuorumTrackerTest, ADuplicateAddressKeepsItsWeightInTheThreshold) {
  // Ordered by weight first, one Address may stand twice with two weights.
  std::set<WeightedReplica> replicas{makeWeightedReplica(replica(1), 1),
                                     makeWeightedReplica(replica(1), 3),
                                     makeWeightedReplica(replica(2), 1)};
  QuorumTracker tracker(makeConfiguration(1, replicas));
  EXPECT_EQ(tracker.quorum(), 3u);  // (1 + 3 + 1) / 2 + 1
  EXPECT_TRUE(tracker.add_response(replica(1)));
  EXPECT_TRUE(tracker.add_response(replica(2)));
  EXPECT_FALSE(tracker.has_quorum());  // the first entry's weight 1 counted
}

class DefaultTimerMgmtTest : public ::testing::Test {
 protected:
  void onLoop(const std::function<void()>& work) {
    loop_.post(work);
    loop_.runUntilIdle();
  }
  // One step: a timer re-armed by its action counts from the step's time.
  void advanceSeconds(int seconds) {
    clock_.advanceMicros(static_cast<std::uint64_t>(seconds) * 1000000);
    loop_.runUntilIdle();
  }

  TestInstance& instance_ = TestInstance::get();
  kelda::ManualClock clock_;
  kelda::EventLoop loop_{"timertest", 20, 60, clock_};
  int fired_ = 0;
};

TEST_F(DefaultTimerMgmtTest, ArmFireRearmFromTheActionAndCancel) {
  std::shared_ptr<kelda::FunctionTimer> timer;
  timer = kelda::FunctionTimer::create(
      [&] {
        ++fired_;
        EXPECT_FALSE(timer->isRunning());
        if (fired_ < 3) DefaultTimerMgmt::start_timer(timer);  // periodic from its action
      },
      boost::posix_time::seconds(7));
  onLoop([&] { DefaultTimerMgmt::start_timer(timer); });
  advanceSeconds(6);
  EXPECT_EQ(fired_, 0);
  advanceSeconds(1);
  EXPECT_EQ(fired_, 1);
  advanceSeconds(7);
  advanceSeconds(7);
  EXPECT_EQ(fired_, 3);
  EXPECT_FALSE(timer->isRunning());
  // Cancelling a timer that fired a moment ago, and again, does nothing.
  onLoop([&] {
    DefaultTimerMgmt::cancel_timer(timer);
    DefaultTimerMgmt::cancel_timer(timer);
    DefaultTimerMgmt::cancel_timer(nullptr);
    DefaultTimerMgmt::start_timer(timer);
    EXPECT_TRUE(timer->isRunning());
    DefaultTimerMgmt::cancel_timer(timer);
    EXPECT_FALSE(timer->isRunning());
  });
  advanceSeconds(60);
  EXPECT_EQ(fired_, 3);
}

TEST_F(DefaultTimerMgmtTest, ArmingARunningTimerThrowsAndKeepsItsDeadline) {
  auto timer = kelda::FunctionTimer::create([&] { ++fired_; }, boost::posix_time::seconds(5));
  onLoop([&] { DefaultTimerMgmt::start_timer(timer); });
  advanceSeconds(3);
  std::string error;
  onLoop([&] {
    // A changed duration waits for the next arming.
    timer->setDuration(boost::posix_time::seconds(60));
    try {
      DefaultTimerMgmt::start_timer(timer);
    } catch (const std::logic_error& e) {
      error = e.what();
    }
  });
  EXPECT_EQ(error, "timer is running");
  advanceSeconds(2);
  EXPECT_EQ(fired_, 1);
}

TEST_F(DefaultTimerMgmtTest, OffTheLoopArmingThrowsAndCancellingDoesNothing) {
  auto timer = kelda::FunctionTimer::create([&] { ++fired_; }, boost::posix_time::seconds(1));
  EXPECT_THROW(DefaultTimerMgmt::start_timer(timer), std::logic_error);
  onLoop([&] { DefaultTimerMgmt::start_timer(timer); });
  DefaultTimerMgmt::cancel_timer(timer);  // no loop on this thread
  advanceSeconds(1);
  EXPECT_EQ(fired_, 1);
}

}  // namespace
}  // namespace paxos
}  // namespace raru
