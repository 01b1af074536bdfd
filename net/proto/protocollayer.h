#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/guid.h"
#include "common/thriftio/buffervector.h"
#include "net/messaging/sendoptions.h"
#include "net/messaging/session.h"
#include "net/messaging/sessioncallback.h"

namespace kelda {
class EventLoop;
}

namespace net::proto {

using MessagePtr = boost::intrusive_ptr<net::messaging::BufferVector>;

// One layer of a protocol stack: a bottom layer that sends through an
// ordinary session, one middle layer (forwarding or broadcast) and a top
// layer that delivers to the application's callback.
//
// Traffic moves down (sendDownCall, on the sender's thread), up
// (allocateUpCall and receiveUpCall, on the transport's receiving thread) and
// later: a layer that must send outside the current call posts a job to its
// event loop ("msgprot"), which runs it one at a time in posting order.
//
// Always owned through boost::shared_ptr (posting needs a reference to the
// layer). Each layer owns the layer below; the layer above is a plain
// pointer, which is why a stack is shut down before its top goes.
//
// Thread-safety: sends from any number of threads at once; up-calls from the
// receiving thread; shutdown() from any thread, including from inside an
// up-call or posted job of the same stack (it then waits only for the other
// threads; jobs still queued are not waited for, they find the layer closed).
// No layer of the framework keeps per-send state or takes a lock.
class ProtocolLayer : public boost::enable_shared_from_this<ProtocolLayer> {
 public:
  enum State : std::int32_t { Open = 0, Closing = 1, Closed = 2 };
  using Work = std::function<void()>;

  // A layer without a layer below (the bottom layer). `eventLoop` is not owned
  // and must outlive every job the layer posts.
  ProtocolLayer(std::string name, kelda::EventLoop* eventLoop);
  // A layer over `layerBelow`, which is told this layer is above it.
  ProtocolLayer(std::string name, kelda::EventLoop* eventLoop,
                boost::shared_ptr<ProtocolLayer> layerBelow);
  virtual ~ProtocolLayer();
  ProtocolLayer(const ProtocolLayer&) = delete;
  ProtocolLayer& operator=(const ProtocolLayer&) = delete;

  virtual std::string name() const;

  // Passes the send down; true when it was accepted, otherwise false with
  // the reason in `error`. Ends the process ("null layerBelow") in a layer
  // without a layer below.
  virtual bool sendDownCall(const MessagePtr& message, const Guid& destination,
                            std::uint32_t mflags, const net::messaging::SendOptions& options,
                            boost::system::error_code& error);
  // Posts deferredSendDownCall; the error it returns is dropped. Throws
  // boost::bad_weak_ptr for a layer not owned by a shared_ptr.
  virtual void asyncSendDownCall(const MessagePtr& message, const Guid& destination,
                                 std::uint32_t mflags, const net::messaging::SendOptions& options);
  // Passes up: the layers above append the buffers of a `size`-byte body.
  // False refuses the message. Ends the process ("null layerAbove") in a
  // layer without a layer above.
  virtual bool allocateUpCall(std::uint32_t mflags, std::uint64_t size, MessagePtr& message);
  // Passes the received message up (same abort as above).
  virtual void receiveUpCall(const MessagePtr& message, const Guid& source, std::uint32_t mflags);
  // Posts deferredReceiveUpCall.
  virtual void asyncReceiveUpCall(const MessagePtr& message, const Guid& source,
                                  std::uint32_t mflags);
  // Queues `work` on the event loop; it runs through runPosted.
  virtual void post(Work work);
  // Runs `work` while the layer is open (counted as a call in progress while
  // it runs). An exception from the work is logged and the work dropped: it
  // must not end the loop's thread.
  virtual void runPosted(const Work& work);
  virtual void setLayerAbove(ProtocolLayer* layerAbove);
  // Passes down; the bottom layer closes (see BottomProtocolLayer).
  virtual void shutdown();
  // The base pass-down with a fresh error code, which it returns.
  virtual boost::system::error_code deferredSendDownCall(
      const boost::shared_ptr<ProtocolLayer>& keepAlive, const MessagePtr& message,
      const Guid& destination, std::uint32_t mflags, net::messaging::SendOptions options);
  // The base pass-up.
  virtual void deferredReceiveUpCall(const boost::shared_ptr<ProtocolLayer>& keepAlive,
                                     const MessagePtr& message, const Guid& source,
                                     std::uint32_t mflags);

