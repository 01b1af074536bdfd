#pragma once

#include <cstdint>

namespace net {
namespace messaging {

// The priority of a channel and of the queues behind it. A scheduler serves 3
// first, then 2, then 1; 5 is a peer's FastPath channel. 0 and 4 name no
// channel.
enum ChannelPriority : std::int32_t {
  kNoPriority = 0,
  kPriorityLow = 1,
  kPriorityNormal = 2,
  kPriorityHigh = 3,
  kPriorityFastPath = 5,
};

// The mode of a channel: clear, or secure (TLS, or clear when secure channels
// are disabled by configuration).
enum ChannelMode : std::int32_t {
  kModeClear = 0,
  kModeSecure = 1,
};

}  // namespace messaging
}  // namespace net
