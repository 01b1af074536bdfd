#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TTransport.h>
#include <boost/intrusive_ptr.hpp>

#include "common/thriftio/buffer.h"
#include "common/thriftio/thriftdeserializer.h"

// What one group RPC message holds on messaging session 11: the message flags
// that tell a request from a reply, the outer header (service name and the
// call's correlator) written as a Thrift message header, then the inner Thrift
// message of the generated client or processor.
namespace net::grpc {

// The messaging session that carries group RPC.
constexpr std::uint32_t kSessionId = 11;
// Join flags: the forwarding protocol stack.
constexpr std::uint32_t kSessionFlags = 0x08;
// Message flags, compared for equality.
constexpr std::uint32_t kRequestFlags = 1;
constexpr std::uint32_t kReplyFlags = 2;

class TBufferTransport;

// The outer header {service name, correlator}. A correlator of 0 marks a
// oneway call (no reply expected).
struct OuterHeader {
  std::string serviceName;
  std::uint64_t correlator = 0;

  // Writes the header at the transport's write position: a versioned Thrift
  // message header (type 1, call) with the service name and the correlator's
  // high half as sequence id, then its low half as 4 big-endian bytes.
  // Throws what the transport's write throws.
  void write(const std::shared_ptr<apache::thrift::transport::TTransport>& transport) const;

  // Reads the header at the transport's read position, which then is the first
  // byte of the inner message. Accepts the unversioned header form too; the
  // message type is ignored. Throws TTransportException END_OF_FILE "No more
  // data to read." for a message too short, TProtocolException BAD_VERSION or
  // NEGATIVE_SIZE for a malformed header, SIZE_LIMIT for a name longer than the
  // message.
  void read(const std::shared_ptr<TBufferTransport>& transport);
};

// The Thrift transport over one received message (read in place from its one
// buffer) and one outgoing message (written into one growing buffer).
//
// A received buffer is announced to Thrift as the whole message
// (updateKnownMessageSize) and every byte read or consumed is counted, so that
// container counts beyond what remains fail before anything is allocated; the
// protocols made by makeReceiveProtocol() also bound string lengths by the
// message's size.
//
// One thread at a time.
class TBufferTransport : public apache::thrift::transport::TTransport {
 public:
  TBufferTransport();
  ~TBufferTransport() override;
  TBufferTransport(const TBufferTransport&) = delete;
  TBufferTransport& operator=(const TBufferTransport&) = delete;

  bool isOpen() const override { return true; }
  bool peek() override { return isOpen(); }
  void open() override {}
  void close() override {}
  // Copies min(length, remaining) bytes; 0 at the end.
  uint32_t read_virt(uint8_t* destination, uint32_t length) override;
  uint32_t readEnd() override { return 0; }
  // Appends to the output buffer. Throws std::bad_alloc.
  void write_virt(const uint8_t* bytes, uint32_t length) override;
  uint32_t writeEnd() override { return 0; }
  void flush() override {}
  // All that remains, without consuming, when at least *length bytes remain;
  // null otherwise.
  const uint8_t* borrow_virt(uint8_t* buffer, uint32_t* length) override;
  // Throws TTransportException BAD_ARGS "Attempt to consume() past end of
  // buffer" (and does not move) when length exceeds what remains.
  void consume_virt(uint32_t length) override;
  const std::string getOrigin() const override { return "Unknown"; }

  // Reads `input` from its first byte from now on; the transport holds it.
  // Throws TTransportException END_OF_FILE when the buffer is larger than
  // Thrift's message size limit.
  void setInput(const boost::intrusive_ptr<messaging::Buffer>& input);
  // The size of the input buffer; 0 without one.
  std::uint64_t inputSize() const;
  // Bytes of the input read or consumed so far.
  std::uint64_t readOffset() const;
  // The input buffer; empty until setInput().
  const boost::intrusive_ptr<messaging::Buffer>& input() const { return input_; }

  // The output buffer; its size is the number of bytes written so far.
  boost::intrusive_ptr<messaging::Buffer> getOutputBuffer() const;
  // Keeps only the first `size` bytes written (at most what was written).
  // Throws std::bad_alloc.
  void truncateOutput(std::uint64_t size);

 private:
  boost::intrusive_ptr<messaging::Buffer> input_;
  const std::uint8_t* readPos_ = nullptr;
  const std::uint8_t* readEnd_ = nullptr;
  boost::intrusive_ptr<messaging::OStreamBuffer> output_;
};

// The Thrift binary protocol over a received message: non-strict reading,
// strict writing, strings and containers bounded by the message's size, type
// bytes checked (CheckedBinaryProtocol), and a message header whose type is
// not call, reply, exception or oneway refused with TProtocolException
// INVALID_DATA (such values are no TMessageType or TType, and nobody may load
// them as one).
class TReceiveProtocol : public messaging::CheckedBinaryProtocol {
 public:
  explicit TReceiveProtocol(const std::shared_ptr<TBufferTransport>& transport);

  uint32_t readMessageBegin_virt(std::string& name, apache::thrift::protocol::TMessageType& type,
                                 int32_t& sequence) override;
};

// A TReceiveProtocol over `transport`, limited by its input's size.
std::shared_ptr<apache::thrift::protocol::TProtocol> makeReceiveProtocol(
    const std::shared_ptr<TBufferTransport>& transport);

// Throws TProtocolException INVALID_DATA when the value stored in `type` (as
// a reader wrote it from the wire) is not one of the four message types.
void checkMessageType(const apache::thrift::protocol::TMessageType& type);

// The string and container limit for a received message of `size` bytes: the
// size itself, at least 1 (0 would mean no limit) and at most INT32_MAX.
std::int32_t receiveLimit(std::uint64_t size);

}  // namespace net::grpc