  std::int32_t state() const { return state_.load(std::memory_order_acquire); }
  std::int32_t activeCalls() const { return activeCalls_.load(std::memory_order_acquire); }
  ProtocolLayer* layerAbove() const { return layerAbove_; }
  const boost::shared_ptr<ProtocolLayer>& layerBelow() const { return layerBelow_; }

 protected:
  // Counts one call in progress on this layer for the calling thread, so
  // that a shutdown issued on the same thread does not wait for itself.
  class ActiveCall {
   public:
    explicit ActiveCall(ProtocolLayer& layer);
    ~ActiveCall();
    ActiveCall(const ActiveCall&) = delete;
    ActiveCall& operator=(const ActiveCall&) = delete;

   private:
    ProtocolLayer& layer_;
  };

  // Closes the layer: no up-call or posted job enters it afterwards, and
  // waits until those of other threads have left.
  void close();

  std::atomic<std::int32_t> state_{Open};
  std::atomic<std::int32_t> activeCalls_{0};

 private:
  const std::string name_;
  kelda::EventLoop* const eventLoop_;
  const boost::shared_ptr<ProtocolLayer> layerBelow_;
  ProtocolLayer* layerAbove_ = nullptr;
};

// The top of a stack: hands what climbs the stack to the session's callback.
class TopProtocolLayer : public ProtocolLayer {
 public:
  TopProtocolLayer(kelda::EventLoop* eventLoop, boost::shared_ptr<ProtocolLayer> layerBelow,
                   boost::shared_ptr<net::messaging::SessionCallback> callback);

  // The callback's allocate.
  bool allocateUpCall(std::uint32_t mflags, std::uint64_t size, MessagePtr& message) override;
  // The callback's handle.
  void receiveUpCall(const MessagePtr& message, const Guid& source, std::uint32_t mflags) override;

 private:
  const boost::shared_ptr<net::messaging::SessionCallback> callback_;
};

// The bottom of a stack: sends through the ordinary session of the stack's
// composite id and guards the up-calls so that shutdown() can close the
// stack while frames arrive.
class BottomProtocolLayer : public ProtocolLayer {
 public:
  BottomProtocolLayer(kelda::EventLoop* eventLoop,
                      boost::shared_ptr<net::messaging::Session> session);

  // The session's send (it frames the message with the options' composite
  // id when set).
  bool sendDownCall(const MessagePtr& message, const Guid& destination, std::uint32_t mflags,
                    const net::messaging::SendOptions& options,
                    boost::system::error_code& error) override;
  // False, adding nothing, once the layer is closing or closed.
  bool allocateUpCall(std::uint32_t mflags, std::uint64_t size, MessagePtr& message) override;
  // Drops the message, without a log, once the layer is closing or closed.
  void receiveUpCall(const MessagePtr& message, const Guid& source, std::uint32_t mflags) override;
  // Closing, then waits (10 ms steps) until no up-call or posted job of
  // another thread is inside; then closed. From then on nothing enters.
  void shutdown() override;

  const boost::shared_ptr<net::messaging::Session>& session() const { return session_; }

 private:
  const boost::shared_ptr<net::messaging::Session> session_;
};

// What a stack factory builds: the composite id (stack type << 8 | session
// number) and the two ends of the stack.
struct ProtocolStack {
  std::uint16_t compositeId = 0;
  boost::shared_ptr<TopProtocolLayer> top;
  boost::shared_ptr<BottomProtocolLayer> bottom;
};

}  // namespace net::proto
