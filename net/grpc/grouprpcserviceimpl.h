#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <thrift/TProcessor.h>
#include <thrift/protocol/TProtocol.h>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/logger.h"
#include "net/grpc/genericinvocation.h"
#include "net/grpc/tclient.h"
#include "net/grpc/tserver.h"
#include "net/messaging/messageservice.h"
#include "net/messaging/sessioncallback.h"

namespace net::grpc {

class GroupRpcServiceImpl;

// The callback of session 11: hands every message, by its message flags, to
// the server (requests) or the client (replies) of the implementation.
// Messages are dropped while disabled and once the implementation is gone.
// Runs on the message service's delivery threads; throws nothing.
class MessageHandler : public messaging::SessionCallback {
 public:
  explicit MessageHandler(std::weak_ptr<GroupRpcServiceImpl> target) : target_(std::move(target)) {}

  void handle(const boost::intrusive_ptr<messaging::BufferVector>& message, const Guid& sender,
              std::uint32_t mflags) override;
  std::string name() const override { return "GroupRpcService"; }

  void enable() { enabled_.store(true, std::memory_order_release); }
  void disable() { enabled_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> enabled_{false};
  const std::weak_ptr<GroupRpcServiceImpl> target_;
};

// What GroupRpcService runs: joins session 11 on the message service, runs
// the server and the client, draws correlators and makes client protocols.
// Always owned through std::shared_ptr (transports keep it alive).
//
// Thread-safety: start(), stop() and the destructor from the owner's thread,
// never concurrently; everything else from any thread. A call on a stopped
// implementation, or racing its stop, fails with INTERRUPTED "Service shut
// down"; a message that arrives then is dropped.
class GroupRpcServiceImpl : public std::enable_shared_from_this<GroupRpcServiceImpl> {
 public:
  static constexpr std::uint32_t kServerThreads = 5;

  // `messageService` is not owned and must outlive the implementation. Seeds
  // the correlators from the wall clock: seconds since 1970 in the high half,
  // 1 in the low half.
  GroupRpcServiceImpl(const Guid& nodeId, messaging::MessageServiceInterface* messageService);
  // Stops what still runs.
  ~GroupRpcServiceImpl();
  GroupRpcServiceImpl(const GroupRpcServiceImpl&) = delete;
  GroupRpcServiceImpl& operator=(const GroupRpcServiceImpl&) = delete;

  // 0 when started; 1 when anything failed (logged at fatal "Exception during
  // startup: <text>", and everything undone).
  int start();
  // Safe on a partly started or stopped implementation.
  void stop();

  // Atomically the next correlator (the first is the seed plus one).
  std::uint64_t nextCorrelator();

  // Throws std::runtime_error "Service '<name>' is already bound".
  void registerProcessor(const char* name, std::shared_ptr<apache::thrift::TProcessor> processor);
  void unregisterProcessor(const char* name);
  void startInvocation(const boost::intrusive_ptr<GenericInvocation>& invocation);
  // A protocol through which a generated client calls `service` on `target`,
  // each call bounded by `timeoutMicros`.
  std::shared_ptr<apache::thrift::protocol::TProtocol> makeClientProtocol(
      const Guid& target, const char* service, std::int64_t timeoutMicros);

  // Routes a received message by its flags (1 server, 2 client; others
  // dropped). Throws nothing.
  void dispatch(const Guid& sender, std::uint32_t mflags,
                const boost::intrusive_ptr<messaging::Buffer>& buffer) noexcept;

  const Guid& nodeId() const { return nodeId_; }
  TServer& server() { return server_; }
  TClient& client() { return client_; }

  // For tests: sets the correlator counter (the next correlator is `value`+1).
  void setCorrelatorCounterForTesting(std::uint64_t value) { correlatorCounter_.store(value); }

 private:
  const boost::shared_ptr<KeldaLogger> logger_;
  const Guid nodeId_;
  messaging::MessageServiceInterface* const messageService_;
  boost::shared_ptr<MessageHandler> handler_;
  boost::shared_ptr<messaging::Session> session_;
  std::atomic<std::uint64_t> correlatorCounter_;
  // Destroyed in reverse: the client, then the server.
  TServer server_;
  TClient client_;
};

}  // namespace net::grpc
