/*
 * Takes group RPC requests from the network or from this node's own client, queues them on an
 * executor and answers them from its workers. submit() queues a request; handleRequest() checks
 * the sender, copies the outer header into the reply, runs the processor registered for the
 * service and passes the result to sendReply(). One mutex covers the running flag, session, peer
 * check and executor pointer, and is released before the executor, the peer check or the session
 * is called. Requests are queued only after start(), and stop() clears the registrations, so
 * services must be registered again before a restart.
 */
#include "net/grpc/tserver.h"

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>
#include <boost/format.hpp>

#include "common/classlib/clock.h"
#include "net/grpc/framing.h"
#include "net/grpc/tclient.h"

namespace net::grpc {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;

namespace {

// Lines about one hostile or broken sender: a few per 10 seconds.
constexpr std::uint32_t kSenderLogBurst = 10;
constexpr std::uint64_t kSenderLogWindowMicros = 10'000'000;

}  // namespace

TServer::TServer(const Guid& nodeId, TClient* client)
    : logger_(getLogger(__FILE__)),
      nodeId_(nodeId),
      client_(client),
      refusedLimiter_(kSenderLogBurst, kSenderLogWindowMicros),
      junkLimiter_(kSenderLogBurst, kSenderLogWindowMicros),
      fullLimiter_(kSenderLogBurst, kSenderLogWindowMicros),
      failureLimiter_(kSenderLogBurst, kSenderLogWindowMicros) {}

TServer::~TServer() {
  stop();
}

// The executor is made once and reused by later starts, with the thread count of the first. It
// starts outside the mutex and before running_ is set, so submit() never queues on workers that
// have not been started; if starting throws, running_ stays false and the session is not kept.
void TServer::start(std::uint32_t threads, boost::shared_ptr<messaging::Session> session,
                    PeerCheck peerVerified) {
  kelda::Executor* executor = nullptr;
  {
    kelda::MutexLock lock(mutex_);
    if (running_) return;
    if (!executor_) {
      executor_ = std::make_unique<kelda::Executor>("GrpcServer", threads, kMaxQueuedRequests);
    }
    executor = executor_.get();
  }
  executor->start();
  kelda::MutexLock lock(mutex_);
  session_ = std::move(session);
  peerVerified_ = std::move(peerVerified);
  running_ = true;
}

void TServer::stop() {
  kelda::Executor* executor = nullptr;
  boost::shared_ptr<messaging::Session> session;
  PeerCheck check;
  {
    kelda::MutexLock lock(mutex_);
    // Cleared first, so that new requests are refused before the executor is stopped.
    running_ = false;
    executor = executor_.get();
    // Swapped into locals, so that both are released at the end of this method, outside the mutex
    // and after the workers have stopped.
    session.swap(session_);
    check.swap(peerVerified_);
  }
  // Queued requests are dropped; running ones finish first.
  if (executor != nullptr) executor->stop();
  // Comes after the workers have stopped, so a request still running can look up its processor.
  processorMap_.clear();
}

bool TServer::isRunning() {
  kelda::MutexLock lock(mutex_);
  return running_;
}

void TServer::registerProcessor(const char* name,
                                std::shared_ptr<apache::thrift::TProcessor> processor) {
  // When the name is taken, the earlier processor stays registered.
  if (!processorMap_.add(name, std::move(processor))) {
    throw std::runtime_error((boost::format("Service '%1%' is already bound") % name).str());
  }
}

void TServer::unregisterProcessor(const char* name) {
  processorMap_.remove(name);
}

void TServer::onRequest(const Guid& sender,
                        const boost::intrusive_ptr<messaging::Buffer>& request) {
  submit(sender, false, request);
}

bool TServer::onLocalRequest(const boost::intrusive_ptr<messaging::Buffer>& request) {
  // The local mark lets the request past admitted() and routes its reply through the client
  // instead of the session.
  return submit(nodeId_, true, request);
}

bool TServer::submit(const Guid& sender, bool local,
                     const boost::intrusive_ptr<messaging::Buffer>& request) {
  kelda::Executor* executor = nullptr;
  {
    kelda::MutexLock lock(mutex_);
    if (!running_) return false;
    executor = executor_.get();
  }
  // The executor outlives every stop(); a stopped one refuses the task.
  if (executor->submit([this, sender, local, request] { handleRequest(sender, local, request); })) {
    return true;
  }
  if (fullLimiter_.allowLine(logger_, LogLevel::warn, kelda::monotonicMicros(),
                             "dropped requests")) {
    KELDA_LOG(logger_, LogLevel::warn,
              "Dropping a request from %1%: %2% requests are waiting already", sender,
              kMaxQueuedRequests);
  }
  return false;
}

bool TServer::admitted(const Guid& sender) {
  // Only the in-process path carries this node's own requests.
  if (sender == nodeId_) {
    if (refusedLimiter_.allowLine(logger_, LogLevel::warn, kelda::monotonicMicros(),
                                  "refused requests")) {
      KELDA_LOG(logger_, LogLevel::warn,
                "Dropping a request from the network that claims this node's identifier %1%",
                sender);
    }
    return false;
  }
  // A copy, so that the check runs without the mutex and stays callable when stop() swaps the
  // member out meanwhile.
  PeerCheck check;
  {
    kelda::MutexLock lock(mutex_);
    check = peerVerified_;
  }
  bool verified = false;
  try {
    // An empty check, as after stop(), counts as not verified.
    verified = check && check(sender);
  } catch (const std::exception&) {
    verified = false;  // a message service that stopped verifies nobody
  }
  if (!verified && refusedLimiter_.allowLine(logger_, LogLevel::warn, kelda::monotonicMicros(),
                                             "refused requests")) {
    KELDA_LOG(logger_, LogLevel::warn, "Refusing a request from %1%: not a verified peer", sender);
  }
  return verified;
}

void TServer::handleRequest(const Guid& sender, bool local,
                            const boost::intrusive_ptr<messaging::Buffer>& request) {
  if (!local && !admitted(sender)) return;
  auto transport = std::make_shared<TBufferTransport>();
  OuterHeader header;
  try {
    transport->setInput(request);
    header.read(transport);
    // Written before the processor runs, so that the reply opens with the outer header and the
    // inner message follows it.
    header.write(transport);
  } catch (const std::exception& e) {
    if (junkLimiter_.allowLine(logger_, LogLevel::warn, kelda::monotonicMicros(),
                               "junk request headers")) {
      KELDA_LOG(logger_, LogLevel::warn, "Received a junk outer request header from %1%: %2%",
                sender, e.what());
    }
    return;
  }
  auto processor = processorMap_.lookup(header.serviceName);
  auto protocol = makeReceiveProtocol(transport);
  // Both mark where the inner message begins: `kept` in the reply, `innerOffset` in the request.
  // If the outer header took 30 bytes of each, a reply still 30 bytes long at the end holds no
  // answer.
  const std::uint64_t kept = transport->getOutputBuffer()->size();
  const std::uint64_t innerOffset = transport->readOffset();
  bool answer = false;
  try {
    // The sender as the connection context: a processor whose calls matter
    // (a commit cannot be undone) says in its log who asked.
    answer = processor ? processor->process(protocol, protocol, const_cast<Guid*>(&sender))
                       : unknownMethod(sender, *protocol, *protocol);
  } catch (const std::exception& e) {
    // Writing the answer can throw as well; caught here, that failure does not leave the worker's
    // task.
    try {
      answer = answerFailure(sender, transport, innerOffset, kept, header.correlator,
                             header.serviceName, e);
    } catch (const std::exception& again) {
      KELDA_LOG(logger_, LogLevel::error, "Unable to answer a failed request from %1%: %2%", sender,
                again.what());
      answer = false;
    }
  }
  // The size test covers oneway calls: they can report success with nothing written after the
  // outer header, and no reply is sent.
  if (answer && transport->getOutputBuffer()->size() > kept) {
    sendReply(sender, local, transport->getOutputBuffer());
  }
}

bool TServer::unknownMethod(const Guid& sender, TProtocol& in, TProtocol& out) {
  try {
    std::string method;
    TMessageType type;
    std::int32_t sequence = 0;
    // Only the message header is read, for the name and sequence number that the answer repeats;
    // the arguments stay unread.
    in.readMessageBegin(method, type, sequence);
    // True with nothing written: the size test in handleRequest() then holds the reply back.
    if (type == apache::thrift::protocol::T_ONEWAY) return true;
    out.writeMessageBegin(method, apache::thrift::protocol::T_EXCEPTION, sequence);
    TApplicationException(TApplicationException::UNKNOWN_METHOD).write(&out);
    out.writeMessageEnd();
    return true;
  } catch (const std::exception& e) {
    if (junkLimiter_.allowLine(logger_, LogLevel::warn, kelda::monotonicMicros(),
                               "unanswerable requests")) {
      KELDA_LOG(logger_, LogLevel::warn, "Unable to construct UNKNOWN_METHOD response for %1%: %2%",
                sender, e.what());
    }
    // False also drops whatever was written before the exception, as handleRequest() then sends
    // nothing.
    return false;
  }
}

bool TServer::answerFailure(const Guid& sender, const std::shared_ptr<TBufferTransport>& transport,
                            std::uint64_t innerOffset, std::uint64_t kept, std::uint64_t correlator,
                            const std::string& service, const std::exception& failure) {
  // The inner header again, from a reader of its own: the processor's reader
  // stopped somewhere inside the message.
  std::string method;
  TMessageType type = apache::thrift::protocol::T_CALL;
  std::int32_t sequence = 0;
  try {
    auto again = std::make_shared<TBufferTransport>();
    // The same input with a read position of its own; skipping `innerOffset` bytes passes the
    // outer header.
    again->setInput(transport->input());
    again->consume(static_cast<uint32_t>(innerOffset));
    makeReceiveProtocol(again)->readMessageBegin(method, type, sequence);
  } catch (const std::exception&) {
    // Answered without a name (the caller looks at the type first); the type
    // read may be no message type at all.
    method.clear();
    // T_CALL gets past the oneway test below, so a request with an unreadable inner header is
    // still answered if its correlator is not 0.
    type = apache::thrift::protocol::T_CALL;
    sequence = 0;
  }
  if (failureLimiter_.allowLine(logger_, LogLevel::warn, kelda::monotonicMicros(),
                                "failed requests")) {
    KELDA_LOG(logger_, LogLevel::warn, "Processor of service %1% failed on a request from %2%: %3%",
              service, sender, failure.what());
  }
  // The client side gives oneway calls the correlator 0, so this holds even when the type could
  // not be read.
  if (correlator == 0 || type == apache::thrift::protocol::T_ONEWAY) return false;
  // Thrift's protocol and transport exceptions are taken as a sign of an unreadable request; any
  // other exception is reported as an internal error.
  const bool malformed =
      dynamic_cast<const apache::thrift::protocol::TProtocolException*>(&failure) != nullptr ||
      dynamic_cast<const apache::thrift::transport::TTransportException*>(&failure) != nullptr;
  // Never partial output: only the echoed outer header stays.
  transport->truncateOutput(kept);
  apache::thrift::protocol::TBinaryProtocol out(transport);
  out.writeMessageBegin(method, apache::thrift::protocol::T_EXCEPTION, sequence);
  TApplicationException(
      malformed ? TApplicationException::PROTOCOL_ERROR : TApplicationException::INTERNAL_ERROR,
      failure.what())
      .write(&out);
  out.writeMessageEnd();
  return true;
}

void TServer::sendReply(const Guid& sender, bool local,
                        const boost::intrusive_ptr<messaging::Buffer>& reply) {
  if (local) {
    // Runs on the thread that handled the request, without the mutex.
    client_->onLocalResponse(reply);
    return;
  }
  boost::shared_ptr<messaging::Session> session;
  {
    kelda::MutexLock lock(mutex_);
    // The copy keeps the session alive through send() while stop() may drop the server's own
    // reference.
    session = session_;
  }
  boost::system::error_code error;
  if (!session) return;  // stopped meanwhile: the caller's time-out ends the call
  // The request has already run, so a failed send is only logged; nothing here tries again.
  if (!session->send(reply, sender, kReplyFlags, error)) {
    KELDA_LOG(logger_, LogLevel::info, "Failed to send the response to %1%: %2%", sender,
              error.message());
  }
}

}  // namespace net::grpc
