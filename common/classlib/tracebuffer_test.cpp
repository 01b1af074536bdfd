/*
 * Checks a trace buffer's printed form, ring behaviour, identifiers, clock use and logging. Most
 * tests set the time by hand: the buffer gets fakeClock, which returns fakeNow, so a test assigns
 * fakeNow and then records a point. The buffer reads t0 once, when it is constructed, so fakeNow
 * must hold kT0 at that moment; the fixture's SetUp restores it before each test that uses it. One
 * test reads the real clock instead, and the last one captures what a logger receives.
 */
#include "common/classlib/tracebuffer.h"

#include <chrono>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/classlib/log4cxxlogger.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"

namespace {

// 2020-01-02T03:04:05.6789 UTC in 100-ns ticks.
constexpr std::int64_t kT0 = 1577934245LL * 10000000 + 6789000;

// A Clock is a plain function pointer and can carry no state, so the reading it returns has to
// live at namespace scope.
std::int64_t fakeNow = kT0;
std::int64_t fakeClock() {
  return fakeNow;
}

class TraceBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { fakeNow = kT0; }
};

TEST_F(TraceBufferTest, EmptyBufferPrintsHeaderAndNone) {
  kelda::TraceBuffer buffer("rsm", 4, &fakeClock);
  EXPECT_EQ(buffer.toString(),
            "Trace Buffer[rsm]: { t0: 2020-01-02T03:04:05.678900000 tracepoints: <none> }");
}

TEST_F(TraceBufferTest, PrintsEachPointAsAnOffsetFromT0) {
  kelda::TraceBuffer buffer("rsm", 4, &fakeClock);
  fakeNow = kT0 + 3;  // 0.3 us later
  // The first identifier is 1, printed as t1, and 3 ticks of 100 ns print as 300 ns.
  buffer.add("handle_p1a start", buffer.nextId(), 0, 0);
  fakeNow = kT0 + 20000000;  // 2 s later
  // An id need not come from nextId: 7 is printed as given. The offset is 20000000 ticks * 100 =
  // 2000000000 ns.
  buffer.add("heartbeat", 7, -5, 2147483647);
  EXPECT_EQ(buffer.toString(),
            "Trace Buffer[rsm]: { t0: 2020-01-02T03:04:05.678900000 tracepoints: "
            "[t1: t0+300 ns, handle_p1a start, 0, 0] "
            "[t7: t0+2000000000 ns, heartbeat, -5, 2147483647] }");
  std::ostringstream streamed;
  streamed << buffer;
  EXPECT_EQ(streamed.str(), buffer.toString());
}

TEST_F(TraceBufferTest, FullRingDropsTheOldestPoint) {
  kelda::TraceBuffer buffer("ring", 2, &fakeClock);
  const char* labels[] = {"first", "second", "third", "fourth", "fifth"};
  for (int i = 0; i < 5; ++i) {
    fakeNow = kT0 + i;
    buffer.add(labels[i], i + 1, 0, 0);
    // Three points have gone into two places by now: id 1 is gone, and ids 2 and 3 remain with
    // offsets of 1 and 2 ticks.
    if (i == 2) {
      EXPECT_EQ(buffer.toString(),
                "Trace Buffer[ring]: { t0: 2020-01-02T03:04:05.678900000 tracepoints: "
                "[t2: t0+100 ns, second, 0, 0] [t3: t0+200 ns, third, 0, 0] }");
    }
  }
  ASSERT_EQ(buffer.points().size(), 2u);
  EXPECT_STREQ(buffer.points()[0].label, "fourth");
  EXPECT_STREQ(buffer.points()[1].label, "fifth");
  // The stored time is the raw clock reading; the offset from t0 is worked out only for printing.
  EXPECT_EQ(buffer.points()[1].time, kT0 + 4);
}

TEST_F(TraceBufferTest, CapacityZeroRecordsNothing) {
  kelda::TraceBuffer buffer("none", 0, &fakeClock);
  buffer.add("lost", 1, 0, 0);
  EXPECT_TRUE(buffer.points().empty());
  EXPECT_NE(buffer.toString().find("tracepoints: <none> }"), std::string::npos);
}

TEST_F(TraceBufferTest, IdsCountUpFromOnePerBuffer) {
  kelda::TraceBuffer first("a", 1, &fakeClock);
  EXPECT_EQ(first.nextId(), 1);
  EXPECT_EQ(first.nextId(), 2);
  // The first buffer has already reached 2, so a counter shared between buffers would give 3 here.
  kelda::TraceBuffer second("b", 1, &fakeClock);
  EXPECT_EQ(second.nextId(), 1);
}

TEST_F(TraceBufferTest, WallClockSetBackShowsANegativeOffset) {
  kelda::TraceBuffer buffer("back", 1, &fakeClock);
  // Five ticks before t0 make -500 ns. The plus sign is a fixed part of the form, hence "t0+-500".
  fakeNow = kT0 - 5;
  buffer.add("after a clock step", 1, 0, 0);
  EXPECT_NE(buffer.toString().find("[t1: t0+-500 ns, after a clock step, 0, 0]"), std::string::npos)
      << buffer.toString();
}

TEST(TraceBufferClock, ReadsTheSystemWallClockIn100NsTicks) {
  auto ticksNow = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() *
           10;
  };
  std::int64_t before = ticksNow();
  std::int64_t reading = kelda::TraceBuffer::wallClock();
  // ticksNow cuts its reading down to whole microseconds, up to 9 ticks too low. A reading of 1239
  // followed by a cut one of 1230 would fail without the extra 10 ticks.
  std::int64_t after = ticksNow() + 10;
  EXPECT_GE(reading, before);
  EXPECT_LE(reading, after);

  // A buffer on the real clock prints t0 in the current year.
  kelda::TraceBuffer buffer("real", 1);
  // Seven digits are free and the last two must be 00, because one tick is 100 ns.
  std::regex form(
      R"(Trace Buffer\[real\]: \{ t0: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}00 tracepoints: <none> \})");
  EXPECT_TRUE(std::regex_match(buffer.toString(), form)) << buffer.toString();
}

class TraceBufferLogTest : public TraceBufferTest {
 protected:
  void SetUp() override {
    // Without the base call fakeNow would keep the value an earlier test left, and t0 would
    // differ.
    TraceBufferTest::SetUp();
    TestInstance::get().writeStaticConfig("");
  }
};

TEST_F(TraceBufferLogTest, LogsThePrintedFormAtTheLevelWhenEnabled) {
  auto logger = getLogger("tracebuffer.test");
  auto& log4cxx = dynamic_cast<Log4CxxLogger&>(*logger);
  log4cxx.setLevel(LogLevel::info);
  CaptureGuard capture(log4cxx.log4cxxLogger());

  kelda::TraceBuffer buffer("rsm", 2, &fakeClock);
  fakeNow = kT0 + 5;
  buffer.add("new_leader", buffer.nextId(), 0, 0);
  buffer.log(logger, LogLevel::debug);  // not enabled: nothing
  buffer.log(logger, LogLevel::warn);

  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log4cxx::Level::WARN_INT);
  // The prefix names the source file that does the logging, not this test. The line number is left
  // open so that edits there do not break the match; group 1 is the message proper.
  std::regex form(R"(tracebuffer\.cpp:\d+ (.*))");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(records[0].message, match, form)) << records[0].message;
  EXPECT_EQ(match[1].str(), buffer.toString());
}

}  // namespace
