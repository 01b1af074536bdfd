#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TVirtualProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <boost/noncopyable.hpp>

#include "common/thriftio/buffervector.h"

namespace net {
namespace messaging {

// The Thrift binary protocol for reading outside input: every type byte (of
// a field header or a container header) is checked against the types Thrift
// knows before it becomes a TType, so a byte such as 0x46 is refused with a
// TProtocolException (INVALID_DATA) rather than stored in the enumeration,
// whose range it exceeds. Everything else is the binary protocol's.
class CheckedBinaryProtocol
    : public apache::thrift::protocol::TVirtualProtocol<
          CheckedBinaryProtocol,
          apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TTransport>> {
 public:
  explicit CheckedBinaryProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport)
      : TVirtualProtocol(std::move(transport)) {}

  std::uint32_t readFieldBegin(std::string& name, apache::thrift::protocol::TType& fieldType,
                               std::int16_t& fieldId);
  std::uint32_t readMapBegin(apache::thrift::protocol::TType& keyType,
                             apache::thrift::protocol::TType& valueType, std::uint32_t& size);
  std::uint32_t readListBegin(apache::thrift::protocol::TType& elementType, std::uint32_t& size);
  std::uint32_t readSetBegin(apache::thrift::protocol::TType& elementType, std::uint32_t& size);

 private:
  // Reads one type byte; throws TProtocolException INVALID_DATA for a byte
  // that names no Thrift type.
  std::uint32_t readType(apache::thrift::protocol::TType& type);
  // Reads a container's 32-bit count and checks it as the binary protocol
  // does (negative, above the container limit).
  std::uint32_t readCount(std::uint32_t& size);
};

// Reads Thrift binary-protocol values from a received message, in place.
// One reader serves many messages: reset() points it at the next one.
//
// Every message is outside input. The reader therefore caps every string,
// binary and container count it reads at the length of the message, so a
// short payload that announces a huge count fails with a protocol error
// instead of allocating the count first; and each reset() starts Thrift's
// per-transport message-size accounting afresh, so a long-lived reader never
// runs into Thrift's 100 MiB limit.
//
// Errors: a read past the end throws apache::thrift::transport::
// TTransportException; a negative or too large count, a type byte that names
// no Thrift type, or nesting deeper than the protocol allows, throws
// apache::thrift::protocol::TProtocolException.
// Both derive from std::exception. After an error the reader stays usable
// for the next reset().
//
// Thread-safety: none; one thread at a time (the owning event loop's).
class ThriftDeserializer : private boost::noncopyable {
 public:
  using Protocol = CheckedBinaryProtocol;

  // A reader over no bytes.
  ThriftDeserializer();
  ~ThriftDeserializer();

  // Reads from the `size` bytes at `data`, which must stay valid and unchanged
  // until the next reset() or the reader's end; nothing is copied. Throws
  // std::length_error when `size` is 2^32 or more.
  void reset(const std::uint8_t* data, std::uint64_t size);

  // Reads the whole message `chain`: a message of one buffer in place, an
  // empty one as zero bytes, one of several buffers from a copy of their
  // bytes in order (kept in the reader). The buffers must outlive the reads
  // as above. Throws std::length_error as above, std::bad_alloc.
  void reset(const BufferVector& chain);

  // Bytes not read yet.
  std::uint64_t remaining() const;

  // The protocol, for the generated read() of a struct (see read()).
  Protocol& protocol() { return *protocol_; }

  std::string readString();
  std::int64_t readI64();
  std::int32_t readI32();
  bool readBool();

  // The generated read of a Thrift struct.
  template <typename Struct>
  void read(Struct& value) {
    value.read(protocol_.get());
  }

 private:
  // A Thrift memory transport that is pointed at each message in place.
  class Transport;

  std::shared_ptr<Transport> transport_;
  std::unique_ptr<Protocol> protocol_;
  std::vector<std::uint8_t> joined_;  // the bytes of a message of several buffers
};

}  // namespace messaging
}  // namespace net
