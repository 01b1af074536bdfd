#pragma once

#include <cstdint>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "common/thriftio/buffer.h"
#include "net/messaging/channeltypes.h"

namespace net {
namespace messaging {

class Channel;

// The owner of a channel (the peer it connects to). A channel holds it through
// a boost::weak_ptr given to Channel::start and calls it only outside the
// channel's own locks, on the message service's I/O thread.
class IChannelListener {
 public:
  virtual ~IChannelListener() = default;

  // The owner's clean-up after a broken channel, on the owner's own thread:
  // the remaining channels go and a new set is negotiated. Channels never
  // call it.
  virtual void onChannelBroken() = 0;

  // `channel` has ended (read, write or decode failure, or a finished poison
  // exchange). Called at most once per channel; returns without waiting.
  virtual void onChannelBrokenAsync(const boost::shared_ptr<Channel>& channel) = 0;

  // The other side poisoned `channel`, which this side had not poisoned: it
  // answered, and carries nothing more from now on, but stays open until the
  // other side closes the connection, which a broken or hostile peer may
  // never do. Called once per channel, before onChannelBrokenAsync; returns
  // without waiting. By default nothing: the owner learns of the channel's
  // end when it comes.
  virtual void onChannelPoisonedAsync(const boost::shared_ptr<Channel>& /*channel*/) {}

  // A peer control frame (ping or pong) arrived on the channel of `priority`
  // and `mode`: its session id, message flags and body. The receiver owns its
  // reference to `body`.
  virtual void onControlMessage(std::uint16_t sessionId, std::uint32_t mflags,
                                boost::intrusive_ptr<Buffer> body, ChannelPriority priority,
                                ChannelMode mode) = 0;
};

}  // namespace messaging
}  // namespace net
