#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>

namespace net {
namespace messaging {

// One block of bytes of a message. A message (BufferVector) is an ordered
// list of blocks that the transport writes one after the other without
// copying them; one block may belong to several messages at once.
//
// Buffers are reference counted (boost::intrusive_ptr) with an atomic count,
// 0 at construction; the release that brings it to 0 deletes the buffer on
// the releasing thread. Nothing deletes a buffer directly. The bytes carry no
// synchronisation: a buffer is written before it is shared and is read-only
// afterwards, so any thread may read a shared buffer.
class Buffer : private boost::noncopyable {
 public:
  virtual ~Buffer() = default;

  // The number of bytes.
  virtual std::uint64_t size() const = 0;

  // The address of the first byte; the bytes may be written through it while
  // the buffer is not yet shared.
  virtual std::uint8_t* data() = 0;
  const std::uint8_t* data() const { return const_cast<Buffer*>(this)->data(); }

  // A new HeapBuffer holding a copy of the bytes. Throws std::bad_alloc.
  virtual boost::intrusive_ptr<Buffer> clone() const;

 protected:
  Buffer() = default;

 private:
  friend void intrusive_ptr_add_ref(Buffer* buffer) noexcept;
  friend void intrusive_ptr_release(Buffer* buffer) noexcept;

  std::atomic<std::uint32_t> references_{0};
};

// Reference counting of buffers; any thread.
void intrusive_ptr_add_ref(Buffer* buffer) noexcept;
void intrusive_ptr_release(Buffer* buffer) noexcept;

// A block of `size` uninitialised bytes on the heap. Throws std::bad_alloc
// from the constructor when the bytes cannot be allocated.
class HeapBuffer : public Buffer {
 public:
  explicit HeapBuffer(std::uint64_t size);
  ~HeapBuffer() override;

  std::uint64_t size() const override { return size_; }
  std::uint8_t* data() override { return bytes_; }

 private:
  std::uint8_t* const bytes_;
  const std::uint64_t size_;
};

// A block filled through a std::ostream. size() is the number of bytes written
// so far; data() points at the first of them. The storage moves as the
// stream grows, so an address from data() is valid only until the next write.
class OStreamBuffer : public Buffer {
 public:
  // A string buffer in output-only mode that gives access to its put area.
  class OurStringBuf : public std::stringbuf {
   public:
    OurStringBuf() : std::stringbuf(std::ios_base::out) {}
    char* start() const { return pbase(); }
    char* position() const { return pptr(); }
  };

  OStreamBuffer();
  ~OStreamBuffer() override;

  // The stream to write into (default formatting state).
  std::ostream& stream() { return stream_; }

  std::uint64_t size() const override;
  std::uint8_t* data() override;

 private:
  OurStringBuf buffer_;
  std::ostream stream_;
};

// Thrift binary serialisation into memory owned by the serializer (1024 bytes
// at first, grown on demand). Not a Buffer: ThriftBuffer wraps one. One
// thread at a time. The transport and the protocol live inside the object,
// so making one allocates only that first kilobyte.
class ThriftSerializer : private boost::noncopyable {
 public:
  using Protocol =
      apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TTransport>;

  ThriftSerializer();
  ~ThriftSerializer();

  // The binary protocol (network byte order) writing into the memory. Its
  // getTransport() owns nothing: valid only while the serializer lives.
  Protocol& protocol() { return protocol_; }

  // The first unread byte; for a user that only writes, the first byte written.
  std::uint8_t* data();

  // Bytes written minus bytes read.
  std::uint64_t size() const;

  // Moves the read and write positions back to the start; the storage stays
  // and the next writes reuse it.
  void reset();

  // Writes a binary-protocol string: 32-bit big-endian length, then the bytes.
  // Throws std::bad_alloc when the storage cannot grow.
  void writeString(const std::string& text);
  void writeString(const char* text);

 private:
  // Made before the protocol and destroyed after it; the protocol's shared
  // pointer to it owns nothing.
  apache::thrift::transport::TMemoryBuffer transport_;
  Protocol protocol_;
};

// The binary-protocol bytes of `values`, written one after the other (the
// form of a request or record made of a header struct and a body struct).
// Throws what the generated writers throw.
template <typename... Structs>
std::string serializeAll(const Structs&... values) {
  ThriftSerializer serializer;
  (values.write(&serializer.protocol()), ...);
  return std::string(reinterpret_cast<const char*>(serializer.data()), serializer.size());
}

// A block holding Thrift-serialised bytes. Filled completely through
// protocol() before it is put into a message; unchanged afterwards.
class ThriftBuffer : public Buffer {
 public:
  ThriftBuffer() = default;

  ThriftSerializer::Protocol& protocol() { return serializer_.protocol(); }
  ThriftSerializer& serializer() { return serializer_; }

  std::uint64_t size() const override { return serializer_.size(); }
  std::uint8_t* data() override { return serializer_.data(); }

 private:
  ThriftSerializer serializer_;
};

}  // namespace messaging
}  // namespace net
