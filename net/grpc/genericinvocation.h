#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TTransportException.h>
#include <boost/intrusive_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/mutex.h"
#include "common/classlib/perfstats.h"
#include "common/thriftio/buffer.h"
#include "common/timer/timer.h"
#include "net/grpc/framing.h"

namespace net::grpc {

// One group RPC call: the request being written, the correlator, the
// time-out and, once the call has ended, its one outcome (a reply, an
// application exception or a transport exception).
//
// The client side (TClient) starts it and decides its outcome under mutex();
// the calling thread waits in waitAndRethrow(). Reference-counted through
// boost::intrusive_ptr (any thread may release the last reference).
class GenericInvocation {
 public:
  enum FailureKind { kNoFailure = 0, kApplicationFailure = 1, kTransportFailure = 2 };

  // A call of `method` of `service` on node `target`; `correlator` 0 marks a
  // oneway call. Sets up the latency measurement when it is switched on.
  // Throws std::bad_cast when the histogram setting does not convert.
  GenericInvocation(const Guid& target, const char* service, const char* method,
                    std::uint64_t correlator, std::int64_t timeoutMicros);
  // Records the latency when that has not happened yet.
  virtual ~GenericInvocation();
  GenericInvocation(const GenericInvocation&) = delete;
  GenericInvocation& operator=(const GenericInvocation&) = delete;

  bool isOneway() const { return correlator_ == 0; }
  const Guid& target() const { return target_; }
  const std::string& serviceName() const { return serviceName_; }
  const std::string& methodName() const { return methodName_; }
  std::uint64_t correlator() const { return correlator_; }
  std::int64_t timeoutMicros() const { return timeoutMicros_; }
  kelda::PerfStats::CollectionPoint* latencyPoint() const { return latencyPoint_; }

  // The transport the request is written into, and the request so far.
  const std::shared_ptr<TBufferTransport>& requestTransport() const { return requestTransport_; }
  boost::intrusive_ptr<messaging::Buffer> getRequestBuffer() const;
  // Writes the outer header {service, correlator} into the request.
  void writeOuterHeader();

  // The mutex under which the client starts, completes or fails the call.
  kelda::Mutex& mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }

  void setTimerHandle(const Timer::Handle& handle) REQUIRES(mutex_) { timerHandle_ = handle; }
  // Records the latency, then cancels the time-out task. REQUIRES: the timer
  // that gave the handle still exists.
  void stopTimerAndRecordLatency() REQUIRES(mutex_);

  // Takes the reply; `transport` is positioned at the reply's inner message.
  // The base reads it with readResult() and completes or fails the call.
  virtual void receiveResponse(const std::shared_ptr<TBufferTransport>& transport) REQUIRES(mutex_);

  void complete() REQUIRES(mutex_);
  void failWithApplicationException(const apache::thrift::TApplicationException& e)
      REQUIRES(mutex_);
  void failWithTransportException(const apache::thrift::transport::TTransportException& e)
      REQUIRES(mutex_);

  // Waits without limit until the call has ended; then throws a copy of its
  // stored exception, or returns for a reply. Not with mutex() held.
  void waitAndRethrow() EXCLUDES(mutex_);

  // Whether the call has ended. For tests and waiting helpers.
  bool isDone() EXCLUDES(mutex_);

 protected:
  // Reads the result structure of a type-2 reply; the base reads nothing.
  virtual void readResult(apache::thrift::protocol::TProtocol& protocol);

 private:
  friend void intrusive_ptr_add_ref(GenericInvocation* invocation) noexcept;
  friend void intrusive_ptr_release(GenericInvocation* invocation) noexcept;

  const Guid target_;
  const std::string serviceName_;
  const std::string methodName_;
  const std::uint64_t correlator_;
  const std::int64_t timeoutMicros_;
  const std::shared_ptr<TBufferTransport> requestTransport_;
  kelda::PerfStats::CollectionPoint* latencyPoint_ = nullptr;
  std::uint64_t startTime_ = 0;
  std::atomic<bool> latencyRecorded_{false};

  kelda::Mutex mutex_;
  kelda::CondVar doneCondition_;
  bool done_ GUARDED_BY(mutex_) = false;
  Timer::Handle timerHandle_ GUARDED_BY(mutex_);
  FailureKind failureKind_ GUARDED_BY(mutex_) = kNoFailure;
  apache::thrift::TApplicationException applicationException_ GUARDED_BY(mutex_);
  apache::thrift::transport::TTransportException transportException_ GUARDED_BY(mutex_);

  std::atomic<std::uint32_t> refCount_{0};
};

void intrusive_ptr_add_ref(GenericInvocation* invocation) noexcept;
void intrusive_ptr_release(GenericInvocation* invocation) noexcept;

}  // namespace net::grpc
