/*
 * Takes the what() text from the attached detail; the returned pointer is valid while that detail
 * lives.
 */
#include "raru/vault/statemachineerror.h"

#include <boost/exception/get_error_info.hpp>

namespace raru::paxos {

const char* StateMachineError::what() const noexcept {
  if (const std::string* text = boost::get_error_info<raru::message>(*this)) return text->c_str();
  return "StateMachineError";
}

}  // namespace raru::paxos
