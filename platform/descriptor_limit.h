#pragma once

#include <cstdint>
#include <system_error>

// The process's limit on open descriptors (RLIMIT_NOFILE). Every connection
// that quorumd accepts holds one, so the limit, not only its own bounds,
// decides how many it can hold: systemd and login shells start programs with
// a soft limit of 1024 for the sake of select(), which quorumd does not use
// (Boost.Asio waits with epoll).
namespace platform {

struct DescriptorLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// The limits in force. `error` (errno, generic category) when they cannot be
// read; both 0 then. Any thread.
DescriptorLimit descriptorLimit(std::error_code& error);

// Raises the soft limit to the hard one, which an unprivileged process may
// do, and returns the limits now in force: the soft one as it was, with
// `error` set, when the raise is refused. Any thread; the limit is the whole
// process's.
DescriptorLimit raiseDescriptorLimit(std::error_code& error);

}  // namespace platform
