/*
 * Checks the time budget and the settings readers through what they log and return. The budget
 * tests run on a manual clock, so an elapsed time is exactly what a test advances, and they count
 * matching lines in a captured logger. Captured lines add up over a test, so the table tests
 * compare counts before and after a row or keep a running total. The settings tests override a key
 * for each row and read it back through the function under test.
 */
#include "raru/paxos/roles/utility.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/log4cxxlogger.h"
#include "common/classlib/ndc.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/config_overrides.h"
#include "common/classlib/testing/test_instance.h"
#include "common/classlib/tracebuffer.h"

namespace raru {
namespace paxos {
namespace {

using boost::posix_time::seconds;
using std::chrono::microseconds;
using std::chrono::milliseconds;

class TimeBudgetTest : public ::testing::Test {
 protected:
  // One entry, so that a dump has something to show.
  TimeBudgetTest() { trace_->add("handle_p1a start", trace_->nextId(), 0, 0); }

  Log4CxxLogger& log4cxx() { return dynamic_cast<Log4CxxLogger&>(*logger_); }
  TimeBudget::Reporter reporter() { return TimeBudget::Reporter(logger_, "handle_p1a", trace_); }

  // How many captured lines hold the overrun warning, and how many the dump.
  int warnings() const { return capture_.count("Paxos operation handle_p1a took"); }
  int dumps() const { return capture_.count("Trace Buffer[budget]"); }

