#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/logger.h"
#include "common/classlib/logratelimiter.h"
#include "common/classlib/mutex.h"
#include "common/thread/executor.h"
#include "common/thriftio/buffer.h"
#include "common/timer/timer.h"
#include "net/grpc/genericinvocation.h"
#include "net/messaging/session.h"

namespace net::grpc {

class TServer;

// The client side of group RPC: sends each invocation's request (message
// flags 1), keeps every two-way invocation by correlator until its reply, its
// time-out or the shutdown ends it, and hands each reply (message flags 2) to
// its invocation on the single "GrpcClient" worker. Time-outs run on the
// "TClient" timer thread, for calls to this node too.
//
// A reply completes a call only when it comes from the call's target (from the
// in-process path for a call to this node); any other is dropped like a stale
// correlator. A reply from the network that claims this node's identifier is
// dropped. At most kMaxQueuedReplies replies wait for the worker.
//
// The map entry is the one token of a pending call's outcome: whoever takes
// it out (reply, time-out, shutdown, failed send) completes the call. Lock
// order: an invocation's mutex, then the client's.
//
// Thread-safety: startInvocation() from any thread (it blocks only briefly);
// onResponse() and onLocalResponse() from any thread (they only queue);
// start() and stop() from the owner only, never concurrently, stop() never
// from a worker or timer task of this client.
class TClient {
 public:
  static constexpr std::uint64_t kMaxQueuedReplies = 1024;

  // `server` takes this node's own requests; not owned, must outlive the
  // client.
  TClient(const Guid& nodeId, TServer* server);
  // Stops the client when still running.
  ~TClient();
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  // Starts the worker and the timer and keeps the session; nothing when
  // running. `threads` is ignored (one worker). Throws std::system_error when
  // a thread cannot be made.
  void start(std::uint32_t threads, boost::shared_ptr<messaging::Session> session) EXCLUDES(mutex_);
  // Refuses new calls, waits for calls being started, drops queued replies,
  // joins the worker, ends the timer (no time-out fires afterwards), drops the
  // session, then fails every pending call with TTransportException
  // INTERRUPTED "Service shut down".
  void stop() EXCLUDES(mutex_);

  // Sends the request of `invocation` (to the local server when its target is
  // this node) and arms its time-out; a oneway call is complete once sent.
  // Failures are stored in the invocation, never thrown: NOT_OPEN "Failed to
  // send request" when refused, INTERRUPTED "Service shut down" when the
  // client is stopped. Aborts the process when the correlator is pending
  // already. Not with the invocation's mutex held.
  void startInvocation(const boost::intrusive_ptr<GenericInvocation>& invocation) EXCLUDES(mutex_);

  // A reply from the network (the delivery thread): queued for the worker.
  void onResponse(const Guid& sender, const boost::intrusive_ptr<messaging::Buffer>& reply)
      EXCLUDES(mutex_);
  // A reply of this node's own server to this node's request: queued.
  void onLocalResponse(const boost::intrusive_ptr<messaging::Buffer>& reply) EXCLUDES(mutex_);

  // The number of pending two-way calls. Tests.
  std::size_t pendingCount() EXCLUDES(mutex_);

  // Handles one reply as the worker does. The worker calls it; the fuzz
  // target calls it on its own thread.
  void handleResponse(const Guid& sender, const boost::intrusive_ptr<messaging::Buffer>& reply)
      EXCLUDES(mutex_);

 private:
  void submit(const Guid& sender, bool local, const boost::intrusive_ptr<messaging::Buffer>& reply)
      EXCLUDES(mutex_);
  // Runs on the timer thread.
  void onTimeout(std::uint64_t correlator) EXCLUDES(mutex_);
  // Takes the pending call `correlator` out of the map; with `from`, only
  // when that node is its target.
  boost::intrusive_ptr<GenericInvocation> takeInvocation(std::uint64_t correlator, const Guid* from)
      EXCLUDES(mutex_);
  void finishStart() EXCLUDES(mutex_);

  const boost::shared_ptr<KeldaLogger> logger_;
  const Guid nodeId_;
  TServer* const server_;
  messaging::LogRateLimiter junkLimiter_;
  messaging::LogRateLimiter fullLimiter_;

  kelda::Mutex mutex_;
  kelda::CondVar startsDone_;  // stop() waits for calls being started
  bool running_ GUARDED_BY(mutex_) = false;
  std::uint32_t starting_ GUARDED_BY(mutex_) = 0;
  boost::shared_ptr<messaging::Session> session_ GUARDED_BY(mutex_);
  std::unique_ptr<Timer> timer_ GUARDED_BY(mutex_);
  // Made by the first start and kept (stopped) until destruction.
  std::unique_ptr<kelda::Executor> executor_ GUARDED_BY(mutex_);
  std::unordered_map<std::uint64_t, boost::intrusive_ptr<GenericInvocation>> invocations_
      GUARDED_BY(mutex_);
};

}  // namespace net::grpc
