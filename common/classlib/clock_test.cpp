/*
 * Checks that clock readings never go backwards and that Timestamp truncates to milliseconds; live
 * readings are compared only by order, since elapsed time varies.
 */
#include "common/classlib/clock.h"

#include <gtest/gtest.h>

namespace kelda {
namespace {

TEST(MonotonicClock, ReadingsNeverDecrease) {
  std::uint64_t previous = monotonicMicros();
  for (int i = 0; i < 100000; ++i) {
    std::uint64_t current = monotonicMicros();
    ASSERT_GE(current, previous);
    previous = current;
  }
}

TEST(Timestamp, MillisTruncate) {
  struct Case {
    std::uint64_t micros;
    std::uint64_t millis;
  };
  // The last case is the largest 64-bit value: dividing by 1000 drops the final 615 without
  // overflow.
  for (Case c : {Case{0, 0}, Case{999, 0}, Case{1000, 1}, Case{1999, 1}, Case{2000, 2},
                 Case{18446744073709551615u, 18446744073709551u}}) {
    EXPECT_EQ(Timestamp(c.micros).millis(), c.millis) << c.micros;
    EXPECT_EQ(Timestamp(c.micros).micros(), c.micros);
  }
}

TEST(Timestamp, ConstructionAndUpdateReadTheClock) {
  std::uint64_t before = monotonicMicros();
  Timestamp stamp;
  EXPECT_GE(stamp.micros(), before);
  // The copy keeps the earlier reading when update() replaces the one in stamp.
  Timestamp old = stamp;
  stamp.update();
  EXPECT_GE(stamp.micros(), old.micros());
  EXPECT_LE(stamp.micros(), monotonicMicros());
}

}  // namespace
}  // namespace kelda
