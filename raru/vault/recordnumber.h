// Numbers and codes as the lightweight vault service writes them into its
// records and log lines. Internal to raru/.
#pragma once

#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

namespace raru {

// Reads a decimal number with an optional leading '+' or '-': its sign and
// magnitude. False for anything else (empty, no digits, other characters,
// a magnitude above 2^64 - 1); `negative` and `magnitude` are then left
// unspecified.
bool parseSignedDecimal(const std::string& text, bool& negative, std::uint64_t& magnitude);

// "category:value" of `code`, the form the service's log lines give.
std::string describeCode(const boost::system::error_code& code);

}  // namespace raru
