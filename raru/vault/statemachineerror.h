#pragma once

#include <exception>
#include <string>

#include <boost/exception/error_info.hpp>
#include <boost/exception/exception.hpp>

#include "raru/paxos/roles/statemachine.h"

namespace raru {

// Details of a StateMachineError.
using message = boost::error_info<struct tag_message, std::string>;
using type_id = boost::error_info<struct tag_type_id, int>;

namespace paxos {

// The vault state machine could not perform an operation. Raised with
// BOOST_THROW_EXCEPTION (throw location, clonable into an exception_ptr),
// carrying either raru::message and raru::type_id, or
// boost::errinfo_nested_exception with the failure it caught.
class StateMachineError : public virtual boost::exception, public virtual std::exception {
 public:
  // The raru::message detail, else "StateMachineError".
  const char* what() const noexcept override;
};

// The command itself is refused, as every replica refuses it: its bytes do
// not decode as a request of the vault, or the vault's rules refuse what it
// asks (an operation, comparator or action type it does not know, a pattern
// longer than the store's LIKE takes). The vault's UnperformableCommand
// (raru/paxos/roles/statemachine.h): only this makes a decided request
// unperformable; any other failure of a perform (the store's, memory's) is
// the failing node's own. Carries raru::message, with raru::type_id for an
// unknown type or boost::errinfo_nested_exception for the failure behind
// it (a decoding failure, or the refusal that a perform's frame caught).
class CommandRefused : public StateMachineError, public UnperformableCommand {};

}  // namespace paxos
}  // namespace raru
