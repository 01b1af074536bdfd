/*
 * Carries a generated Thrift client's calls to a service on one target node and reads back the
 * replies. Writing a message header through the protocol shim makes a new invocation; later writes
 * fill its request, writeEnd() starts it, and reading waits for its reply. current_ holds the
 * latest invocation, so a client must finish reading one reply before it begins the next call.
 */
#include "net/grpc/tunitransport.h"

#include "net/grpc/grouprpcserviceimpl.h"

namespace net::grpc {

using apache::thrift::transport::TTransportException;

void TUniTransport::RawInvocation::receiveResponse(
    const std::shared_ptr<TBufferTransport>& transport) {
  // The generated client reads the reply itself, straight from the buffer.
  responseTransport_ = transport;
  // Must follow the store: it ends the wait in getResponseTransport(), which then returns
  // responseTransport_.
  complete();
}

std::shared_ptr<TBufferTransport> TUniTransport::RawInvocation::getResponseTransport() {
  waitAndRethrow();
  kelda::MutexLock lock(mutex());
  return responseTransport_;
}

TUniTransport::TUniTransport(std::shared_ptr<GroupRpcServiceImpl> service, const Guid& target,
                             const char* serviceName, std::int64_t timeoutMicros)
    : service_(std::move(service)),
      target_(target),
      serviceName_(serviceName),
      timeoutMicros_(timeoutMicros) {}

TUniTransport::~TUniTransport() = default;

std::shared_ptr<TBufferTransport> TUniTransport::response() {
  if (!current_) {
    throw TTransportException(TTransportException::NOT_OPEN, "No call to read the reply of");
  }
  auto transport = current_->getResponseTransport();
  if (!transport) {
    // A oneway call has no reply to read.
    throw TTransportException(TTransportException::END_OF_FILE, "No more data to read.");
  }
  return transport;
}

uint32_t TUniTransport::read_virt(uint8_t* destination, uint32_t length) {
  const uint32_t count = response()->read(destination, length);
  // Counts the bytes really read, which may be fewer than asked for, against the size set by
  // prepareReplyRead().
  countConsumedMessageBytes(count);
  return count;
}

void TUniTransport::write_virt(const uint8_t* bytes, uint32_t length) {
  // The message header makes the invocation, so bytes written before it would belong to no
  // request.
  if (!current_) {
    throw TTransportException(TTransportException::NOT_OPEN, "No message begun");
  }
  current_->requestTransport()->write(bytes, length);
}

uint32_t TUniTransport::writeEnd() {
  // Generated clients call this after the message's last field, so the request is complete when it
  // starts.
  if (current_) service_->startInvocation(current_);
  return 0;
}

const uint8_t* TUniTransport::borrow_virt(uint8_t* buffer, uint32_t* length) {
  return response()->borrow(buffer, length);
}

void TUniTransport::consume_virt(uint32_t length) {
  response()->consume(length);
  countConsumedMessageBytes(length);
}

void TUniTransport::makeInvocation(const std::string& method,
                                   apache::thrift::protocol::TMessageType type) {
  // With 0 the server's failure path knows that no answer is wanted.
  const std::uint64_t correlator =
      type == apache::thrift::protocol::T_ONEWAY ? 0 : service_->nextCorrelator();
  current_.reset(
      new RawInvocation(target_, serviceName_.c_str(), method.c_str(), correlator, timeoutMicros_));
  // The outer header has to lead the request; the shim writes the inner message header right after
  // this returns.
  current_->writeOuterHeader();
}

std::uint64_t TUniTransport::prepareReplyRead() {
  auto transport = response();
  const std::uint64_t remaining = transport->inputSize() - transport->readOffset();
  // Reset first, because updateKnownMessageSize() charges bytes already consumed to the new size,
  // and those of the previous reply would count against this one. The size is capped since Thrift
  // refuses one above its maximum. For a 500-byte reply read up to byte 40, the known size becomes
  // 460, while the method returns 500.
  resetConsumedMessageSize();
  updateKnownMessageSize(static_cast<long>(
      std::min<std::uint64_t>(remaining, static_cast<std::uint64_t>(getMaxMessageSize()))));
  return transport->inputSize();
}

TUniProtocolShim::TUniProtocolShim(std::shared_ptr<TUniTransport> transport)
    : CheckedBinaryProtocol(transport), transport_(transport.get()) {}

uint32_t TUniProtocolShim::writeMessageBegin_virt(const std::string& name,
                                                  const apache::thrift::protocol::TMessageType type,
                                                  const int32_t sequence) {
  // Must come before the base class writes: those bytes go to write_virt(), which needs the new
  // invocation and would otherwise add to the previous one.
  transport_->makeInvocation(name, type);
  return CheckedBinaryProtocol::writeMessageBegin(name, type, sequence);
}

uint32_t TUniProtocolShim::readMessageBegin_virt(std::string& name,
                                                 apache::thrift::protocol::TMessageType& type,
                                                 int32_t& sequence) {
  // Waits for the reply (or throws the call's failure), then bounds what the
  // generated client may read by the reply's size.
  const std::int32_t limit = receiveLimit(transport_->prepareReplyRead());
  // Set before the header is read, because the method name in it is itself a string whose length
  // comes from the reply.
  setStringSizeLimit(limit);
  setContainerSizeLimit(limit);
  const uint32_t read = CheckedBinaryProtocol::readMessageBegin(name, type, sequence);
  checkMessageType(type);  // before the generated client compares it
  return read;
}

}  // namespace net::grpc
