/*
 * Backs messaging error codes with a single Boost category whose texts are looked up by value.
 * makeErrorCode ties a number to that category, so codes compare equal only when number and
 * category both match, while isNoPathError sorts codes by number alone.
 */
#include "net/messaging/messagingerror.h"

namespace net {
namespace messaging {

const char* MessagingErrorCategory::name() const noexcept {
  return "Brakkar net::messaging errors";
}

std::string MessagingErrorCategory::message(int value) const {
  // A text's position is its error value, so the order must follow the enum: texts[4] belongs to
  // unknown_peer.
  static const char* const texts[] = {
      "success",
      "malformed message",
      "no message channel available",
      "bad magic number in protocol header",
      "unknown peer",
      "queue full",
      "message too large",
      "unverified peer",
      "no compatible protocol",
      "restricted option",
      "required parameter not present",
      "full broadcast send failure",
      "partial broadcast send failure",
      "timed out",
      "unknown error",
      "service disabled",
  };
  // The table sets its own bound: 15 is the last index, so 16 and -1 both get the fallback text.
  if (value >= 0 && value < static_cast<int>(sizeof texts / sizeof texts[0])) return texts[value];
  return "unknown error code: " + std::to_string(value);
}

const boost::system::error_category& messagingCategory() {
  static const MessagingErrorCategory category;
  return category;
}

boost::system::error_code makeErrorCode(int value) {
  return boost::system::error_code(value, messagingCategory());
}

bool isNoPathError(const boost::system::error_code& error) {
  switch (error.value()) {
    case no_channel:
    case unknown_peer:
    case unverified_peer:
    case no_compatible_protocol:
      return true;
    default:
      return false;
  }
}

}  // namespace messaging
}  // namespace net
