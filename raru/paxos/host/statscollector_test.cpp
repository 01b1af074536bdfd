/*
 * Drives a StatsCollector on an event loop that the test thread steps itself, over a manual clock,
 * so a minute passes only when a test advances it. What the collector does is seen in two ways:
 * through the lines captured on its logger, and through counters and rates read from it directly.
 * The counters live in the process-wide PerfStats and are found by name, so they outlast a
 * collector and have to be reset between tests. Except where a test is about a collector that is
 * stopped or going away, the order is create, start, run the loop, then move the clock.
 */
#include "raru/paxos/host/statscollector.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/perfstats.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"
#include "raru/paxos/roles/testing/configscope.h"

namespace raru {
namespace paxos {
namespace {

using kelda::PerfStats;
using testing::ConfigScope;

// In microseconds, the unit advanceMicros() takes: 60,000,000.
constexpr std::uint64_t kMinute = 60ull * 1000 * 1000;

class StatsCollectorTest : public ::testing::Test {
 protected:
  // Trace level lets lines of every level through to the capture. The reset clears counts left by
  // earlier tests in this process, without which the zeros of the golden report would not hold.
  StatsCollectorTest() {
    logger_->setLevel(log4cxx::Level::getTrace());
    PerfStats::instance().resetAll();
  }
  ~StatsCollectorTest() override { PerfStats::instance().stop(); }

  // The messages logged on the collector's logger so far.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& record : capture_.records()) out.push_back(record.message);
    return out;
  }
  std::size_t reports() const {
    std::size_t n = 0;
    // Adds the comparison as 0 or 1, so a line counts once.
    for (const auto& line : lines()) n += line.find("Paxos Stats: ") != std::string::npos;
    return n;
  }
  // Moves one minute at a time and runs the loop after each, so that the work of each minute runs
  // with the clock at that minute instead of after one long jump.
  void tickMinutes(int minutes) {
    for (int i = 0; i < minutes; ++i) {
      clock_.advanceMicros(kMinute);
      loop_.runUntilIdle();
    }
  }

