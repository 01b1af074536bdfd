#pragma once

#include <string>

namespace kelda {

// The text of the exception being handled: what() of a std::exception,
// "unknown exception" for anything else. Call only inside a catch block
// (it re-throws the current exception to inspect it); never throws.
std::string currentExceptionText() noexcept;

}  // namespace kelda
