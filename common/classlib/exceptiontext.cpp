/*
 * Rethrows the exception being handled to sort it by type; failing to copy what() gives an empty
 * text.
 */
#include "common/classlib/exceptiontext.h"

#include <exception>

namespace kelda {

std::string currentExceptionText() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    try {
      return e.what();
    } catch (...) {
      return {};
    }
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace kelda
