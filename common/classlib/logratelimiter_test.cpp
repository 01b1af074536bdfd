/*
 * Drives LogRateLimiter with times passed in as plain numbers, so no test sleeps or reads a clock.
 * The first two tests call allow() directly, for the window arithmetic and for threads sharing one
 * limiter. The third goes through allowLine() and counts what reaches a captured log4cxx logger.
 */
#include "common/classlib/logratelimiter.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"

namespace net::messaging {
namespace {

TEST(LogRateLimiterTest, AllowsABurstPerWindowAndReportsWhatItLeftOut) {
  LogRateLimiter limiter(3, 1000);
  // Starts at 99 so that the checks for 0 prove allow() wrote the value.
  std::uint64_t suppressed = 99;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(limiter.allow(10, suppressed));
    EXPECT_EQ(suppressed, 0u);
  }
  // The window opened at 10 and its burst of 3 is spent, so 500 and 1009 are both refused and add
  // up to the 2 reported below.
  EXPECT_FALSE(limiter.allow(500, suppressed));
  EXPECT_FALSE(limiter.allow(1009, suppressed));
  // A new window opens a full window after the first line of the last one.
  ASSERT_TRUE(limiter.allow(1010, suppressed));
  EXPECT_EQ(suppressed, 2u);
  ASSERT_TRUE(limiter.allow(1011, suppressed));
  EXPECT_EQ(suppressed, 0u);
}

TEST(LogRateLimiterTest, ConcurrentCallersShareOneBudget) {
  // All 4000 calls pass the same time, 5, so they fall into one window and exactly 10 succeed,
  // however the threads interleave.
  LogRateLimiter limiter(10, 1'000'000'000);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::uint64_t suppressed = 0;
      for (int i = 0; i < 1000; ++i) {
        if (limiter.allow(5, suppressed)) ++allowed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(allowed.load(), 10);
}

TEST(LogRateLimiterTest, AllowedLineAfterRefusalsSaysHowManyWereLeftOut) {
  TestInstance::get();
  auto logger = getLogger("net.messaging.logratelimitertest");
  CaptureGuard capture(log4cxx::Logger::getLogger("net.messaging.logratelimitertest"));
  LogRateLimiter limiter(1, 1000);
  EXPECT_TRUE(limiter.allowLine(logger, LogLevel::warn, 0, "odd frames"));
  EXPECT_FALSE(limiter.allowLine(logger, LogLevel::warn, 10, "odd frames"));
  EXPECT_FALSE(limiter.allowLine(logger, LogLevel::warn, 20, "odd frames"));
  // A refusal writes nothing itself; the count waits for the next allowed line.
  EXPECT_EQ(capture.count("lines about odd frames were left out"), 0);
  EXPECT_TRUE(limiter.allowLine(logger, LogLevel::warn, 1000, "odd frames"));
  EXPECT_EQ(capture.count("2 lines about odd frames were left out"), 1);
  // A level the logger drops uses up nothing.
  EXPECT_FALSE(limiter.allowLine(logger, LogLevel::trace, 2000, "odd frames"));
  // With a burst of 1, this passes only if the trace call at the same time left the slot free.
  EXPECT_TRUE(limiter.allowLine(logger, LogLevel::warn, 2000, "odd frames"));
}

}  // namespace
}  // namespace net::messaging
