/*
 * Drives the monitor with a manual clock and an event loop stepped by hand, so each limit can be
 * tested on the exact microsecond and again one later. The queries need only the clock to move;
 * whatever involves the purge timer also needs loop_.runUntilIdle(), because start(), stop() and
 * the purge itself take effect on the loop.
 */
#include "raru/paxos/roles/heartbeatmonitor.h"

#include <list>
#include <string>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"
#include "raru/paxos/roles/testing/configscope.h"

namespace raru {
namespace paxos {
namespace {

using testing::ConfigScope;

constexpr std::uint64_t kSecond = 1000000;

class HeartbeatMonitorTest : public ::testing::Test {
 protected:
  // Hosts differ in the last of their 16 bytes alone, so their binary strings sort by `last`.
  std::string host(std::uint8_t last) const {
    Guid::Bytes bytes{};
    bytes[15] = last;
    return toBinaryString(Guid(bytes));
  }
  Configuration configurationOf(std::initializer_list<std::uint8_t> nodes) const {
    std::set<WeightedReplica> replicas;
    for (std::uint8_t n : nodes) replicas.insert(makeWeightedReplica(makeAddress(host(n), "v"), 1));
    return makeConfiguration(1, replicas);
  }

  // The order of the members matters: the test instance comes first, before anything that needs
  // logging, and clock_ must exist before the loop built on it.
  TestInstance& instance_ = TestInstance::get();
  kelda::ManualClock clock_;  // starts at 0: elapsed times only
  kelda::EventLoop loop_{"hbtest", 20, 60, clock_};
};

TEST_F(HeartbeatMonitorTest, AliveUpToTheGracePeriodExactly) {
  const auto monitor = HeartbeatMonitor::create(loop_);
  EXPECT_FALSE(monitor->isAlive(host(1)));
  monitor->recordMessageFrom(host(1));
  clock_.advanceMicros(4 * kSecond);
  EXPECT_TRUE(monitor->isAlive(host(1)));
  clock_.advanceMicros(1 * kSecond);
  EXPECT_TRUE(monitor->isAlive(host(1)));  // exactly 5 s
  clock_.advanceMicros(1);
  EXPECT_FALSE(monitor->isAlive(host(1)));
  EXPECT_FALSE(monitor->isAlive(host(2)));
}

TEST_F(HeartbeatMonitorTest, AConfiguredGracePeriodHolds) {
  // The settings are read once, in create(), so the scope has to be in place before the monitor is
  // made.
  ConfigScope config(
      "<Raru><Paxos><LivenessGracePeriodInSeconds>90</LivenessGracePeriodInSeconds>"
      "<HeartbeatIntervalInSeconds>10</HeartbeatIntervalInSeconds></Paxos></Raru>");
  const auto monitor = HeartbeatMonitor::create(loop_);
  monitor->recordMessageFrom(host(1));
  clock_.advanceMicros(90 * kSecond);
  EXPECT_TRUE(monitor->isAlive(host(1)));
  clock_.advanceMicros(1);
  EXPECT_FALSE(monitor->isAlive(host(1)));
  std::list<std::string> due;
  // The clock stands at 90 s plus one microsecond here. Ten seconds later the heartbeat is exactly
  // as old as the configured interval and so not yet due; with the default of 3 s it would be.
  monitor->recordHeartbeatsSent({host(1)});
  clock_.advanceMicros(10 * kSecond);
  monitor->peersDueForHeartbeat(configurationOf({1}), due);
  EXPECT_TRUE(due.empty());
}

TEST_F(HeartbeatMonitorTest, DueJustAfterTheIntervalAndWhenNeverSent) {
  const auto monitor = HeartbeatMonitor::create(loop_);
  const Configuration configuration = configurationOf({1, 2, 3});
  // The leftover entry shows that the call clears the list before filling it.
  std::list<std::string> due = {"stale"};
  monitor->peersDueForHeartbeat(configuration, due);
  EXPECT_EQ(due, (std::list<std::string>{host(1), host(2), host(3)}));
  // Host 2 is left out, so it stays due throughout while the other two wait for the interval to
  // pass.
  monitor->recordHeartbeatsSent({host(1), host(3)});
  clock_.advanceMicros(3 * kSecond);
  monitor->peersDueForHeartbeat(configuration, due);
  EXPECT_EQ(due, (std::list<std::string>{host(2)}));  // exactly 3 s: not yet
  clock_.advanceMicros(1);
  monitor->peersDueForHeartbeat(configuration, due);
  EXPECT_EQ(due, (std::list<std::string>{host(1), host(2), host(3)}));
}

TEST_F(HeartbeatMonitorTest, PurgeForgetsPeersSilentForFiveMinutes) {
  // An hour's grace period keeps the hosts alive by age throughout the test, so when isAlive turns
  // false the purge must have removed the entry.
  ConfigScope config(
      "<Raru><Paxos><LivenessGracePeriodInSeconds>3600</LivenessGracePeriodInSeconds>"
      "</Paxos></Raru>");
  const auto monitor = HeartbeatMonitor::create(loop_);
  monitor->start();
  loop_.runUntilIdle();  // the purge timer is armed now, at 0
  monitor->recordMessageFrom(host(1));
  monitor->recordHeartbeatsSent({host(1)});
  clock_.advanceMicros(10 * kSecond);
  monitor->recordMessageFrom(host(2));
  // 10 s plus 290 s less one microsecond puts the clock just short of the 300 s at which the timer
  // fires.
  clock_.advanceMicros(290 * kSecond - 1);
  loop_.runUntilIdle();
  EXPECT_TRUE(monitor->isAlive(host(1)));  // the purge is not due yet
  clock_.advanceMicros(1);
  loop_.runUntilIdle();  // purge at 300 s: host 1 is exactly five minutes old
  EXPECT_FALSE(monitor->isAlive(host(1)));
  // Host 2 was heard at 10 s, so it is 290 s old at this purge and is kept.
  EXPECT_TRUE(monitor->isAlive(host(2)));
  std::list<std::string> due;
  monitor->peersDueForHeartbeat(configurationOf({1}), due);
  EXPECT_EQ(due.size(), 1u);
  // The second purge comes at 600 s, when host 2 is 590 s old: past the purge age, yet well within
  // the grace period.
  clock_.advanceMicros(300 * kSecond);
  loop_.runUntilIdle();  // the purge repeats
  EXPECT_FALSE(monitor->isAlive(host(2)));
}

TEST_F(HeartbeatMonitorTest, ASecondStartArmsNoSecondTimer) {
  // The capture is set up before the monitor exists, so that its log lines can be counted from the
  // first start() to the destructor's stop().
  CaptureGuard capture(log4cxx::Logger::getLogger("raru.paxos.heartbeatmonitor"));
  log4cxx::Logger::getLogger("raru.paxos.heartbeatmonitor")->setLevel(log4cxx::Level::getInfo());
  auto monitor = HeartbeatMonitor::create(loop_);
  monitor->start();
  monitor->start();
  // Starting a timer twice would throw out of the step.
  EXPECT_NO_THROW(loop_.runUntilIdle());
  // Dropping the last owner runs the destructor, which calls stop() and logs the third line, with
  // flag 1 because the second start() left the monitor running.
  monitor.reset();
  loop_.runUntilIdle();
  std::vector<std::string> lines;
  for (const auto& record : capture.records()) lines.push_back(record.message);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("HeartbeatMonitor::start(0)"), std::string::npos);
  EXPECT_NE(lines[1].find("HeartbeatMonitor::start(1)"), std::string::npos);
  EXPECT_NE(lines[2].find("HeartbeatMonitor::stop(1)"), std::string::npos);
}

TEST_F(HeartbeatMonitorTest, DestroyedWithThePurgeDue) {
  auto monitor = HeartbeatMonitor::create(loop_);
  monitor->start();
  loop_.runUntilIdle();
  // The clock moves but the loop does not run yet, so the purge is due and still waiting when the
  // monitor goes.
  clock_.advanceMicros(HeartbeatMonitor::kPurgePeriodMicros);
  monitor.reset();       // the stop is posted; the purge is due first
  loop_.runUntilIdle();  // the timer's weak handle finds nothing
}

}  // namespace
}  // namespace paxos
}  // namespace raru
