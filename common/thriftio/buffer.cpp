#include "common/thriftio/buffer.h"

#include <cstring>

namespace net {
namespace messaging {

void intrusive_ptr_add_ref(Buffer* buffer) noexcept {
  buffer->references_.fetch_add(1, std::memory_order_relaxed);
}

void intrusive_ptr_release(Buffer* buffer) noexcept {
  // acq_rel: the deleting thread must see every write made through the other
  // references before they were dropped.
  if (buffer->references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete buffer;
}

boost::intrusive_ptr<Buffer> Buffer::clone() const {
  boost::intrusive_ptr<Buffer> copy(new HeapBuffer(size()));
  if (size() != 0) std::memcpy(copy->data(), data(), size());
  return copy;
}

HeapBuffer::HeapBuffer(std::uint64_t size) : bytes_(new std::uint8_t[size]), size_(size) {}

HeapBuffer::~HeapBuffer() {
  delete[] bytes_;
}

OStreamBuffer::OStreamBuffer() : stream_(&buffer_) {}

OStreamBuffer::~OStreamBuffer() = default;

std::uint64_t OStreamBuffer::size() const {
  return static_cast<std::uint64_t>(buffer_.position() - buffer_.start());
}

std::uint8_t* OStreamBuffer::data() {
  return reinterpret_cast<std::uint8_t*>(buffer_.start());
}

namespace {

// Thrift's limits for every serializer: the defaults, which a serializer
// only consults (it writes; the message-size limit counts reads). One
// object that is never freed and never changed, handed out through a
// shared_ptr that owns nothing: a serializer is made for nearly every
// message, and a configuration of its own cost an allocation each time.
std::shared_ptr<apache::thrift::TConfiguration> serializerConfiguration() {
  static apache::thrift::TConfiguration* const configuration = new apache::thrift::TConfiguration();
  return std::shared_ptr<apache::thrift::TConfiguration>(
      std::shared_ptr<apache::thrift::TConfiguration>(), configuration);
}

}  // namespace

ThriftSerializer::ThriftSerializer()
    : transport_(serializerConfiguration()),
      protocol_(std::shared_ptr<apache::thrift::transport::TTransport>(
          std::shared_ptr<apache::thrift::transport::TTransport>(), &transport_)) {}

ThriftSerializer::~ThriftSerializer() = default;

std::uint8_t* ThriftSerializer::data() {
  std::uint8_t* start = nullptr;
  std::uint32_t length = 0;
  transport_.getBuffer(&start, &length);
  return start;
}

std::uint64_t ThriftSerializer::size() const {
  return transport_.available_read();
}

void ThriftSerializer::reset() {
  transport_.resetBuffer();
}

void ThriftSerializer::writeString(const std::string& text) {
  protocol_.writeString(text);
}

void ThriftSerializer::writeString(const char* text) {
  protocol_.writeString(std::string(text));
}

}  // namespace messaging
}  // namespace net
