/*
 * Carries calls from the calling thread to their outcome. startInvocation() enters a two-way call
 * in the map, sends it through the session or straight to the local server, and arms a time-out.
 * Replies come in on other threads, are queued for the worker, and are matched there by the
 * correlator in their outer header. Reply and time-out both go through takeInvocation(), so
 * whichever comes second finds no entry and does nothing. stop() first ends the threads that could
 * complete calls and then fails what is left.
 */
#include "net/grpc/tclient.h"

#include <thrift/transport/TTransportException.h>

#include "common/classlib/clock.h"
#include "net/grpc/framing.h"
#include "net/grpc/tserver.h"
#include "net/messaging/messagingerror.h"

namespace net::grpc {

using apache::thrift::transport::TTransportException;

namespace {

constexpr std::uint32_t kLogBurst = 10;
// In the unit of the monotonicMicros() values given to the limiters: ten seconds.
constexpr std::uint64_t kLogWindowMicros = 10'000'000;

}  // namespace

TClient::TClient(const Guid& nodeId, TServer* server)
    : logger_(getLogger(__FILE__)),
      nodeId_(nodeId),
      server_(server),
      junkLimiter_(kLogBurst, kLogWindowMicros),
      fullLimiter_(kLogBurst, kLogWindowMicros) {}

TClient::~TClient() {
  stop();
}

void TClient::start(std::uint32_t /*threads*/, boost::shared_ptr<messaging::Session> session) {
  kelda::Executor* executor = nullptr;
  {
    kelda::MutexLock lock(mutex_);
    if (running_) return;
    if (!executor_) {
      executor_ = std::make_unique<kelda::Executor>("GrpcClient", 1, kMaxQueuedReplies);
    }
    executor = executor_.get();
  }
  // Threads are made without the mutex and before running_ is set. If making the timer throws, the
  // client still refuses calls, and stop() still finds the executor to stop.
  executor->start();
  auto timer = std::make_unique<Timer>("TClient");
  kelda::MutexLock lock(mutex_);
  timer_ = std::move(timer);
  session_ = std::move(session);
  running_ = true;
}

void TClient::stop() {
  kelda::Executor* executor = nullptr;
  {
    kelda::MutexLock lock(mutex_);
    running_ = false;
    // A call that got past the check above is being sent: it must be in the
    // map, with its timer armed, before the shutdown takes the map.
    while (starting_ > 0) startsDone_.wait(lock);
    executor = executor_.get();
  }
  // Called without the mutex: a reply in progress on the worker needs it in takeInvocation(), and
  // joining the worker while holding it would deadlock. The timer is taken out under the lock and
  // ended outside it for the same reason.
  if (executor != nullptr) executor->stop();
  std::unique_ptr<Timer> timer;
  boost::shared_ptr<messaging::Session> session;
  std::unordered_map<std::uint64_t, boost::intrusive_ptr<GenericInvocation>> pending;
  {
    kelda::MutexLock lock(mutex_);
    timer.swap(timer_);
    session.swap(session_);
  }
  // Ends the timer thread after a running time-out; pending ones never run.
  timer.reset();
  session.reset();
  {
    // Emptied only now that worker and timer have ended: calls they completed meanwhile keep that
    // outcome, and nothing else competes for the rest.
    kelda::MutexLock lock(mutex_);
    pending.swap(invocations_);
  }
  for (auto& entry : pending) {
    kelda::MutexLock lock(entry.second->mutex());
    entry.second->failWithTransportException(
        TTransportException(TTransportException::INTERRUPTED, "Service shut down"));
  }
}

void TClient::finishStart() {
  kelda::MutexLock lock(mutex_);
  if (--starting_ == 0) startsDone_.notifyAll();
}

void TClient::startInvocation(const boost::intrusive_ptr<GenericInvocation>& invocation) {
  // Held until the time-out is armed. A reply or time-out that overtakes this thread can take the
  // map entry, but then waits here for the mutex, so it finds the timer handle already set.
  kelda::MutexLock invocationLock(invocation->mutex());
  Timer* timer = nullptr;
  boost::shared_ptr<messaging::Session> session;
  {
    kelda::MutexLock lock(mutex_);
    if (!running_) {
      lock.unlock();
      invocation->failWithTransportException(
          TTransportException(TTransportException::INTERRUPTED, "Service shut down"));
      return;
    }
    // Entered before sending, because the reply may arrive before the send returns. Oneway calls
    // stay out of the map.
    if (!invocation->isOneway() &&
        !invocations_.emplace(invocation->correlator(), invocation).second) {
      KELDA_ABORT("duplicate in invocation map was found");
    }
    // Counted under the same lock as the running_ check, so stop() either waits for this call or
    // the call sees the client stopped.
    ++starting_;
    // Both stay valid: stop() waits for starting_ to drop before it ends them.
    timer = timer_.get();
    session = session_;
  }
  boost::system::error_code error;
  bool sent = false;
  if (invocation->target() == nodeId_) {
    sent = server_->onLocalRequest(invocation->getRequestBuffer());
    if (!sent) error = messaging::makeErrorCode(messaging::queue_full);
  } else {
    sent =
        session->send(invocation->getRequestBuffer(), invocation->target(), kRequestFlags, error);
  }
  if (sent) {
    if (invocation->isOneway()) {
      invocation->complete();
    } else {
      // Also for a call to this node: a local processor that never answers
      // must not hold its caller until the service stops.
      const std::uint64_t correlator = invocation->correlator();
      // The task holds the correlator, not the invocation, so a late time-out finds no entry and
      // keeps nothing alive.
      invocation->setTimerHandle(timer->schedule([this, correlator] { onTimeout(correlator); },
                                                 invocation->timeoutMicros()));
    }
  } else if (invocation->target() == nodeId_ && !server_->isRunning()) {
    // The service is stopping (the server stops first): as for any call
    // racing the stop.
    if (!invocation->isOneway()) {
      kelda::MutexLock lock(mutex_);
      invocations_.erase(invocation->correlator());
    }
    invocation->failWithTransportException(
        TTransportException(TTransportException::INTERRUPTED, "Service shut down"));
  } else {
    KELDA_LOG(logger_, LogLevel::trace,
              "startInvocation call to session::send() returned error (%1%)", error);
    // No timer is armed on this path, so the map entry is all there is to undo.
    if (!invocation->isOneway()) {
      kelda::MutexLock lock(mutex_);
      invocations_.erase(invocation->correlator());
    }
    invocation->failWithTransportException(
        TTransportException(TTransportException::NOT_OPEN, "Failed to send request"));
  }
  finishStart();
}

void TClient::onResponse(const Guid& sender, const boost::intrusive_ptr<messaging::Buffer>& reply) {
  // Only the in-process path carries this node's own replies.
  if (sender == nodeId_) {
    if (junkLimiter_.allowLine(logger_, LogLevel::warn, kelda::monotonicMicros(),
                               "refused replies")) {
      KELDA_LOG(logger_, LogLevel::warn,
                "Dropping a reply from the network that claims this node's identifier %1%", sender);
    }
    return;
  }
  submit(sender, false, reply);
}

void TClient::onLocalResponse(const boost::intrusive_ptr<messaging::Buffer>& reply) {
  // Passing this node as sender satisfies the target check in takeInvocation().
  submit(nodeId_, true, reply);
}

void TClient::submit(const Guid& sender, bool /*local*/,
                     const boost::intrusive_ptr<messaging::Buffer>& reply) {
  kelda::Executor* executor = nullptr;
  {
    kelda::MutexLock lock(mutex_);
    if (!running_) return;
    executor = executor_.get();
  }
  // The raw pointer stays valid outside the lock because stop() keeps the executor object. When
  // the queue refuses the reply, its call remains in the map until the time-out or stop() ends it.
  if (executor->submit([this, sender, reply] { handleResponse(sender, reply); })) return;
  if (fullLimiter_.allowLine(logger_, LogLevel::warn, kelda::monotonicMicros(),
                             "dropped replies")) {
    KELDA_LOG(logger_, LogLevel::warn, "Dropping a reply from %1%: %2% replies are waiting already",
              sender, kMaxQueuedReplies);
  }
}

void TClient::handleResponse(const Guid& sender,
                             const boost::intrusive_ptr<messaging::Buffer>& reply) {
  auto transport = std::make_shared<TBufferTransport>();
  OuterHeader header;
  try {
    transport->setInput(reply);
    header.read(transport);
  } catch (const std::exception& e) {
    if (junkLimiter_.allowLine(logger_, LogLevel::warn, kelda::monotonicMicros(),
                               "junk response headers")) {
      KELDA_LOG(logger_, LogLevel::warn, "Received a junk response header from %1%: %2%", sender,
                e.what());
    }
    // Without a readable correlator there is no call to fail, so only the message is dropped.
    return;
  }
  auto invocation = takeInvocation(header.correlator, &sender);
  if (!invocation) {
    KELDA_LOG(logger_, LogLevel::debug, "Received a stale correlator (%1%) from %2%",
              header.correlator, sender);
    return;
  }
  kelda::MutexLock lock(invocation->mutex());
  invocation->stopTimerAndRecordLatency();
  invocation->receiveResponse(transport);
}

void TClient::onTimeout(std::uint64_t correlator) {
  auto invocation = takeInvocation(correlator, nullptr);
  if (!invocation) return;  // the reply or the shutdown came first
  kelda::MutexLock lock(invocation->mutex());
  invocation->failWithTransportException(
      TTransportException(TTransportException::TIMED_OUT, "Timed out waiting for response"));
}

// Finds and removes under one lock, so just one contender gets the call. If call 7 went to node A,
// a reply with 7 from node B yields null and leaves the entry for A's reply.
boost::intrusive_ptr<GenericInvocation> TClient::takeInvocation(std::uint64_t correlator,
                                                                const Guid* from) {
  kelda::MutexLock lock(mutex_);
  auto found = invocations_.find(correlator);
  if (found == invocations_.end()) return nullptr;
  // A reply completes only the call it answers: the one sent to its sender.
  if (from != nullptr && found->second->target() != *from) return nullptr;
  auto invocation = std::move(found->second);
  invocations_.erase(found);
  return invocation;
}

std::size_t TClient::pendingCount() {
  kelda::MutexLock lock(mutex_);
  return invocations_.size();
}

}  // namespace net::grpc
