#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "common/classlib/mutex.h"
#include "net/messaging/session.h"
#include "net/messaging/sessioncallback.h"

namespace net::proto {
class ProtocolLayer;
}

namespace net::messaging {

class LayeredProtocolSessionCallback;

// The upper end of a protocol stack: a Session whose sends enter the stack
// at its top layer. Its destructor shuts the stack down (waiting until no
// up-call of another thread is inside), then lets the core session of the
// composite id go, which leaves that id.
//
// Thread-safety: send() and estimate() from any thread at once; the stack
// factory sets the top layer before the session is handed out.
class LayeredProtocolSession : public Session {
 public:
  static constexpr std::uint64_t kMaxMessageSize = 1048576;

  LayeredProtocolSession(std::uint32_t compositeId, std::uint32_t flags,
                         boost::shared_ptr<Session> underlyingSession);
  ~LayeredProtocolSession() override;

  using Session::send;
  // The top layer's sendDownCall; no_channel before the top layer is set.
  bool send(const boost::intrusive_ptr<BufferVector>& message, const Guid& destination,
            std::uint32_t mflags, const SendOptions& options,
            boost::system::error_code& error) override;
  boost::posix_time::time_duration estimate(const Guid& destination) override;
  void getOptions(SessionOptions& options) override;

  std::uint32_t sessionId() const { return sessionId_; }
  std::uint32_t sessionFlags() const { return flags_; }
  void setTopLayer(boost::shared_ptr<net::proto::ProtocolLayer> layer);
  // The callback of the same stack: the destructor takes the bottom layer
  // from it once the stack is shut down. The session table holds that
  // callback, the callback the bottom layer and the bottom layer the core
  // session, whose destructor is what leaves the composite id; without the
  // cut the id would stay joined after the session went.
  void setStackCallback(boost::shared_ptr<LayeredProtocolSessionCallback> callback);
  const boost::shared_ptr<Session>& getUnderlyingSession() const { return underlyingSession_; }

 private:
  const std::uint32_t sessionId_;
  const std::uint32_t flags_;
  boost::shared_ptr<net::proto::ProtocolLayer> topLayer_;
  boost::shared_ptr<Session> underlyingSession_;
  boost::shared_ptr<LayeredProtocolSessionCallback> stackCallback_;
};

// The lower end of a protocol stack: the callback the core service calls for
// frames of the stack's composite id, handing them to the bottom layer. Runs
// on the message service's I/O thread.
class LayeredProtocolSessionCallback : public SessionCallback {
 public:
  explicit LayeredProtocolSessionCallback(boost::shared_ptr<SessionCallback> userCallback);
  ~LayeredProtocolSessionCallback() override;

  // The bottom layer's allocateUpCall; false before the bottom layer is set.
  bool allocate(std::uint32_t mflags, std::uint64_t size,
                boost::intrusive_ptr<BufferVector>& message) override;
  // The bottom layer's receiveUpCall; dropped before the bottom layer is set.
  void handle(const boost::intrusive_ptr<BufferVector>& message, const Guid& source,
              std::uint32_t mflags) override;
  // The user callback's name.
  std::string name() const override;

  const boost::shared_ptr<SessionCallback>& getUserCallback() const { return userCallback_; }
  // The stack factory sets it during the join, before frames can arrive.
  void setBottomLayer(boost::shared_ptr<net::proto::ProtocolLayer> layer) EXCLUDES(mutex_);

 private:
  boost::shared_ptr<net::proto::ProtocolLayer> bottom() const EXCLUDES(mutex_);

  mutable kelda::Mutex mutex_;
  boost::shared_ptr<net::proto::ProtocolLayer> bottomLayer_ GUARDED_BY(mutex_);
  const boost::shared_ptr<SessionCallback> userCallback_;
};

}  // namespace net::messaging
