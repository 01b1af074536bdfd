/*
 * Parses signed decimal text under a caller's bound and formats error codes for log lines. Digits
 * are accumulated from the left and the first fault ends the reading; parseSignedDecimal is the
 * same reading with the widest bound.
 */
#include "raru/vault/recordnumber.h"

#include <cstddef>
#include <limits>

namespace raru {

DecimalReading readSignedDecimal(const std::string& text, std::uint64_t largest, bool& negative,
                                 std::uint64_t& magnitude) {
  std::size_t at = 0;
  negative = false;
  // Either sign is consumed, but only '-' sets the flag. A second sign meets the digit check
  // below, so "+-5" is kNotDecimal.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at == text.size()) return DecimalReading::kNoDigits;
  std::uint64_t result = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') return DecimalReading::kNotDecimal;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // result * 10 + digit > largest, without overflowing.
    if (digit > largest || result > (largest - digit) / 10) return DecimalReading::kTooLarge;
    result = result * 10 + digit;
  }
  magnitude = result;
  return DecimalReading::kNumber;
}

bool parseSignedDecimal(const std::string& text, bool& negative, std::uint64_t& magnitude) {
  return readSignedDecimal(text, std::numeric_limits<std::uint64_t>::max(), negative, magnitude) ==
         DecimalReading::kNumber;
}

std::string describeCode(const boost::system::error_code& code) {
  return std::string(code.category().name()) + ":" + std::to_string(code.value());
}

}  // namespace raru
