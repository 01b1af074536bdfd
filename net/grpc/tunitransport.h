#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TTransport.h>
#include <boost/intrusive_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/thriftio/thriftdeserializer.h"
#include "net/grpc/genericinvocation.h"

namespace net::grpc {

class GroupRpcServiceImpl;

// The transport under a generated Thrift client that calls one service on
// one node through group RPC. Each message the client begins makes a new
// invocation (current()); writeEnd() starts it; reads block until it has
// ended and then serve its reply, or throw its failure.
//
// One call at a time, on the calling thread. Holds the service
// implementation alive as long as it lives.
class TUniTransport : public apache::thrift::transport::TTransport {
 public:
  // The invocation of a call through this transport: keeps the reply's
  // transport for the generated client to read.
  class RawInvocation : public GenericInvocation {
   public:
    using GenericInvocation::GenericInvocation;

    void receiveResponse(const std::shared_ptr<TBufferTransport>& transport) override
        REQUIRES(mutex());

    // Waits until the call has ended; throws its failure, else returns the
    // reply's transport (positioned at the inner message).
    std::shared_ptr<TBufferTransport> getResponseTransport() EXCLUDES(mutex());

   private:
    std::shared_ptr<TBufferTransport> responseTransport_ GUARDED_BY(mutex());
  };

  // `timeoutMicros` bounds every call's wait for its reply.
  TUniTransport(std::shared_ptr<GroupRpcServiceImpl> service, const Guid& target,
                const char* serviceName, std::int64_t timeoutMicros);
  ~TUniTransport() override;
  TUniTransport(const TUniTransport&) = delete;
  TUniTransport& operator=(const TUniTransport&) = delete;

  bool isOpen() const override { return true; }
  bool peek() override { return isOpen(); }
  uint32_t read_virt(uint8_t* destination, uint32_t length) override;
  uint32_t readEnd() override { return 0; }
  void write_virt(const uint8_t* bytes, uint32_t length) override;
  // Starts the current invocation through the service's client side.
  uint32_t writeEnd() override;
  void flush() override {}
  const uint8_t* borrow_virt(uint8_t* buffer, uint32_t* length) override;
  void consume_virt(uint32_t length) override;
  const std::string getOrigin() const override { return "Unknown"; }

  // Makes the invocation of a new message (correlator 0 for a oneway
  // message, else the service's next one), makes it current and writes its
  // outer header. Throws std::bad_cast from the histogram setting.
  void makeInvocation(const std::string& method, apache::thrift::protocol::TMessageType type);

  // Waits for the current call's reply (throwing its failure) and announces
  // its size as the message size of this transport; returns the size.
  std::uint64_t prepareReplyRead();

  const boost::intrusive_ptr<RawInvocation>& current() const { return current_; }

 private:
  std::shared_ptr<TBufferTransport> response();

  boost::intrusive_ptr<RawInvocation> current_;
  const std::shared_ptr<GroupRpcServiceImpl> service_;
  const Guid target_;
  const std::string serviceName_;
  const std::int64_t timeoutMicros_;
};

// The binary protocol a generated client calls through: beginning a message
// makes the transport's invocation first; reading a reply bounds strings and
// containers by the reply's size and checks type bytes and the message type
// (as TReceiveProtocol does). Strict writing, non-strict reading.
class TUniProtocolShim : public messaging::CheckedBinaryProtocol {
 public:
  explicit TUniProtocolShim(std::shared_ptr<TUniTransport> transport);

  uint32_t writeMessageBegin_virt(const std::string& name,
                                  const apache::thrift::protocol::TMessageType type,
                                  const int32_t sequence) override;
  uint32_t readMessageBegin_virt(std::string& name, apache::thrift::protocol::TMessageType& type,
                                 int32_t& sequence) override;

 private:
  TUniTransport* const transport_;
};

}  // namespace net::grpc
