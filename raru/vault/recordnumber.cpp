#include "raru/vault/recordnumber.h"

#include <cstddef>
#include <limits>

namespace raru {

bool parseSignedDecimal(const std::string& text, bool& negative, std::uint64_t& magnitude) {
  std::size_t at = 0;
  negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at == text.size()) return false;
  std::uint64_t result = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    result = result * 10 + digit;
  }
  magnitude = result;
  return true;
}

std::string describeCode(const boost::system::error_code& code) {
  return std::string(code.category().name()) + ":" + std::to_string(code.value());
}

}  // namespace raru
