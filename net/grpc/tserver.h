#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <thrift/TProcessor.h>
#include <thrift/protocol/TProtocol.h>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/logger.h"
#include "common/classlib/logratelimiter.h"
#include "common/classlib/mutex.h"
#include "common/thread/executor.h"
#include "common/thriftio/buffer.h"
#include "net/grpc/tprocessormap.h"
#include "net/messaging/session.h"

namespace net::grpc {

class TBufferTransport;
class TClient;

// The server side of group RPC: runs each request (message flags 1) on a
// "GrpcServer" worker, through the processor registered under the outer
// header's service name, and sends the reply (message flags 2, the same outer
// header) to the requesting node; a request of this node's own client is
// answered through that client, without the network.
//
// A processor's process() gets the request's sender as its connection
// context: a `const Guid*` (this node's own identifier for a request of its
// own client), valid for the length of the call.
//
// A request from the network runs only when its sender is a verified peer of
// the message service and not this node's own identifier; refusals are logged
// (rate-limited) and get no reply. A processor that throws (the generated code
// does for a malformed argument structure) answers a two-way request with a
// Thrift application exception. At most kMaxQueuedRequests requests wait for a
// worker; more are dropped.
//
// Thread-safety: onRequest() and onLocalRequest() from any thread (they only
// queue); start() and stop() from the owner only, never concurrently;
// processor registration from any thread.
class TServer {
 public:
  // Whether a sender is a verified peer of the message service.
  using PeerCheck = std::function<bool(const Guid&)>;

  static constexpr std::uint64_t kMaxQueuedRequests = 1024;

  // `client` answers this node's own requests; not owned, must outlive the
  // server.
  TServer(const Guid& nodeId, TClient* client);
  // Stops the workers when still running.
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  // Starts `threads` workers "GrpcServer-<i>" and keeps the session; nothing
  // when running. Throws std::system_error when a thread cannot be made.
  void start(std::uint32_t threads, boost::shared_ptr<messaging::Session> session,
             PeerCheck peerVerified) EXCLUDES(mutex_);
  // Drops queued requests, joins the workers, drops the session and clears
  // the registrations. Nothing when stopped.
  void stop() EXCLUDES(mutex_);

  // Throws std::runtime_error "Service '<name>' is already bound".
  void registerProcessor(const char* name, std::shared_ptr<apache::thrift::TProcessor> processor);
  void unregisterProcessor(const char* name);

  // A request from the network (the delivery thread): queued for a worker,
  // or dropped when stopped or full.
  void onRequest(const Guid& sender, const boost::intrusive_ptr<messaging::Buffer>& request)
      EXCLUDES(mutex_);
  // A request of this node's own client: queued; false when refused
  // (stopped, or the queue full).
  bool onLocalRequest(const boost::intrusive_ptr<messaging::Buffer>& request) EXCLUDES(mutex_);

  TProcessorMap& processorMap() { return processorMap_; }

  // Whether the server takes requests (between start() and stop()).
  bool isRunning() EXCLUDES(mutex_);

  // Runs one request as a worker does: `local` for a request of this node's
  // own client. Workers call it; the fuzz target calls it on its own thread.
  void handleRequest(const Guid& sender, bool local,
                     const boost::intrusive_ptr<messaging::Buffer>& request) EXCLUDES(mutex_);

 private:
  bool submit(const Guid& sender, bool local,
              const boost::intrusive_ptr<messaging::Buffer>& request) EXCLUDES(mutex_);
  bool admitted(const Guid& sender) EXCLUDES(mutex_);
  // Writes the answer for a service without a processor; false when nothing
  // is to be sent.
  bool unknownMethod(const Guid& sender, apache::thrift::protocol::TProtocol& in,
                     apache::thrift::protocol::TProtocol& out);
  // Replaces what a failed processor wrote after the outer header (`kept`
  // bytes) with an application exception, for a two-way request; false when
  // nothing is to be sent.
  bool answerFailure(const Guid& sender, const std::shared_ptr<TBufferTransport>& transport,
                     std::uint64_t innerOffset, std::uint64_t kept, std::uint64_t correlator,
                     const std::string& service, const std::exception& failure);
  void sendReply(const Guid& sender, bool local,
                 const boost::intrusive_ptr<messaging::Buffer>& reply) EXCLUDES(mutex_);

  const boost::shared_ptr<KeldaLogger> logger_;
  const Guid nodeId_;
  TClient* const client_;
  TProcessorMap processorMap_;
  messaging::LogRateLimiter refusedLimiter_;
  messaging::LogRateLimiter junkLimiter_;
  messaging::LogRateLimiter fullLimiter_;
  messaging::LogRateLimiter failureLimiter_;

  kelda::Mutex mutex_;
  bool running_ GUARDED_BY(mutex_) = false;
  boost::shared_ptr<messaging::Session> session_ GUARDED_BY(mutex_);
  PeerCheck peerVerified_ GUARDED_BY(mutex_);
  // Made by the first start and kept (stopped) until destruction, so that a
  // delivery racing stop() never reaches a deleted executor.
  std::unique_ptr<kelda::Executor> executor_ GUARDED_BY(mutex_);
};

}  // namespace net::grpc
