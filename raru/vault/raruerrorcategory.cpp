/*
 * Gives the vault layer's error codes their name and texts, and translates consensus codes into
 * them. The codes made here all take their category from the single object behind
 * raruErrorCategory(), toRaruError by way of makeRaruError.
 */
#include "raru/vault/raruerrorcategory.h"

#include "raru/paxos/roles/errorcode.h"

namespace raru {

const char* RaruErrorCategory::name() const noexcept {
  return "Raru";
}

std::string RaruErrorCategory::message(int value) const {
  switch (value) {
    case raru_success:
      return "Success";
    case raru_not_started:
      return "Service not started";
    case raru_no_such_vault:
      return "No such vault";
    case raru_no_buffer:
      return "No buffer space";
    case raru_timed_out:
      return "Timed out";
    case raru_not_ready:
      return "Not ready";
    default:
      return "Unknown (" + std::to_string(value) + ")";
  }
}

const boost::system::error_category& raruErrorCategory() {
  // A function-local static: its initialisation is thread-safe.
  static const RaruErrorCategory category;
  return category;
}

boost::system::error_code makeRaruError(RaruError value) {
  return boost::system::error_code(value, raruErrorCategory());
}

boost::system::error_code toRaruError(const boost::system::error_code& code) {
  // The category is tested before the value because numbers overlap between categories: a system
  // code 7 must not be read as a consensus 7.
  if (code.category() != paxos::errorCategory()) return code;
  switch (code.value()) {
    case paxos::err_no_buffer_space:
      return makeRaruError(raru_no_buffer);
    case paxos::err_timed_out:
      return makeRaruError(raru_timed_out);
    // Two causes become one code here, so a caller can no longer tell them apart after the
    // conversion.
    case paxos::err_no_local_replica:
    case paxos::err_state_machine_destroyed:
      return makeRaruError(raru_no_such_vault);
    case paxos::err_no_configuration:
    case paxos::err_use_new_configuration:
      return makeRaruError(raru_not_ready);
    default:
      // Consensus success also ends here: it keeps its category and its value 0, so it still tests
      // as no error.
      return code;
  }
}

}  // namespace raru
