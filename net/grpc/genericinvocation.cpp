/*
 * Carries one RPC call from its request buffer to its outcome and measures how long it took. A
 * reply or a failure is stored first, then complete() marks the call ended and wakes the thread in
 * waitAndRethrow(), which returns or throws according to the stored failure kind. The outcome is
 * guarded by mutex_: the methods that set it expect the caller to hold the lock, while
 * waitAndRethrow() and isDone() take it themselves.
 */
#include "net/grpc/genericinvocation.h"

#include <thrift/protocol/TBinaryProtocol.h>

#include "net/grpc/latencystats.h"

namespace net::grpc {

using apache::thrift::TApplicationException;
using apache::thrift::transport::TTransportException;

GenericInvocation::GenericInvocation(const Guid& target, const char* service, const char* method,
                                     std::uint64_t correlator, std::int64_t timeoutMicros)
    : target_(target),
      serviceName_(service),
      methodName_(method),
      correlator_(correlator),
      timeoutMicros_(timeoutMicros),
      requestTransport_(std::make_shared<TBufferTransport>()) {
  // With the setting off (the default) this is one read of the kept value.
  if (!histogramEnabled() || !kelda::PerfStats::instance().isEnabled()) return;
  latencyPoint_ = makeLatencyPoint(*this);
  if (latencyPoint_ == nullptr) return;
  // The origin is logged while the point has no samples, so several calls started before the first
  // one is recorded may each log it.
  if (latencyPoint_->sampleCount() == 0) logLatencyPointOrigin(*this, latencyPoint_->name());
  kelda::now(startTime_);
}

GenericInvocation::~GenericInvocation() {
  // Time-outs, failed sends, shutdowns and oneway calls end here.
  if (latencyPoint_ != nullptr && !latencyRecorded_.exchange(true)) {
    latencyPoint_->recordSince(startTime_);
  }
}

boost::intrusive_ptr<messaging::Buffer> GenericInvocation::getRequestBuffer() const {
  return requestTransport_->getOutputBuffer();
}

void GenericInvocation::writeOuterHeader() {
  OuterHeader{serviceName_, correlator_}.write(requestTransport_);
}

void GenericInvocation::stopTimerAndRecordLatency() {
  if (latencyPoint_ != nullptr && !latencyRecorded_.exchange(true)) {
    latencyPoint_->recordSince(startTime_);
  }
  timerHandle_.cancel();
}

void GenericInvocation::receiveResponse(const std::shared_ptr<TBufferTransport>& transport) {
  // Whatever standard exception reading throws, also from an overridden readResult(), becomes a
  // failure of the call, so the waiting thread is woken instead of left blocked.
  try {
    auto protocol = makeReceiveProtocol(transport);
    std::string name;
    apache::thrift::protocol::TMessageType type;
    std::int32_t sequence = 0;
    protocol->readMessageBegin(name, type, sequence);
    if (type == apache::thrift::protocol::T_EXCEPTION) {
      TApplicationException e;
      e.read(protocol.get());
      failWithApplicationException(e);
      return;
    }
    if (type != apache::thrift::protocol::T_REPLY) {
      // Skipping reads through the unwanted body. If that body is cut short, skip() throws and the
      // call fails with MISSING_RESULT instead of this type.
      protocol->skip(apache::thrift::protocol::T_STRUCT);
      failWithApplicationException(
          TApplicationException(TApplicationException::INVALID_MESSAGE_TYPE));
      return;
    }
    if (name != methodName_) {
      protocol->skip(apache::thrift::protocol::T_STRUCT);
      failWithApplicationException(TApplicationException(TApplicationException::WRONG_METHOD_NAME));
      return;
    }
    // The result is read before complete(), so a call never counts as ended with a half-read
    // result.
    readResult(*protocol);
    complete();
  } catch (const std::exception& e) {
    failWithApplicationException(
        TApplicationException(TApplicationException::MISSING_RESULT,
                              std::string("Failed to read response: ") + e.what()));
  }
}

void GenericInvocation::readResult(apache::thrift::protocol::TProtocol& /*protocol*/) {}

void GenericInvocation::complete() {
  done_ = true;
  doneCondition_.notifyAll();
}

void GenericInvocation::failWithApplicationException(const TApplicationException& e) {
  // The exception and its kind must be in place before complete() announces the end.
  applicationException_ = e;
  failureKind_ = kApplicationFailure;
  complete();
}

void GenericInvocation::failWithTransportException(const TTransportException& e) {
  transportException_ = e;
  failureKind_ = kTransportFailure;
  complete();
}

void GenericInvocation::waitAndRethrow() {
  // The flag is tested before each wait, so a call that has already ended returns at once and a
  // spurious wake-up just waits again.
  kelda::MutexLock lock(mutex_);
  while (!done_) doneCondition_.wait(lock);
  // Throwing a copy keeps the stored exception, so a further call gives the same outcome.
  if (failureKind_ == kApplicationFailure) throw TApplicationException(applicationException_);
  if (failureKind_ == kTransportFailure) throw TTransportException(transportException_);
}

bool GenericInvocation::isDone() {
  kelda::MutexLock lock(mutex_);
  return done_;
}

void intrusive_ptr_add_ref(GenericInvocation* invocation) noexcept {
  // The count starts at 0, so the first intrusive_ptr brings it to 1. Relaxed order is enough
  // because the caller already has access to the object.
  invocation->refCount_.fetch_add(1, std::memory_order_relaxed);
}

void intrusive_ptr_release(GenericInvocation* invocation) noexcept {
  // fetch_sub returns the old value, so 1 means the last reference. Acquire-release order makes
  // other threads' earlier writes visible before the delete.
  if (invocation->refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete invocation;
}

}  // namespace net::grpc
