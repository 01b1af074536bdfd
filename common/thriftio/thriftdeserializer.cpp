#include "common/thriftio/thriftdeserializer.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace net {
namespace messaging {

using apache::thrift::protocol::TList;
using apache::thrift::protocol::TMap;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TSet;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

std::uint32_t CheckedBinaryProtocol::readType(TType& type) {
  std::int8_t byte = 0;
  const std::uint32_t result = readByte(byte);
  if (byte < apache::thrift::protocol::T_STOP || byte > apache::thrift::protocol::T_UTF16) {
    throw TProtocolException(TProtocolException::INVALID_DATA, "unknown Thrift type");
  }
  type = static_cast<TType>(byte);
  return result;
}

std::uint32_t CheckedBinaryProtocol::readCount(std::uint32_t& size) {
  std::int32_t count = 0;
  const std::uint32_t result = readI32(count);
  if (count < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
  if (container_limit_ != 0 && count > container_limit_) {
    throw TProtocolException(TProtocolException::SIZE_LIMIT);
  }
  size = static_cast<std::uint32_t>(count);
  return result;
}

std::uint32_t CheckedBinaryProtocol::readFieldBegin(std::string& /*name*/, TType& fieldType,
                                                    std::int16_t& fieldId) {
  std::uint32_t result = readType(fieldType);
  if (fieldType == apache::thrift::protocol::T_STOP) {
    fieldId = 0;
    return result;
  }
  result += readI16(fieldId);
  return result;
}

std::uint32_t CheckedBinaryProtocol::readMapBegin(TType& keyType, TType& valueType,
                                                  std::uint32_t& size) {
  std::uint32_t result = readType(keyType);
  result += readType(valueType);
  result += readCount(size);
  TMap map(keyType, valueType, size);
  checkReadBytesAvailable(map);
  return result;
}

std::uint32_t CheckedBinaryProtocol::readListBegin(TType& elementType, std::uint32_t& size) {
  std::uint32_t result = readType(elementType);
  result += readCount(size);
  TList list(elementType, size);
  checkReadBytesAvailable(list);
  return result;
}

std::uint32_t CheckedBinaryProtocol::readSetBegin(TType& elementType, std::uint32_t& size) {
  std::uint32_t result = readType(elementType);
  result += readCount(size);
  TSet set(elementType, size);
  checkReadBytesAvailable(set);
  return result;
}

// TMemoryBuffer::resetBuffer(data, size, OBSERVE) builds a complete
// temporary transport, with a Thrift configuration of its own on the heap, and
// swaps it in: a cost paid for every message received. observe() puts the
// transport into the state that OBSERVE construction gives it directly. The
// transport never owns its bytes (made over none, observing), so there is no
// storage to free.
class ThriftDeserializer::Transport : public TMemoryBuffer {
 public:
  Transport() : TMemoryBuffer(noBytes(), 0, TMemoryBuffer::OBSERVE) {}

  // As TMemoryBuffer(data, size, OBSERVE) would begin: everything readable,
  // nothing writable.
  void observe(std::uint8_t* data, std::uint32_t size) {
    buffer_ = data;
    bufferSize_ = size;
    rBase_ = data;
    rBound_ = data + size;
    wBase_ = data + size;
    wBound_ = data + size;
  }

  // Thrift does pointer arithmetic on the start even for an empty range.
  static std::uint8_t* noBytes() {
    static std::uint8_t none[1] = {0};
    return none;
  }
};

ThriftDeserializer::ThriftDeserializer()
    : transport_(std::make_shared<Transport>()), protocol_(std::make_unique<Protocol>(transport_)) {
  reset(nullptr, 0);
}

ThriftDeserializer::~ThriftDeserializer() = default;

void ThriftDeserializer::reset(const std::uint8_t* data, std::uint64_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("message too large for the Thrift reader");
  }
  // Observing only reads through the pointer; the transport's interface is
  // not const-correct.
  transport_->observe(data == nullptr ? Transport::noBytes() : const_cast<std::uint8_t*>(data),
                      static_cast<std::uint32_t>(size));
  // Ends the previous "message" for Thrift's size accounting, which would
  // otherwise add up every message this reader has read.
  transport_->readEnd();
  // No count in this message can be larger than the message. Thrift sizes a
  // string to its count before reading when the bytes are not all there; the
  // cap keeps a short payload from asking for gigabytes. (0 would mean "no
  // limit", hence at least 1.)
  const auto cap = static_cast<std::int32_t>(std::min<std::uint64_t>(
      std::max<std::uint64_t>(size, 1), std::numeric_limits<std::int32_t>::max()));
  protocol_->setStringSizeLimit(cap);
  protocol_->setContainerSizeLimit(cap);
}

void ThriftDeserializer::reset(const BufferVector& chain) {
  if (chain.bufferCount() == 1) {
    const auto& only = *chain.begin();
    if (only) {
      reset(only->data(), only->size());
    } else {
      reset(nullptr, 0);
    }
    return;
  }
  std::uint64_t total = 0;
  for (const auto& buffer : chain) {
    if (buffer) total += buffer->size();
  }
  if (total > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("message too large for the Thrift reader");
  }
  joined_.clear();
  joined_.reserve(total);
  for (const auto& buffer : chain) {
    if (!buffer) continue;
    joined_.insert(joined_.end(), buffer->data(), buffer->data() + buffer->size());
  }
  reset(joined_.data(), joined_.size());
}

std::uint64_t ThriftDeserializer::remaining() const {
  return transport_->available_read();
}

std::string ThriftDeserializer::readString() {
  std::string value;
  protocol_->readString(value);
  return value;
}

std::int64_t ThriftDeserializer::readI64() {
  std::int64_t value = 0;
  protocol_->readI64(value);
  return value;
}

std::int32_t ThriftDeserializer::readI32() {
  std::int32_t value = 0;
  protocol_->readI32(value);
  return value;
}

bool ThriftDeserializer::readBool() {
  bool value = false;
  protocol_->readBool(value);
  return value;
}

}  // namespace messaging
}  // namespace net
