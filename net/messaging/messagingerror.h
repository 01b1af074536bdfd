#pragma once

#include <string>

#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

namespace net {
namespace messaging {

// The values of the messaging error category: why the message service or its
// transport refused or lost a message.
enum MessagingError : int {
  success = 0,
  malformed_message = 1,
  no_channel = 2,
  bad_magic = 3,
  unknown_peer = 4,
  queue_full = 5,
  msg_too_large = 6,
  unverified_peer = 7,
  no_compatible_protocol = 8,
  restricted_option = 9,
  required_parameter_missing = 10,
  full_broadcast_failure = 11,
  partial_broadcast_failure = 12,
  timed_out = 13,
  unknown_error = 14,
  service_disabled = 15,
};

// The error category of the message service, "Brakkar net::messaging errors".
// message() gives the fixed text of each MessagingError value and "unknown
// error code: <value>" for any other value. Conditions and equivalence are the
// base category's.
class MessagingErrorCategory : public boost::system::error_category, private boost::noncopyable {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

// The one category object of the process (made on first use). Any thread.
const boost::system::error_category& messagingCategory();

// An error code of the messaging category with `value`.
boost::system::error_code makeErrorCode(int value);

// True when `error`'s value is no_channel, unknown_peer, unverified_peer or
// no_compatible_protocol: the destination cannot be reached directly over a
// channel. Only the value is tested, not the category.
bool isNoPathError(const boost::system::error_code& error);

}  // namespace messaging
}  // namespace net
