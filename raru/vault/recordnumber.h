// Numbers and codes as the lightweight vault service writes them into its
// records and log lines. Internal to raru/.
#pragma once

#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

namespace raru {

// What reading a decimal number found: a number, or why the text is none.
enum class DecimalReading {
  kNumber,
  kNoDigits,    // empty, or a sign alone
  kNotDecimal,  // a character other than a digit after the optional sign
  kTooLarge,    // a magnitude above the largest the caller takes
};

// Reads a decimal number with an optional leading '+' or '-': its sign and
// magnitude, at most `largest`. Reads from the left and answers the first
// fault it meets ("5000000000x" with a 32-bit `largest` is kTooLarge,
// "x5000000000" kNotDecimal). `negative` and `magnitude` are left
// unspecified unless the result is kNumber.
DecimalReading readSignedDecimal(const std::string& text, std::uint64_t largest, bool& negative,
                                 std::uint64_t& magnitude);

// readSignedDecimal with any 64-bit magnitude, true for a number.
bool parseSignedDecimal(const std::string& text, bool& negative, std::uint64_t& magnitude);

// "category:value" of `code`, the form the service's log lines give.
std::string describeCode(const boost::system::error_code& code);

}  // namespace raru
