/*
 * Carries messages through a linked stack of layers. A send is passed to the layer below until the
 * bottom gives it to the session, and a received message climbs until the top gives it to the
 * callback. Work for later goes through post() to the event loop and comes back in runPosted(),
 * which drops it unless the layer is open. A shutdown travels down to the bottom layer, whose
 * close() changes the state and then waits on the count of calls in progress, leaving out those of
 * its own thread.
 */
#include "net/proto/protocollayer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "common/classlib/eventloop.h"
#include "common/classlib/logger.h"

namespace net::proto {
namespace {

// The layers that have a call in progress on this thread, innermost last.
// A shutdown on a thread that is itself inside the stack must not wait for
// its own call, which could only end after the shutdown returned.
thread_local std::vector<const ProtocolLayer*> callsOnThisThread;

// Counts entries rather than testing for one, because calls can nest: a job of the bottom layer
// that itself makes an up-call through that layer gives 2.
std::int32_t ownCalls(const ProtocolLayer* layer) {
  return static_cast<std::int32_t>(
      std::count(callsOnThisThread.begin(), callsOnThisThread.end(), layer));
}

// The logger is fetched on first use and then kept, so it is not requested while static objects
// are still being initialized.
const boost::shared_ptr<KeldaLogger>& frameworkLogger() {
  static const boost::shared_ptr<KeldaLogger> logger = getLogger(__FILE__);
  return logger;
}

}  // namespace

// Two records are kept because close() needs both: the atomic covers the calls of all threads, the
// thread-local list tells which of them belong to the caller.
ProtocolLayer::ActiveCall::ActiveCall(ProtocolLayer& layer) : layer_(layer) {
  layer_.activeCalls_.fetch_add(1, std::memory_order_acq_rel);
  callsOnThisThread.push_back(&layer_);
}

ProtocolLayer::ActiveCall::~ActiveCall() {
  // Calls nest, so this layer's entry is the last one of this thread.
  auto last = std::find(callsOnThisThread.rbegin(), callsOnThisThread.rend(), &layer_);
  // Turns the reverse iterator into a forward one for the same element, since base() alone points
  // one past it. With the list [A, B] and A wanted, last.base() is position 1 and
  // std::next(last).base() is position 0.
  if (last != callsOnThisThread.rend()) callsOnThisThread.erase(std::next(last).base());
  // The release half pairs with the acquire load in close(): a closer that sees the lower count
  // also sees what this call wrote.
  layer_.activeCalls_.fetch_sub(1, std::memory_order_acq_rel);
}

ProtocolLayer::ProtocolLayer(std::string name, kelda::EventLoop* eventLoop)
    : name_(std::move(name)), eventLoop_(eventLoop) {}

ProtocolLayer::ProtocolLayer(std::string name, kelda::EventLoop* eventLoop,
                             boost::shared_ptr<ProtocolLayer> layerBelow)
    : name_(std::move(name)), eventLoop_(eventLoop), layerBelow_(std::move(layerBelow)) {
  // Hands down a plain pointer. A shared one cannot be had here, as shared_from_this() does not
  // work until construction is over, and it would form an ownership cycle with layerBelow_.
  if (layerBelow_) layerBelow_->setLayerAbove(this);
}

ProtocolLayer::~ProtocolLayer() = default;

std::string ProtocolLayer::name() const {
  return name_;
}

bool ProtocolLayer::sendDownCall(const MessagePtr& message, const Guid& destination,
                                 std::uint32_t mflags, const net::messaging::SendOptions& options,
                                 boost::system::error_code& error) {
  if (!layerBelow_) {
    abortWithContext(__LINE__, __FILE__, "net::proto::ProtocolLayer::sendDownCall",
                     "null layerBelow");
  }
  return layerBelow_->sendDownCall(message, destination, mflags, options, error);
}

void ProtocolLayer::asyncSendDownCall(const MessagePtr& message, const Guid& destination,
                                      std::uint32_t mflags,
                                      const net::messaging::SendOptions& options) {
  boost::shared_ptr<ProtocolLayer> self = shared_from_this();
  // The arguments are captured by value because the caller's references may be gone when the job
  // runs. The returned error code has no receiver at that point and is ignored.
  post([self, message, destination, mflags, options] {
    // Virtual: a layer's own override runs.
    self->deferredSendDownCall(self, message, destination, mflags, options);
  });
}

bool ProtocolLayer::allocateUpCall(std::uint32_t mflags, std::uint64_t size, MessagePtr& message) {
  if (layerAbove_ == nullptr) {
    abortWithContext(__LINE__, __FILE__, "net::proto::ProtocolLayer::allocateUpCall",
                     "null layerAbove");
  }
  return layerAbove_->allocateUpCall(mflags, size, message);
}

void ProtocolLayer::receiveUpCall(const MessagePtr& message, const Guid& source,
                                  std::uint32_t mflags) {
  if (layerAbove_ == nullptr) {
    abortWithContext(__LINE__, __FILE__, "net::proto::ProtocolLayer::receiveUpCall",
                     "null layerAbove");
  }
  layerAbove_->receiveUpCall(message, source, mflags);
}

void ProtocolLayer::asyncReceiveUpCall(const MessagePtr& message, const Guid& source,
                                       std::uint32_t mflags) {
  boost::shared_ptr<ProtocolLayer> self = shared_from_this();
  post([self, message, source, mflags] {
    // Runs on the event loop instead of the receiving thread, so the message reaches the layers
    // above after asyncReceiveUpCall has returned.
    self->deferredReceiveUpCall(self, message, source, mflags);
  });
}

void ProtocolLayer::post(Work work) {
  // Holding the layer keeps it, and everything below it, alive until the job
  // has run.
  boost::shared_ptr<ProtocolLayer> self = shared_from_this();
  eventLoop_->post([self, work = std::move(work)] { self->runPosted(work); });
}

void ProtocolLayer::runPosted(const Work& work) {
  // Counted while it runs, before the state is read, as an up-call is. A job
  // still queued is not waited for by a shutdown: it finds the layer closed
  // when it runs and drops its work, so waiting for it could only wait for
  // the shutdown's own thread.
  const ActiveCall call(*this);
  if (state() != Open) return;
  // The handlers sit inside the lifetime of the ActiveCall above, so the count drops again whether
  // the work returns or throws.
  try {
    work();
  } catch (const std::exception& e) {
    KELDA_LOG(frameworkLogger(), LogLevel::error,
              "%1%: posted work failed with an exception, message dropped: %2%", name_, e.what());
  } catch (...) {
    KELDA_LOG(frameworkLogger(), LogLevel::error,
              "%1%: posted work failed with an unknown exception, message dropped", name_);
  }
}

void ProtocolLayer::setLayerAbove(ProtocolLayer* layerAbove) {
  layerAbove_ = layerAbove;
}

void ProtocolLayer::shutdown() {
  // Recurses towards the bottom, where the override ends the chain and closes the gate through
  // which received messages enter.
  if (layerBelow_) layerBelow_->shutdown();
}

boost::system::error_code ProtocolLayer::deferredSendDownCall(
    const boost::shared_ptr<ProtocolLayer>&, const MessagePtr& message, const Guid& destination,
    std::uint32_t mflags, net::messaging::SendOptions options) {
  boost::system::error_code error;
  // The qualified name bypasses a derived layer's override, so the message starts at the layer
  // below and does not go through this layer's own send handling.
  ProtocolLayer::sendDownCall(message, destination, mflags, options, error);
  return error;
}

void ProtocolLayer::deferredReceiveUpCall(const boost::shared_ptr<ProtocolLayer>&,
                                          const MessagePtr& message, const Guid& source,
                                          std::uint32_t mflags) {
  // Qualified for the same reason as in deferredSendDownCall: the message continues at the layer
  // above instead of re-entering this layer's override.
  ProtocolLayer::receiveUpCall(message, source, mflags);
}

void ProtocolLayer::close() {
  // Must come before the wait. If the layer stayed open, new calls could keep the count up and the
  // loop might not end.
  state_.store(Closing, std::memory_order_release);
  // Read once, since this thread cannot enter or leave a call while it waits. With one up-call on
  // another thread the test is 1 > 0 and waits; inside its own up-call it is 1 > 1 and goes on;
  // with both it is 2 > 1 and waits for the other.
  const std::int32_t own = ownCalls(this);
  while (activeCalls_.load(std::memory_order_acquire) > own) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // When the shutdown comes from inside an up-call, this is set while that call is still on the
  // stack, so Closed does not imply a count of zero.
  state_.store(Closed, std::memory_order_release);
}

TopProtocolLayer::TopProtocolLayer(kelda::EventLoop* eventLoop,
                                   boost::shared_ptr<ProtocolLayer> layerBelow,
                                   boost::shared_ptr<net::messaging::SessionCallback> callback)
    : ProtocolLayer("TOP", eventLoop, std::move(layerBelow)), callback_(std::move(callback)) {}

bool TopProtocolLayer::allocateUpCall(std::uint32_t mflags, std::uint64_t size,
                                      MessagePtr& message) {
  return callback_->allocate(mflags, size, message);
}

void TopProtocolLayer::receiveUpCall(const MessagePtr& message, const Guid& source,
                                     std::uint32_t mflags) {
  // Runs inside the bottom layer's ActiveCall when the message entered there, so a shutdown on
  // another thread also waits for the callback to return.
  callback_->handle(message, source, mflags);
}

BottomProtocolLayer::BottomProtocolLayer(kelda::EventLoop* eventLoop,
                                         boost::shared_ptr<net::messaging::Session> session)
    : ProtocolLayer("BOT", eventLoop), session_(std::move(session)) {}

bool BottomProtocolLayer::sendDownCall(const MessagePtr& message, const Guid& destination,
                                       std::uint32_t mflags,
                                       const net::messaging::SendOptions& options,
                                       boost::system::error_code& error) {
  // Sends are neither counted nor checked against the state, so close() does not wait for them.
  return session_->send(message, destination, mflags, options, error);
}

bool BottomProtocolLayer::allocateUpCall(std::uint32_t mflags, std::uint64_t size,
                                         MessagePtr& message) {
  // Counted before the state is read: once shutdown has seen no call, none
  // can slip in behind it.
  const ActiveCall call(*this);
  if (state() != Open) return false;
  return ProtocolLayer::allocateUpCall(mflags, size, message);
}

void BottomProtocolLayer::receiveUpCall(const MessagePtr& message, const Guid& source,
                                        std::uint32_t mflags) {
  // Allocation and delivery are counted separately. A shutdown may fall between them, so a message
  // whose buffers were granted can still be dropped here.
  const ActiveCall call(*this);
  if (state() != Open) return;
  ProtocolLayer::receiveUpCall(message, source, mflags);
}

void BottomProtocolLayer::shutdown() {
  close();
}

}  // namespace net::proto
