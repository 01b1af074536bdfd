/*
 * Implements the two ends of one protocol stack. Sends enter at the top layer through the session,
 * while frames from the core enter at the bottom layer through the callback. The session also
 * keeps a pointer to the callback, which it uses on destruction to detach the bottom layer. That
 * pointer to the bottom layer is guarded by a mutex, since frames may arrive while the session is
 * being destroyed.
 */
#include "net/proto/layeredprotocolsession.h"

#include <utility>

#include "net/messaging/messagingerror.h"
#include "net/proto/protocollayer.h"

namespace net::messaging {

LayeredProtocolSession::LayeredProtocolSession(std::uint32_t compositeId, std::uint32_t flags,
                                               boost::shared_ptr<Session> underlyingSession)
    : Session(kMaxMessageSize),
      sessionId_(compositeId),
      flags_(flags),
      underlyingSession_(std::move(underlyingSession)) {}

LayeredProtocolSession::~LayeredProtocolSession() {
  // The layers above hold plain pointers to each other: no up-call may be
  // inside the stack once the top goes.
  if (topLayer_) topLayer_->shutdown();
  // Comes after the shutdown; from here on, newly arriving frames find no bottom layer and are
  // dropped.
  if (stackCallback_) stackCallback_->setBottomLayer(nullptr);
  underlyingSession_.reset();
  topLayer_.reset();
}

bool LayeredProtocolSession::send(const boost::intrusive_ptr<BufferVector>& message,
                                  const Guid& destination, std::uint32_t mflags,
                                  const SendOptions& options, boost::system::error_code& error) {
  if (!topLayer_) {
    error = makeErrorCode(no_channel);
    return false;
  }
  return topLayer_->sendDownCall(message, destination, mflags, options, error);
}

// Asks the core session directly; the layers of the stack are not consulted.
boost::posix_time::time_duration LayeredProtocolSession::estimate(const Guid& destination) {
  return underlyingSession_->estimate(destination);
}

// Fills in two fields and leaves the rest as the caller passed them. The size is the fixed
// 1048576, not the raised limit, such as 1048616, with which the core session was joined.
void LayeredProtocolSession::getOptions(SessionOptions& options) {
  options.flags = flags_;
  options.maxMessageSize = kMaxMessageSize;
}

void LayeredProtocolSession::setTopLayer(boost::shared_ptr<net::proto::ProtocolLayer> layer) {
  topLayer_ = std::move(layer);
}

void LayeredProtocolSession::setStackCallback(
    boost::shared_ptr<LayeredProtocolSessionCallback> callback) {
  stackCallback_ = std::move(callback);
}

LayeredProtocolSessionCallback::LayeredProtocolSessionCallback(
    boost::shared_ptr<SessionCallback> userCallback)
    : userCallback_(std::move(userCallback)) {}

LayeredProtocolSessionCallback::~LayeredProtocolSessionCallback() = default;

// Returns a copy of the pointer, so the layer stays alive during the up-call although the lock is
// already released. Holding the lock during the call would make setBottomLayer() wait for the
// whole up-call.
boost::shared_ptr<net::proto::ProtocolLayer> LayeredProtocolSessionCallback::bottom() const {
  kelda::MutexLock lock(mutex_);
  return bottomLayer_;
}

void LayeredProtocolSessionCallback::setBottomLayer(
    boost::shared_ptr<net::proto::ProtocolLayer> layer) {
  kelda::MutexLock lock(mutex_);
  bottomLayer_ = std::move(layer);
}

bool LayeredProtocolSessionCallback::allocate(std::uint32_t mflags, std::uint64_t size,
                                              boost::intrusive_ptr<BufferVector>& message) {
  const auto layer = bottom();
  return layer && layer->allocateUpCall(mflags, size, message);
}

void LayeredProtocolSessionCallback::handle(const boost::intrusive_ptr<BufferVector>& message,
                                            const Guid& source, std::uint32_t mflags) {
  if (const auto layer = bottom()) layer->receiveUpCall(message, source, mflags);
}

std::string LayeredProtocolSessionCallback::name() const {
  return userCallback_->name();
}

}  // namespace net::messaging
