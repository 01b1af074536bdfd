#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace platform {

// The IPv4 address of every interface that is up, as dotted text, in the
// order the system lists them, each address once. An error (errno of
// getifaddrs) leaves the result empty.
std::vector<std::string> upIPv4Addresses(std::error_code& ec);

}  // namespace platform
