/*
 * Tests the decimal reader at the edges of its bounds and for the order in which it reports
 * faults. A table runs each text against a 32-bit or 64-bit limit, and a second test goes through
 * the boolean wrapper, which accepts the full 64-bit range and folds all faults into false.
 */
#include "raru/vault/recordnumber.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace raru {
namespace recordnumber_test {
namespace {

constexpr std::uint64_t kLargest32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kLargest64 = std::numeric_limits<std::uint64_t>::max();

// Each fault is the first one met from the left, and the bound is the
// caller's: the drain time-out takes 32 bits, the deadlines 64.
TEST(DecimalReadingTest, ReadsFromTheLeftUpToTheCallersBound) {
  struct Case {
    std::string text;
    std::uint64_t largest;
    DecimalReading reading;
    bool negative;
    // In rows that expect a fault, this and the sign are fillers that are not compared.
    std::uint64_t magnitude;
  };
  // "5000000000x" appears under both bounds: with 32 bits the tenth digit already exceeds the
  // limit, so the x is not reached; with 64 bits the digits fit and the x is the fault.
  const Case cases[] = {
      {"0", kLargest32, DecimalReading::kNumber, false, 0},
      {"+5", kLargest32, DecimalReading::kNumber, false, 5},
      {"-1", kLargest32, DecimalReading::kNumber, true, 1},
      {"007", kLargest32, DecimalReading::kNumber, false, 7},
      {"4294967295", kLargest32, DecimalReading::kNumber, false, kLargest32},
      {"4294967296", kLargest32, DecimalReading::kTooLarge, false, 0},
      {"4294967296", kLargest64, DecimalReading::kNumber, false, 4294967296u},
      {"18446744073709551615", kLargest64, DecimalReading::kNumber, false, kLargest64},
      {"18446744073709551616", kLargest64, DecimalReading::kTooLarge, false, 0},
      {"-18446744073709551615", kLargest64, DecimalReading::kNumber, true, kLargest64},
      {"", kLargest32, DecimalReading::kNoDigits, false, 0},
      {"+", kLargest32, DecimalReading::kNoDigits, false, 0},
      {"-", kLargest64, DecimalReading::kNoDigits, false, 0},
      {"5x", kLargest32, DecimalReading::kNotDecimal, false, 0},
      {" 5", kLargest32, DecimalReading::kNotDecimal, false, 0},
      {"+-5", kLargest32, DecimalReading::kNotDecimal, false, 0},
      {"5000000000x", kLargest32, DecimalReading::kTooLarge, false, 0},
      {"x5000000000", kLargest32, DecimalReading::kNotDecimal, false, 0},
      {"5000000000x", kLargest64, DecimalReading::kNotDecimal, false, 0},
  };
  for (const Case& c : cases) {
    // The quotes make an empty text or a leading space visible in a failure message.
    SCOPED_TRACE("\"" + c.text + "\" up to " + std::to_string(c.largest));
    bool negative = false;
    std::uint64_t magnitude = 0;
    EXPECT_EQ(readSignedDecimal(c.text, c.largest, negative, magnitude), c.reading);
    // The outputs are unspecified after a fault, so checking them would tie the test to something
    // the reader does not promise.
    if (c.reading != DecimalReading::kNumber) continue;
    EXPECT_EQ(negative, c.negative);
    EXPECT_EQ(magnitude, c.magnitude);
  }
}

// The sign is returned apart from the magnitude, so a negative number may use all 64 bits, which
// no signed 64-bit integer could hold.
TEST(DecimalReadingTest, TheBooleanParseTakesEveryMagnitudeOf64Bits) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  EXPECT_TRUE(parseSignedDecimal("-18446744073709551615", negative, magnitude));
  EXPECT_TRUE(negative);
  EXPECT_EQ(magnitude, kLargest64);
  EXPECT_FALSE(parseSignedDecimal("18446744073709551616", negative, magnitude));
  EXPECT_FALSE(parseSignedDecimal("+", negative, magnitude));
  // A trailing space counts as a character that is not a digit; the text is not trimmed.
  EXPECT_FALSE(parseSignedDecimal("1 ", negative, magnitude));
}

}  // namespace
}  // namespace recordnumber_test
}  // namespace raru
