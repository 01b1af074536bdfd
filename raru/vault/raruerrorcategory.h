#pragma once

#include <string>

#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

// The outcomes of vault operations that belong to the vault layer, and the
// conversion of the consensus layer's codes into them.
namespace raru {

// Values of the "Raru" category.
enum RaruError : int {
  raru_success = 0,
  raru_not_started = 1,    // "Service not started"
  raru_no_such_vault = 2,  // "No such vault"
  raru_no_buffer = 3,      // "No buffer space"
  raru_timed_out = 4,      // "Timed out"
  raru_not_ready = 5,      // "Not ready"
};

// The category named "Raru". message() gives the text of values 0 to 5 and
// "Unknown (<value>)" (signed decimal) for any other; conditions and
// equivalence are the base's, so a Raru code is equivalent to no generic
// condition. Stateless: any thread.
class RaruErrorCategory : public boost::system::error_category, private boost::noncopyable {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

// The one category object of the process, made on the first call (safe when
// several threads make that call at once) and destroyed at exit. Codes are
// compared by category identity, so every producer uses this.
const boost::system::error_category& raruErrorCategory();

// (value, raruErrorCategory()).
boost::system::error_code makeRaruError(RaruError value);

// (value, system_category()): an errno value the way the vault calls report
// the operating system's codes.
inline boost::system::error_code systemError(int value) {
  return boost::system::error_code(value, boost::system::system_category());
}

// Consensus codes into vault codes: no buffer space -> 3, timeout -> 4, no
// local replica or destroyed state machine -> 2, no configuration or use the
// new configuration -> 5. Every other code (other categories, and consensus
// 0, 3, 4 and values outside 0 to 8) comes back unchanged. Any thread.
boost::system::error_code toRaruError(const boost::system::error_code& code);

}  // namespace raru
