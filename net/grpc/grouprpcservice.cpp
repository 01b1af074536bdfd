/*
 * Joins a node's RPC server and client to one messaging session and routes incoming messages
 * between them. A message passes from MessageHandler to dispatch(), which hands requests to the
 * server and replies to the client by their flags; outgoing calls go straight to the client.
 * GroupRpcService is the outer shell: it tracks whether the service is started and forwards the
 * rest to the shared implementation. Messages are let in after both sides have started and shut
 * out before either stops.
 */
#include "net/grpc/grouprpcservice.h"

#include <chrono>

#include <boost/make_shared.hpp>

#include "net/grpc/grouprpcserviceimpl.h"
#include "net/grpc/tunitransport.h"

namespace net::grpc {

void MessageHandler::handle(const boost::intrusive_ptr<messaging::BufferVector>& message,
                            const Guid& sender, std::uint32_t mflags) {
  // Outside the span between enable() and disable() messages are dropped, so none reaches a server
  // or client that is not yet started.
  if (!enabled_.load(std::memory_order_acquire)) return;
  // A weak reference, because the implementation owns the handler: a strong one back would form a
  // cycle. The locked pointer keeps the implementation alive during dispatch().
  auto target = target_.lock();
  if (!target || !message || message->bufferCount() == 0) return;
  target->dispatch(sender, mflags, *message->begin());
}

// The correlator counter starts with the seconds since the epoch in its upper 32 bits and 1 in the
// lower. Built at second 1000, it holds (1000 << 32) | 1 and the first correlator given out ends
// in 2. An instance built in a later second thus starts higher, which keeps late replies to an
// earlier one from matching.
GroupRpcServiceImpl::GroupRpcServiceImpl(const Guid& nodeId,
                                         messaging::MessageServiceInterface* messageService)
    : logger_(getLogger("net.grpc.GroupRpcService")),
      nodeId_(nodeId),
      messageService_(messageService),
      correlatorCounter_(
          (static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count())
           << 32) |
          1u),
      server_(nodeId, &client_),
      client_(nodeId, &server_) {}

GroupRpcServiceImpl::~GroupRpcServiceImpl() {
  // Workers of the server reach the client: both stop before either goes.
  stop();
}

// The object must be held by a shared_ptr, or the handler's weak reference is empty and every
// message is dropped. The session is joined first because both sides need it; enabling the handler
// comes last.
int GroupRpcServiceImpl::start() {
  try {
    handler_ = boost::make_shared<MessageHandler>(weak_from_this());
    messaging::SessionOptions options;
    options.flags = kSessionFlags;
    session_ = messageService_->joinSession(kSessionId, handler_, options);
    messaging::MessageServiceInterface* service = messageService_;
    // Captures the service pointer and not this, so the check stays valid as long as the message
    // service does.
    server_.start(kServerThreads, session_,
                  [service](const Guid& node) { return service->isPeerVerified(node); });
    client_.start(1, session_);
    handler_->enable();
    return 0;
  } catch (const std::exception& e) {
    KELDA_LOG(logger_, LogLevel::fatal, "Exception during startup: %1%", e.what());
    stop();
    return 1;
  }
}

// Also clears up after a start that failed half way, so handler_ may be null. Input is shut off
// first, and the session is released after both of its users have stopped.
void GroupRpcServiceImpl::stop() {
  if (handler_) handler_->disable();
  handler_.reset();
  server_.stop();
  client_.stop();
  session_.reset();
}

std::uint64_t GroupRpcServiceImpl::nextCorrelator() {
  // fetch_add returns the value before the addition; the 1 added here makes the result equal to
  // the new counter value.
  return correlatorCounter_.fetch_add(1) + 1;
}

void GroupRpcServiceImpl::registerProcessor(const char* name,
                                            std::shared_ptr<apache::thrift::TProcessor> processor) {
  server_.registerProcessor(name, std::move(processor));
}

void GroupRpcServiceImpl::unregisterProcessor(const char* name) {
  server_.unregisterProcessor(name);
}

void GroupRpcServiceImpl::startInvocation(
    const boost::intrusive_ptr<GenericInvocation>& invocation) {
  client_.startInvocation(invocation);
}

std::shared_ptr<apache::thrift::protocol::TProtocol> GroupRpcServiceImpl::makeClientProtocol(
    const Guid& target, const char* service, std::int64_t timeoutMicros) {
  auto transport =
      std::make_shared<TUniTransport>(shared_from_this(), target, service, timeoutMicros);
  return std::make_shared<TUniProtocolShim>(transport);
}

// Flags are compared whole, not bit by bit: 0x101 contains the request bit but reaches neither
// side.
void GroupRpcServiceImpl::dispatch(const Guid& sender, std::uint32_t mflags,
                                   const boost::intrusive_ptr<messaging::Buffer>& buffer) noexcept {
  // Nothing may reach the delivery thread: a failure drops the message.
  try {
    if (mflags == kRequestFlags) {
      server_.onRequest(sender, buffer);
    } else if (mflags == kReplyFlags) {
      client_.onResponse(sender, buffer);
    }
  } catch (...) {
  }
}

GroupRpcService::GroupRpcService(const Guid& nodeId,
                                 net::messaging::MessageServiceInterface* messageService)
    : ManagedService("Group RPC Service"),
      impl_(std::make_shared<GroupRpcServiceImpl>(nodeId, messageService)) {}

GroupRpcService::~GroupRpcService() = default;

int GroupRpcService::start() {
  if (isStarted()) return 0;
  const int result = impl_->start();
  // A failed start leaves the service marked as stopped, so start() can be tried again.
  setStarted(result == 0);
  return result;
}

int GroupRpcService::stop() {
  if (isStarted()) {
    impl_->stop();
    setStarted(false);
  }
  return 0;
}

void GroupRpcService::registerProcessor(const char* name,
                                        std::shared_ptr<apache::thrift::TProcessor> processor) {
  impl_->registerProcessor(name, std::move(processor));
}

void GroupRpcService::unregisterProcessor(const char* name) {
  impl_->unregisterProcessor(name);
}

void GroupRpcService::startInvocation(const boost::intrusive_ptr<GenericInvocation>& invocation) {
  impl_->startInvocation(invocation);
}

std::shared_ptr<apache::thrift::protocol::TProtocol> GroupRpcService::makeClientProtocol(
    const Guid& target, const char* service, std::int64_t timeoutMicros) {
  return impl_->makeClientProtocol(target, service, timeoutMicros);
}

}  // namespace net::grpc