  TestInstance& instance_ = TestInstance::get();
  boost::shared_ptr<KeldaLogger> logger_ = getLogger("paxos.test.timebudget");
  // Members are initialized in this order: the guard calls log4cxx(), which dereferences logger_,
  // so logger_ has to stand above it.
  CaptureGuard capture_{log4cxx().log4cxxLogger()};
  // The name \"budget\" is the one that dumps() looks for.
  std::shared_ptr<kelda::TraceBuffer> trace_ = std::make_shared<kelda::TraceBuffer>("budget", 8);
  kelda::ManualClock clock_{1000000};
};

TEST_F(TimeBudgetTest, OnlyATimeAboveTheBudgetIsReportedInWholeMilliseconds) {
  // At debug both parts of a report get through, the warning and the dump, so their counts rise
  // together.
  log4cxx().setLevel(LogLevel::debug);
  struct Case {
    std::uint64_t elapsedMicros;
    const char* expected;  // null: no report
  };
  const std::vector<Case> cases = {
      {0, nullptr},
      {50000, nullptr},  // exactly the budget
      {50001, "took 50, exceeding its time budget of 50"},
      {50900, "took 50, exceeding its time budget of 50"},
      {1234567, "took 1234, exceeding its time budget of 50"},
  };
  int reported = 0;
  for (const Case& c : cases) {
    // Two rows expect the same \"took 50\" text, so the difference counts and not the total.
    const int before = c.expected != nullptr ? capture_.count(c.expected) : 0;
    {
      // The inner block ends the budget, and with it runs the check, before the counts are read.
      TimeBudget budget(kHandlerTimeBudget, reporter(), clock_);
      clock_.advanceMicros(c.elapsedMicros);
    }
    if (c.expected != nullptr) {
      ++reported;
      EXPECT_EQ(capture_.count(c.expected) - before, 1) << c.elapsedMicros;
    }
    // The running totals also catch a report in a row that expects none, such as exactly 50000 us.
    EXPECT_EQ(warnings(), reported) << c.elapsedMicros;
    EXPECT_EQ(dumps(), reported) << c.elapsedMicros;
  }
  // Nothing pushed on the diagnostic context: empty brackets.
  EXPECT_EQ(capture_.count("[] Paxos operation handle_p1a took 50, exceeding"), 2);
}

TEST_F(TimeBudgetTest, TheLoggerLevelDecidesBetweenWarningAndDump) {
  struct Case {
    LogLevel level;
    int warnings;
    int dumps;
  };
  // The warning goes out at warn and the dump at debug, so at warn the first appears alone and at
  // error neither does.
  const std::vector<Case> cases = {
      {LogLevel::trace, 1, 1}, {LogLevel::debug, 1, 1}, {LogLevel::warn, 1, 0},
      {LogLevel::error, 0, 0}, {LogLevel::fatal, 0, 0},
  };
  for (const Case& c : cases) {
    log4cxx().setLevel(c.level);
    const int warningsBefore = warnings();
    const int dumpsBefore = dumps();
    {
      TimeBudget budget(kHandlerTimeBudget, reporter(), clock_);
      clock_.advanceMicros(60000);
    }
    EXPECT_EQ(warnings() - warningsBefore, c.warnings) << c.level;
    EXPECT_EQ(dumps() - dumpsBefore, c.dumps) << c.level;
  }
}

TEST_F(TimeBudgetTest, AHandlerThatThrowsIsStillReportedWithItsContext) {
  log4cxx().setLevel(LogLevel::debug);
  // Pushed before the budget exists, so the context is still in place when the exception unwinds
  // the inner scope and the budget's destructor builds the report.
  kelda::ndc::Scope context("sm-7");
  EXPECT_THROW(
      {
        TimeBudget budget(kHandlerTimeBudget, reporter(), clock_);
        clock_.advanceMicros(70000);
        throw std::runtime_error("storage failed");
      },
      std::runtime_error);
  EXPECT_EQ(capture_.count("[sm-7] Paxos operation handle_p1a took 70, exceeding its time "
                           "budget of 50"),
            1);
  EXPECT_EQ(dumps(), 1);
}

TEST_F(TimeBudgetTest, ABudgetOnALoopReadsTheLoopsClock) {
  log4cxx().setLevel(LogLevel::warn);
  kelda::EventLoop loop("budgettest", 10, 20, clock_);
  loop.post([&] {
    // No clock is given, so the default argument calls loopClock() here, inside the loop's task,
    // and gets the manual clock. On a real clock the 80 ms would not have passed and nothing would
    // be reported.
    TimeBudget budget(kHandlerTimeBudget, reporter());
    clock_.advanceMicros(80000);
  });
  loop.runUntilIdle();
  EXPECT_EQ(capture_.count("took 80, exceeding"), 1);
}

class SettingsTest : public ::testing::Test {
 protected:
  TestInstance& instance_ = TestInstance::get();
  ConfigOverrides overrides_;
};

TEST_F(SettingsTest, SecondsSettingsTakeASignedDecimalOrTheDefault) {
  const std::string key = "/Raru/Paxos/SlotAnnounceTimeoutInSeconds";
  // The overrides below go by this text. With another key in the setting they would miss it, and
  // the rows would see the default 20 s.
  ASSERT_EQ(key, settings::kSlotAnnounceTimeoutInSeconds.key);
  struct Case {
    std::optional<std::string> text;  // nullopt: the key is missing
    boost::posix_time::time_duration expected;
  };
  // The limits are those of a signed 32-bit number: 2147483647 is taken, 2147483648 gives the
  // default, and so does 4294967295, which is not wrapped to -1. Text is taken whole or not at
  // all: \"15s\" and \"1.5\" do not yield 15 or 1.
  const std::vector<Case> cases = {
      {std::nullopt, seconds(20)},
      {std::string("15"), seconds(15)},
      {std::string("+15"), seconds(15)},
      {std::string("-3"), seconds(-3)},
      {std::string("0"), seconds(0)},
      {std::string("2147483647"), seconds(2147483647)},
      {std::string("-2147483648"), seconds(-2147483647) - seconds(1)},
      {std::string("2147483648"), seconds(20)},
      {std::string("4294967295"), seconds(20)},
      {std::string("99999999999999999999"), seconds(20)},
      {std::string("15s"), seconds(20)},
      {std::string(" 15"), seconds(20)},
      {std::string(""), seconds(20)},
      {std::string("-"), seconds(20)},
      {std::string("1.5"), seconds(20)},
  };
  for (const Case& c : cases) {
    ConfigOverrides scope;
    scope.set(key, c.text);
    EXPECT_EQ(read_seconds_setting(settings::kSlotAnnounceTimeoutInSeconds), c.expected)
        << c.text.value_or("<missing>");
  }
}

// The same whole numbers, read as milliseconds.
TEST_F(SettingsTest, MillisecondsSettingsTakeASignedDecimalOrTheDefault) {
  using boost::posix_time::milliseconds;
  const std::string key = "/Raru/Paxos/DecisionRetransmissionBackoffIncrementInMilliseconds";
  const auto& setting = settings::kDecisionRetransmissionBackoffIncrementInMilliseconds;
  ASSERT_EQ(key, setting.key);
  // A unit in the text makes it malformed: \"250ms\" gives the default 100 ms, not 250.
  const std::vector<std::pair<std::optional<std::string>, boost::posix_time::time_duration>> cases =
      {{std::nullopt, milliseconds(100)},
       {std::string("250"), milliseconds(250)},
       {std::string("-5"), milliseconds(-5)},
       {std::string("250ms"), milliseconds(100)},
       {std::string("2147483648"), milliseconds(100)}};
  for (const auto& c : cases) {
    ConfigOverrides scope;
    scope.set(key, c.first);
    EXPECT_EQ(read_milliseconds_setting(setting), c.second) << c.first.value_or("<missing>");
  }
}

TEST_F(SettingsTest, RetryIntervalsOfZeroOrLessGiveTheDefaultWithAWarning) {
  auto logger = getLogger("paxos.test.settings");
  CaptureGuard capture(dynamic_cast<Log4CxxLogger&>(*logger).log4cxxLogger());
  struct Case {
    const char* key;
    std::optional<std::string> text;
    boost::posix_time::time_duration expected;
    bool warned;
  };
  // The default of 7 s comes about in two ways. A missing key or \"junk\" gives it silently, while
  // 0 and -5 are valid numbers that are refused with a warning.
  const std::vector<Case> cases = {
      {kP1ARetryTimeoutKey, std::nullopt, seconds(7), false},
      {kP1ARetryTimeoutKey, std::string("3"), seconds(3), false},
      {kP1ARetryTimeoutKey, std::string("0"), seconds(7), true},
      {kP2ARetryTimeoutKey, std::string("-5"), seconds(7), true},
      {kP2ARetryTimeoutKey, std::string("1"), seconds(1), false},
      {kP2ARetryTimeoutKey, std::string("junk"), seconds(7), false},
  };
  for (const Case& c : cases) {
    ConfigOverrides scope;
    scope.set(c.key, c.text);
    const int before = capture.count("a retry interval must be positive; using 7 s");
    // The keys are compared as text; comparing the const char* pointers directly would compare
    // addresses.
    const auto value = std::string(c.key) == kP1ARetryTimeoutKey ? p1a_retry_timeout(logger)
                                                                 : p2a_retry_timeout(logger);
    EXPECT_EQ(value, c.expected) << c.key << " " << c.text.value_or("<missing>");
    EXPECT_EQ(capture.count("a retry interval must be positive; using 7 s") - before,
              c.warned ? 1 : 0)
        << c.key;
    // The plain reader still returns what is configured.
    if (c.text == std::string("0")) {
      EXPECT_EQ(read_seconds_setting(std::string(c.key) == kP1ARetryTimeoutKey
                                         ? settings::kP1ARetryTimeoutInSeconds
                                         : settings::kP2ARetryTimeoutInSeconds),
                seconds(0));
    }
  }
  // The warning names the configured -5 s, not just the 7 s used instead, and appears once in the
  // whole test.
  EXPECT_EQ(capture.count("Ignoring /Raru/Paxos/P2ARetryTimeoutInSeconds of -5 s"), 1);
}

}  // namespace
}  // namespace paxos
}  // namespace raru
