#pragma once

#include <string>

#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

// The results of the replicated state machines' client operations, as
// boost::system::error_code values of one category. Code elsewhere tells a
// Paxos error by comparing the category with errorCategory() (identity, not
// name). Any thread.
namespace raru {
namespace paxos {

enum ErrorCode : int {
  err_success = 0,
  err_no_buffer_space = 1,
  err_timed_out = 2,
  err_replica_finished = 3,
  err_replica_defunct = 4,
  err_no_local_replica = 5,
  err_no_configuration = 6,
  err_use_new_configuration = 7,
  err_state_machine_destroyed = 8,
};

namespace detail {

// "Brakkar raru::paxos errors". message() gives the fixed text of values 0
// to 8 and "unknown raru::paxos error <value>" for any other value (never
// formed by this system). Conditions and equivalence are the base's.
class ErrorCategory : public boost::system::error_category, private boost::noncopyable {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

}  // namespace detail

// The one category object of the process, made on first use and destroyed at
// exit.
const boost::system::error_category& errorCategory();

// (value, errorCategory()).
boost::system::error_code makeErrorCode(ErrorCode value);

}  // namespace paxos
}  // namespace raru