  TestInstance& instance_ = TestInstance::get();
  log4cxx::LoggerPtr logger_ = log4cxx::Logger::getLogger("raru.paxos.statscollector");
  CaptureGuard capture_{logger_};
  kelda::ManualClock clock_;
  // Declared after clock_, which it uses, and so destroyed before it.
  kelda::EventLoop loop_{"statstest", 20, 60, clock_};
};

TEST_F(StatsCollectorTest, ReportsEveryNthTick) {
  struct Case {
    const char* frequency;
    int minutes;
    std::size_t reports;
  };
  // Frequency 0 turns the reports off. Otherwise the count is minutes divided by frequency,
  // rounded down: every 3 minutes gives none after 2, one after 3, and two after 7 (at minutes 3
  // and 6).
  const Case cases[] = {{"0", 3, 0}, {"1", 3, 3}, {"3", 2, 0}, {"3", 3, 1}, {"3", 7, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.frequency) + " every, minutes " + std::to_string(c.minutes));
    // In place before create() and, being declared first, removed only after this round's
    // collector is gone.
    ConfigScope config(std::string("<Raru><Paxos><StatsReportingFrequencyInMinutes>") +
                       c.frequency + "</StatsReportingFrequencyInMinutes></Paxos></Raru>");
    // The capture belongs to the fixture and still holds the reports of earlier cases, so each
    // case compares with its own starting count.
    const std::size_t before = reports();
    const auto collector = StatsCollector::create(loop_);
    collector->start();
    loop_.runUntilIdle();
    // Stops one microsecond short of the first minute. With frequency 1 a tick that came early
    // would already show as a report here.
    clock_.advanceMicros(kMinute - 1);
    loop_.runUntilIdle();
    EXPECT_EQ(reports(), before);  // not a tick yet
    // Completes the first minute, which is why tickMinutes() gets one minute less than the case
    // asks for.
    clock_.advanceMicros(1);
    loop_.runUntilIdle();
    tickMinutes(c.minutes - 1);
    EXPECT_EQ(reports() - before, c.reports);
  }
}

// A stopped collector still logs that it was asked, but writes no statistics.
TEST_F(StatsCollectorTest, AReportAskedForWhileStoppedWritesOnlyTheKickOff) {
  const auto collector = StatsCollector::create(loop_);
  const boost::shared_ptr<KeldaLogger> logger = getLogger("raru.paxos.statscollector");
  collector->log(logger, LogLevel::info);
  loop_.runUntilIdle();
  EXPECT_EQ(reports(), 0u);
  std::size_t kickOffs = 0;
  for (const auto& line : lines())
    kickOffs += line.find("Kicking off StatsCollector::log()") != std::string::npos;
  EXPECT_EQ(kickOffs, 1u);
  // The loop does not run between start() and log(), so the request has to find the collector
  // started by the time it is served. The clock has not moved, so the one report cannot come from
  // a tick.
  collector->start();
  collector->log(logger, LogLevel::info);
  loop_.runUntilIdle();
  EXPECT_EQ(reports(), 1u);
}

// Pins the whole text of a report, so a change to a name, the order, a separator or a number
// format fails here.
TEST_F(StatsCollectorTest, GoldenReport) {
  const auto collector = StatsCollector::create(loop_);
  collector->start();
  loop_.runUntilIdle();
  // In the order the report prints them. The closing msg_num_msg_types gets an entry of its own,
  // which makes 21 for each direction.
  const char* const types[] = {"msg_heartbeat",     "msg_slot_status",
                               "msg_join",          "msg_join_request",
                               "msg_finished",      "msg_defunct",
                               "msg_ready",         "msg_p1a",
                               "msg_p1b",           "msg_p2a",
                               "msg_p2b",           "msg_read",
                               "msg_read_response", "msg_propose",
                               "msg_decision",      "msg_sync_request",
                               "msg_sync_response", "msg_state_machine_destroyed",
                               "msg_performed",     "msg_sync_response_frag",
                               "msg_num_msg_types"};
  std::string expected = "Paxos Stats: [name: counter, msgs/sec]: { ";
  // All the sends come before the first receive; each entry shows the count, then the rate with
  // three decimals.
  for (const char* direction : {"paxos.sends.", "paxos.recv."}) {
    for (const char* type : types)
      expected += std::string("[ ") + direction + type + ": 0, 0.000 ]";
  }
  expected +=
      " } { [ paxos.act_new_leader: 0 ][ paxos.act_poison_ballot_start: 0 ]"
      "[ paxos.act_ldr_activation_ldr_behind: 0 ][ paxos.act_ldr_activation_missing_hb: 0 ]"
      "[ paxos.act_ldr_activation_poison: 0 ][ paxos.act_send_dropped_msg: 0 ]"
      "[ paxos.act_recv_dropped_msg: 0 ][ paxos.act_reproposals: 0 ]";
  const std::string latency =
      "Bin Boundaries,0.001000,0.002000,0.004000,0.008000,0.016000,0.032000,0.064000,0.128000,"
      "0.256000,0.512000,1.024000,2.048000,4.096000,8.192000,16.384000\n";
  // One more count than the 15 boundaries, which double from 0.001 up to 16.384 (0.001 times 2 to
  // the 14th).
  const std::string sixteenZeros = ",0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";
  for (const char* name : {"paxos.storageLatencyHistogram", "paxos.commandLatencyHistogram",
                           "paxos.quorumReadLatencyHistogram", "paxos.callbackLatencyHistogram"}) {
    expected += " } { " + latency + name + sixteenZeros;
  }
  // This histogram counts scouts, not seconds: its boundaries go up by one to 8 and then double to
  // 64. That is 11 boundaries and so 12 counts.
  expected +=
      " } { Bin Boundaries,1.000000,2.000000,3.000000,4.000000,5.000000,6.000000,7.000000,"
      "8.000000,16.000000,32.000000,64.000000\npaxos.scoutCountPerCommandHistogram"
      ",0,0,0,0,0,0,0,0,0,0,0,0 }";
  EXPECT_EQ(collector->formatStats(), expected);
  collector->log(getLogger("raru.paxos.statscollector"), LogLevel::info);
  loop_.runUntilIdle();
  // Calling back() on an empty vector is undefined, so the test must end here if nothing was
  // logged.
  ASSERT_FALSE(lines().empty());
  // The report has to be the last line, after the kick-off line. Searching inside it allows for
  // other text around the report.
  EXPECT_NE(lines().back().find(expected), std::string::npos);
}

TEST_F(StatsCollectorTest, RatesCoverTheLastIntervalAndOnlyNewMessages) {
  PerfStats::instance().start(false);
  auto* point = PerfStats::instance().findOrCreate("paxos.sends.msg_p2a", PerfStats::kCountOnly);
  // These 30 belong in the total but not in the first rate, which would otherwise be 150 / 60 =
  // 2.5.
  for (int i = 0; i < 30; ++i)
    PerfStats::CollectionPoint::increment(point);  // before the collector
  const auto collector = StatsCollector::create(loop_);
  EXPECT_EQ(collector->counter(msg_p2a, false), point);  // shared by name
  collector->start();
  // Lets start() take effect before the next messages are counted and the clock moves.
  loop_.runUntilIdle();
  for (int i = 0; i < 120; ++i) PerfStats::CollectionPoint::increment(point);
  tickMinutes(1);
  // 120 new messages over 60 seconds.
  EXPECT_DOUBLE_EQ(collector->rate(msg_p2a, false), 2.0);
  EXPECT_EQ(collector->count(msg_p2a, false), 150);
  EXPECT_DOUBLE_EQ(collector->rate(msg_p2a, true), 0.0);
  // A minute without messages brings the rate back to zero while the total stays at 150.
  tickMinutes(1);
  EXPECT_DOUBLE_EQ(collector->rate(msg_p2a, false), 0.0);
  EXPECT_NE(collector->formatStats().find("[ paxos.sends.msg_p2a: 150, 0.000 ]"),
            std::string::npos);
}

TEST_F(StatsCollectorTest, CountersByTypeAndActivityOnlyInRange) {
  const auto collector = StatsCollector::create(loop_);
  EXPECT_EQ(collector->counter(msg_p1a, true)->name(), "paxos.recv.msg_p1a");
  // The end marker of the message types is itself a valid index, so the first value refused is the
  // one after it, 21.
  EXPECT_EQ(collector->counter(msg_num_msg_types, false)->name(), "paxos.sends.msg_num_msg_types");
  EXPECT_EQ(collector->counter(msg_state_machine_destroyed, false)->name(),
            "paxos.sends.msg_state_machine_destroyed");
  EXPECT_EQ(collector->counter(static_cast<MessageType>(21), false), nullptr);
  // Negative values are refused as well; an enum made by a cast can hold one.
  EXPECT_EQ(collector->counter(static_cast<MessageType>(-1), true), nullptr);
  EXPECT_EQ(collector->counter(StatsCollector::act_reproposals)->name(), "paxos.act_reproposals");
  // Unlike the message types, the activities stop before their end marker, which has no counter.
  EXPECT_EQ(collector->counter(StatsCollector::act_num_activities), nullptr);
  EXPECT_EQ(collector->counter(static_cast<StatsCollector::Activity>(-3)), nullptr);
  // An unknown type gives an empty name, where counter() gives null.
  EXPECT_EQ(collector->name(static_cast<MessageType>(42), true), "");
  // The golden report lists eight activities, so 9 is past them; the text keeps the number for
  // whoever reads the log.
  EXPECT_EQ(StatsCollector::activityText(9), "<<unknown value: 9>>");
  EXPECT_EQ(collector->scoutCountPerCommandHistogram()->name(),
            "paxos.scoutCountPerCommandHistogram");
}

// The number in brackets tells whether the collector was already started: stop(0) comes before any
// start, start(1) is the repeated start, and stop(1) comes from the destruction.
TEST_F(StatsCollectorTest, StartStopAndShutdownLines) {
  auto collector = StatsCollector::create(loop_);
  collector->stop();
  collector->start();
  collector->start();
  // The test gives up its handle before the loop has run at all, and the lines of the earlier
  // calls must still come out, in call order.
  collector.reset();
  loop_.runUntilIdle();
  std::vector<std::string> seen;
  // Goes through the log on the outside and the texts on the inside, so seen keeps the order of
  // logging.
  for (const auto& line : lines()) {
    for (const char* text :
         {"StatsCollector::stop(0)", "StatsCollector::start(0)", "StatsCollector::start(1)",
          "StatsCollector: Shutting down", "StatsCollector::stop(1)"}) {
      if (line.find(text) != std::string::npos) seen.push_back(text);
    }
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"StatsCollector::stop(0)", "StatsCollector::start(0)",
                                      "StatsCollector::start(1)", "StatsCollector: Shutting down",
                                      "StatsCollector::stop(1)"}));
}

// Has no expectation of its own: it passes if the run ends without the timer using a destroyed
// collector.
TEST_F(StatsCollectorTest, DestroyedWithItsTickDue) {
  auto collector = StatsCollector::create(loop_);
  collector->start();
  loop_.runUntilIdle();
  clock_.advanceMicros(kMinute);
  collector.reset();     // the stop is posted; the tick is due first
  loop_.runUntilIdle();  // the timer's weak handle finds nothing
}

}  // namespace
}  // namespace paxos
}  // namespace raru
