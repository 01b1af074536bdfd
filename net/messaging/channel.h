#pragma once

#include <cstdint>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/thriftio/buffervector.h"
#include "net/messaging/channeltypes.h"

namespace net {
namespace messaging {

class ChannelFeeder;
class IChannelListener;
class PeerStatistics;
class SessionTable;

// One remote node's messages at one priority and in one mode. Channels are
// shared (boost::shared_ptr) by the feeder's table, the peer, the negotiation
// result and every asynchronous operation in flight; implementations derive
// from boost::enable_shared_from_this so that posted work keeps them alive.
// Each implementation says which threads may call what.
class Channel {
 public:
  using Handler = boost::function<void(const boost::system::error_code&)>;

  virtual ~Channel() = default;

  // The peer's node identifier, fixed at construction.
  virtual Guid identity() const = 0;

  // Finishes the connection's set-up, then runs `handler` once on the I/O
  // service with the outcome; never inside the call.
  virtual void postHandler(const Handler& handler) = 0;

  // Begins the channel's work: it counts into `statistics`, looks received
  // sessions up in `sessions`, takes its messages through `feeder` and
  // reports to `listener`.
  virtual void start(const boost::shared_ptr<PeerStatistics>& statistics,
                     const boost::shared_ptr<SessionTable>& sessions, ChannelFeeder* feeder,
                     const boost::weak_ptr<IChannelListener>& listener) = 0;

  // Ends the channel for good.
  virtual void shutdown() = 0;

  // Starts the orderly end; true when nothing is left to wait for, false
  // while an exchange with the other side is under way.
  virtual bool poison() = 0;

  // The channel may be given new messages.
  virtual bool isUsable() const = 0;
  // The channel has begun its end.
  virtual bool isPoisoned() const = 0;
  // The channel stands for a connection.
  virtual bool ready() const = 0;

  // Messages may be waiting in the feeder for this channel's slot: start
  // taking them unless already doing so. Never waits for I/O. Any thread.
  virtual void wakeSender() = 0;

  // Queues a peer control message ahead of session traffic; true when queued.
  virtual bool sendControlMessage(int sessionId, int mflags,
                                  boost::intrusive_ptr<BufferVector>& message) = 0;

  // The peer has been verified.
  virtual void setVerified() = 0;

  virtual ChannelPriority priority() const = 0;
  virtual ChannelMode mode() const = 0;

  // The value of the error that last ended or failed the channel's work; 0
  // while there is none.
  virtual std::uint32_t lastError() const = 0;

  // The preferred-address status: 0 not judged, 1 not preferred, 2 preferred.
  virtual std::uint32_t preferredStatus() const = 0;
  virtual void setPreferredStatus(std::uint32_t status) = 0;
};

}  // namespace messaging
}  // namespace net
