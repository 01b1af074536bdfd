/*
 * Turns the Paxos result values into boost error codes and their texts. makeErrorCode pairs a
 * value with the one category object, and a code's message() comes back through that object to the
 * switch here.
 */
#include "raru/paxos/roles/errorcode.h"

namespace raru {
namespace paxos {

namespace detail {

const char* ErrorCategory::name() const noexcept {
  return "Brakkar raru::paxos errors";
}

std::string ErrorCategory::message(int value) const {
  switch (value) {
    case err_success:
      return "success";
    case err_no_buffer_space:
      return "no buffer space";
    case err_timed_out:
      return "timeout";
    case err_replica_finished:
      return "replica finished";
    case err_replica_defunct:
      return "replica defunct";
    case err_no_local_replica:
      return "no locally participating replica";
    case err_no_configuration:
      return "no configuration exists";
    case err_use_new_configuration:
      return "replica finished; use new configuration";
    case err_state_machine_destroyed:
      return "state machine has been destroyed";
    default:
      return "unknown raru::paxos error " + std::to_string(value);
  }
}

}  // namespace detail

const boost::system::error_category& errorCategory() {
  // A function-local static is built once even when several threads make the first call. Boost
  // compares categories by identity, so a second instance would make equal values unequal.
  static const detail::ErrorCategory category;
  return category;
}

boost::system::error_code makeErrorCode(ErrorCode value) {
  return boost::system::error_code(value, errorCategory());
}

}  // namespace paxos
}  // namespace raru
